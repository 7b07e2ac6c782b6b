// A library with three of the plug-in's four exports: GetlumoInstance is
// missing, so a host must refuse it.
#include "lumo_plugin.h"

extern "C" {
LUMO_EXPORT int32_t lumoInit(void*, HostCallback) { return 0; }
LUMO_EXPORT const char* GetlumoDependSvr(void*) { return LUMO_ID_LOG; }
LUMO_EXPORT int32_t GetlumoInfo(int32_t, PluginInfo*) { return 0; }
}
