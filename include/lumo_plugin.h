// The plug-in's four exports, for a host that links against it or resolves
// them by name (ordinals on Windows: 1 lumoInit, 2 GetlumoDependSvr,
// 3 GetlumoInfo, 4 GetlumoInstance). None needs another to run first, and
// loading or unloading the library runs none of its code.
#ifndef LUMO_INCLUDE_LUMO_PLUGIN_H_
#define LUMO_INCLUDE_LUMO_PLUGIN_H_

#include <cstdint>

#include "iknown.h"
#include "lumo_types.h"

#if defined(_WIN32)
#if defined(LUMO_COMPILE_PLUGIN)
#define LUMO_EXPORT __declspec(dllexport)
#else
#define LUMO_EXPORT __declspec(dllimport)
#endif
#else
#define LUMO_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// Calls callback(5000) once when both arguments are non-null; answers 0.
LUMO_EXPORT int32_t lumoInit(void* context, HostCallback callback);
// Answers LUMO_ID_LOG, the one service the plug-in depends on.
LUMO_EXPORT const char* GetlumoDependSvr(void* arg);
// flag 0: fills *out (when not null) and answers 1; any other flag answers 0.
LUMO_EXPORT int32_t GetlumoInfo(int32_t flag, PluginInfo* out);
// The process-wide service (also its ILUMOService), created on first use.
// Raises std::bad_alloc when it cannot be created; the next call tries again.
LUMO_EXPORT IKnown* GetlumoInstance();
}

#endif  // LUMO_INCLUDE_LUMO_PLUGIN_H_
