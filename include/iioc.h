// The injection component, through which the host hands the plug-in its
// named objects ("plugin", "pub") and the log service.
#ifndef LUMO_INCLUDE_IIOC_H_
#define LUMO_INCLUDE_IIOC_H_

#include <cstdint>

#include "iknown.h"

class IIoC : public IKnown {
 public:
  // Stores `object` under the kind "plugin" or "pub" after one AddRef on it;
  // ignores other kinds, null kinds and null objects. Answers 1.
  virtual int32_t SetObject(const char* kind, IKnown* object) = 0;
  // Stores the log service when `id` is LUMO_ID_LOG (not when null). Answers 1.
  virtual int32_t SetDependSvr(const char* id, IKnown* service) = 0;

 protected:
  ~IIoC() = default;
};

#endif  // LUMO_INCLUDE_IIOC_H_
