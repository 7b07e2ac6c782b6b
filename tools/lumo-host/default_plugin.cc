// The plug-in the build tree's lumo-host loads without --plugin: the library
// built beside it, at LUMO_HOST_PLUGIN relative to the program's own folder.
// An installed copy is built from installed_plugin.cc instead.
#include <filesystem>

#include "host_error.h"
#include "lumo/client/plugin.h"
#include "options.h"

namespace lumo_host {

std::string DefaultPluginPath() {
  const lumo::client::Result<std::string> program = lumo::client::ModuleFile(nullptr);
  // Never a path from the working folder: that would load whatever library
  // lies there.
  if (!program) throw HostError(kExitUsage, program.error() + "; name the plug-in with --plugin");
  return (std::filesystem::path(*program).parent_path() / LUMO_HOST_PLUGIN).lexically_normal().string();
}

}  // namespace lumo_host
