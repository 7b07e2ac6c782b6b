// The plug-in an installed lumo-host loads without --plugin: the one of the
// install the program lies in, found as the helpers find it (InstallPrefixOf,
// InstalledPlugin), and nothing outside that install.
#include "host_error.h"
#include "lumo/client/plugin.h"
#include "options.h"

namespace lumo_host {

std::string DefaultPluginPath() {
  const lumo::client::Result<std::string> prefix = lumo::client::InstallPrefixOf(nullptr);
  const lumo::client::Result<std::string> plugin =
      prefix ? lumo::client::InstalledPlugin(*prefix) : prefix;
  if (!plugin) throw HostError(kExitUsage, plugin.error() + "; name the plug-in with --plugin");
  return *plugin;
}

}  // namespace lumo_host
