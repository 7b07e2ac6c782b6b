// The plug-in's four exports. Nothing here runs at load or unload: the only
// state is the constant-initialised service pointer behind ServiceInstance.
#include "lumo_plugin.h"
#include "service/lumo_service.h"

namespace {
// "Mmm dd yyyy", the day padded with a blank: the date the library was built,
// or SOURCE_DATE_EPOCH's for a reproducible build (cmake/lumoBuildDate.cmake).
#if defined(LUMO_BUILD_DATE)
constexpr char kBuildDate[] = LUMO_BUILD_DATE;
#else
constexpr char kBuildDate[] = __DATE__;
#endif
static_assert(sizeof kBuildDate == 12, "the build date is eleven characters");
}  // namespace

extern "C" {

LUMO_EXPORT int32_t lumoInit(void* context, HostCallback callback) {
  if (context != nullptr && callback != nullptr) callback(5000);
  return 0;
}

LUMO_EXPORT const char* GetlumoDependSvr(void* /*arg*/) { return LUMO_ID_LOG; }

LUMO_EXPORT int32_t GetlumoInfo(int32_t flag, PluginInfo* out) {
  if (flag != 0) return 0;
  if (out != nullptr) {
    out->id = LUMO_ID_SERVICE;
    out->version = LUMO_PLUGIN_VERSION;
    out->init = lumoInit;
    out->getInstance = GetlumoInstance;
    out->getDependSvr = GetlumoDependSvr;
    out->buildDate = kBuildDate;
  }
  return 1;
}

LUMO_EXPORT IKnown* GetlumoInstance() {
  return static_cast<ILUMOService*>(lumo::ServiceInstance());
}

}  // extern "C"
