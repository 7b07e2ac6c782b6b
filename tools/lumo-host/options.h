// The command line of lumo-host.
#ifndef LUMO_TOOLS_LUMO_HOST_OPTIONS_H_
#define LUMO_TOOLS_LUMO_HOST_OPTIONS_H_

#include <cstdint>
#include <string>

namespace lumo_host {

struct Options {
  std::string plugin;      // empty: the library built beside the program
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

// The default of --plugin: the one library this copy of the program was built
// to load, beside it in the build tree or in its install prefix
// (default_plugin.cc). Raises HostError(kExitUsage) when the program cannot
// tell its own folder.
std::string DefaultPluginPath();

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_OPTIONS_H_
