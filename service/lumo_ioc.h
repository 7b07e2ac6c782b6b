// The injection component: what the host hands over goes into the service's
// fields. Created and deleted with the service; takes no lock.
#ifndef LUMO_SERVICE_LUMO_IOC_H_
#define LUMO_SERVICE_LUMO_IOC_H_

#include <cstdint>

#include "iioc.h"

class CLUMOServiceImpl;

class ClumoIoC final : public IIoC {
 public:
  explicit ClumoIoC(CLUMOServiceImpl* service) : service_(service) {}
  ClumoIoC(const ClumoIoC&) = delete;
  ClumoIoC& operator=(const ClumoIoC&) = delete;
  ~ClumoIoC() = default;

  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;  // answers 1; the service owns this component
  int32_t SetObject(const char* kind, IKnown* object) override;
  int32_t SetDependSvr(const char* id, IKnown* service) override;

 private:
  CLUMOServiceImpl* const service_;  // not owned
};

#endif  // LUMO_SERVICE_LUMO_IOC_H_
