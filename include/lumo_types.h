// Plain data shared across the plug-in boundary. Hosts declare these
// themselves, so every width, field order and offset here is binding.
#ifndef LUMO_INCLUDE_LUMO_TYPES_H_
#define LUMO_INCLUDE_LUMO_TYPES_H_

#include <cstddef>
#include <cstdint>

class IKnown;

// A byte range: a key, a value handed to Insert, or a record the table owns.
// A stored record's `data` and `length` never change; the 4 bytes after
// `length` (padding in this type) are the table's and change as each write
// bracket of the record opens and closes, so read a stored record's fields rather
// than copy the whole DataRef beside a writer.
struct DataRef {
  char* data;
  uint32_t length;
};

// A host function taking one int; whatever it answers is ignored.
typedef int32_t (*HostCallback)(int32_t);

typedef int32_t (*LumoInitFn)(void* context, HostCallback callback);
typedef IKnown* (*LumoGetInstanceFn)();
typedef const char* (*LumoGetDependSvrFn)(void* arg);

// The plug-in's description, written by GetlumoInfo into the caller's record.
struct PluginInfo {
  const char* id;
  int32_t version;
  LumoInitFn init;
  LumoGetInstanceFn getInstance;
  LumoGetDependSvrFn getDependSvr;
  const char* buildDate;
};

// Component identifiers, compared byte for byte as NUL-terminated text.
#define LUMO_ID_SERVICE "com.kelpora.tavex.lumo"
#define LUMO_ID_IOC "com.kelpora.tavex.IoC"
#define LUMO_ID_MANAGER "com.kelpora.tavex.Manager"
#define LUMO_ID_LOG "com.kelpora.tavex.log"

// Version answered in PluginInfo::version.
#define LUMO_PLUGIN_VERSION 20080927

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(DataRef) == 16, "DataRef layout is part of the ABI");
static_assert(offsetof(DataRef, length) == 8, "DataRef layout is part of the ABI");
static_assert(sizeof(PluginInfo) == 48, "PluginInfo layout is part of the ABI");
static_assert(offsetof(PluginInfo, version) == 8, "PluginInfo layout is part of the ABI");
static_assert(offsetof(PluginInfo, init) == 16, "PluginInfo layout is part of the ABI");
static_assert(offsetof(PluginInfo, buildDate) == 40, "PluginInfo layout is part of the ABI");
#endif

#endif  // LUMO_INCLUDE_LUMO_TYPES_H_
