// The injection component, through which the host hands the plug-in its
// named objects ("plugin", "pub") and the log service.
#ifndef LUMO_INCLUDE_IIOC_H_
#define LUMO_INCLUDE_IIOC_H_

#include <cstdint>

#include "iknown.h"

class IIoC : public IKnown {
 public:
  // Stores `object` under the kind "plugin" or "pub" after one AddRef on it;
  // ignores other kinds, null kinds and null objects. Answers 1. The plug-in
  // never calls Release on it, not when a later call replaces it nor when
  // the service ends.
  virtual int32_t SetObject(const char* kind, IKnown* object) = 0;
  // Stores the log service when `id` is LUMO_ID_LOG (a null `service` too,
  // forgetting the one before; a null `id` stores nothing). Answers 1.
  // Unlike SetObject it takes no AddRef: the plug-in keeps the pointer as
  // given and calls none of its functions, so its life is the host's alone.
  virtual int32_t SetDependSvr(const char* id, IKnown* service) = 0;

 protected:
  ~IIoC() = default;
};

#endif  // LUMO_INCLUDE_IIOC_H_
