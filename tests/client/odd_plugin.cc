// A library with the four exports that breaks the plug-in contract where a
// host must notice: GetlumoInfo names other entry points on its first call
// and answers 0 after it; GetlumoInstance answers null on its first call,
// then a component that answers no identifier.
#include "iknown.h"
#include "lumo_plugin.h"

namespace {

int info_calls = 0;
int instance_calls = 0;

class Silent final : public IKnown {
 public:
  int32_t QueryInterface(const char*, void**) override { return 0; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
};
Silent silent;

int32_t OtherInit(void*, HostCallback) { return 0; }

}  // namespace

extern "C" {
LUMO_EXPORT int32_t lumoInit(void*, HostCallback) { return 0; }
LUMO_EXPORT const char* GetlumoDependSvr(void*) { return LUMO_ID_LOG; }
LUMO_EXPORT int32_t GetlumoInfo(int32_t, PluginInfo* out) {
  if (info_calls++ > 0) return 0;
  *out = PluginInfo{LUMO_ID_SERVICE, LUMO_PLUGIN_VERSION, OtherInit,
                    GetlumoInstance, GetlumoDependSvr,    "Jan  1 2000"};
  return 1;
}
LUMO_EXPORT IKnown* GetlumoInstance() { return instance_calls++ == 0 ? nullptr : &silent; }
}
