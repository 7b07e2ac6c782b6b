// The table service as a host reaches it: GetlumoInstance of the plug-in the
// program links, asked for the service's identifier.
#ifndef LUMO_BENCH_SERVICE_H_
#define LUMO_BENCH_SERVICE_H_

#include "ilumo_service.h"
#include "lumo_plugin.h"

namespace bench {

inline ILUMOService* Service() {
  void* service = nullptr;
  GetlumoInstance()->QueryInterface(LUMO_ID_SERVICE, &service);
  return static_cast<ILUMOService*>(service);
}

}  // namespace bench

#endif  // LUMO_BENCH_SERVICE_H_
