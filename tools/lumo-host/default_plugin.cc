// The plug-in lumo-host loads without --plugin. The build compiles this file
// into each copy of the program with the one place that copy may look,
// relative to its own folder: the build tree's library for the program run
// from the build tree, the installed library for the installed program.
#include <filesystem>

#include "host_error.h"
#include "host_os.h"
#include "options.h"

namespace lumo_host {

std::string DefaultPluginPath() {
  const std::string dir = os::ExecutableDirectory();
  // Never a path relative to the working folder: that would load whatever
  // library lies there.
  if (dir.empty()) {
    throw HostError(kExitUsage, "cannot tell the folder of lumo-host itself; name the plug-in with --plugin");
  }
  return (std::filesystem::path(dir) / LUMO_HOST_PLUGIN).lexically_normal().string();
}

}  // namespace lumo_host
