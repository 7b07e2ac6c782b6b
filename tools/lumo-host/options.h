// The command line of lumo-host.
#ifndef LUMO_TOOLS_LUMO_HOST_OPTIONS_H_
#define LUMO_TOOLS_LUMO_HOST_OPTIONS_H_

#include <cstdint>
#include <string>

namespace lumo_host {

struct Options {
  std::string plugin;      // empty: DefaultPluginPath(); else from the working folder
  std::string csv;         // empty: generate the instruments
  uint32_t instruments = 1000;
  uint64_t ticks = 1000000;
  uint32_t seconds = 10;   // the feed stops after this long; 0: no limit
  uint32_t readers = 2;
  bool table_calls = false;  // the table's own brackets instead of the extension
  bool help = false;
};

// Parses argv; raises HostError(kExitUsage) naming the first bad argument.
Options ParseOptions(int argc, const char* const* argv);

// The text --help prints.
const char* UsageText();

// The default of --plugin: in the build tree the library built beside the
// program (default_plugin.cc), installed the plug-in of its own install
// (installed_plugin.cc). Raises HostError(kExitUsage) when there is none.
std::string DefaultPluginPath();

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_OPTIONS_H_
