// The plug-in as the host sees it: a library loaded by path and its four
// exports resolved by name.
#ifndef LUMO_TOOLS_LUMO_HOST_PLUGIN_H_
#define LUMO_TOOLS_LUMO_HOST_PLUGIN_H_

#include <cstdint>
#include <string>

#include "lumo_types.h"

namespace lumo_host {

using GetInfoFn = int32_t (*)(int32_t flag, PluginInfo* out);

class Plugin {
 public:
  // Loads `path` and resolves lumoInit, GetlumoDependSvr, GetlumoInfo and
  // GetlumoInstance. Raises HostError(kExitUsage) when the file is missing,
  // cannot be loaded or lacks an export.
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& path() const { return path_; }

  LumoInitFn init = nullptr;
  LumoGetDependSvrFn get_depend_svr = nullptr;
  GetInfoFn get_info = nullptr;
  LumoGetInstanceFn get_instance = nullptr;

 private:
  std::string path_;
  void* library_ = nullptr;
};

// The plug-in built beside the running program: the first of the places the
// build and the install put it that holds a file, else the first of them.
std::string DefaultPluginPath();

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_PLUGIN_H_
