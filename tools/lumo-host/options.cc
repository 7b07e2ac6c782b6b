/*
 * Turns the command line into an Options, checking arguments from left to right, so the first bad
 * one raises HostError(kExitUsage) and the rest go unread. ParseOptions splits names from values
 * and ParseNumber holds numbers to their ranges. A repeated option overwrites the earlier value,
 * and the help flag does not end parsing, so a bad argument after it still fails.
 */
#include "options.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "host_error.h"

namespace lumo_host {
namespace {

// UsageText states the instrument and reader limits as plain text, so a change here must be made
// there too.
constexpr uint32_t kMaxInstruments = 1000000;
constexpr uint64_t kMaxTicks = 1000000000000;
constexpr uint32_t kMaxSeconds = 86400;
constexpr uint32_t kMaxReaders = 256;

[[noreturn]] void Fail(const std::string& message) {
  throw HostError(kExitUsage, message + " (see --help)");
}

// Accepts digits only, over the whole text: from_chars skips no blanks and takes no plus sign,
// "12x" fails because parsing stops before the end, and a number too large for the type comes back
// as an error, not wrapped.
template <class Number>
Number ParseNumber(std::string_view option, std::string_view text, Number low, Number high) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
    Fail(std::string(option) + ": '" + std::string(text) + "' is not a whole number from " +
         std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  // Kept apart because the number in options cannot tell a default from the same value given by
  // the user.
  bool instruments_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg == "--table-calls") {
      options.table_calls = true;
      continue;
    }
    // Every other option takes a value, as "--name VALUE" or "--name=VALUE".
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    // Splits at the first equals sign, so "--csv=a=b" names the file "a=b".
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    const bool known = name == "--plugin" || name == "--csv" || name == "--instruments" ||
                       name == "--ticks" || name == "--seconds" || name == "--readers";
    if (!known) Fail("unknown option '" + std::string(arg) + "'");
    if (!has_value) {
      if (i + 1 >= argc) Fail(std::string(name) + " needs a value");
      // Takes the next argument whatever it looks like: "--csv --help" names a file "--help".
      value = argv[++i];
    }
    if (name == "--plugin") {
      options.plugin = value;
    } else if (name == "--csv") {
      options.csv = value;
    } else if (name == "--instruments") {
      options.instruments = ParseNumber<uint32_t>(name, value, 1, kMaxInstruments);
      instruments_given = true;
    } else if (name == "--ticks") {
      options.ticks = ParseNumber<uint64_t>(name, value, 0, kMaxTicks);
    } else if (name == "--seconds") {
      options.seconds = ParseNumber<uint32_t>(name, value, 0, kMaxSeconds);
    } else {
      // Only --readers is left here, because unknown names were refused above; a new option needs
      // its own branch as well as a place in that list.
      options.readers = ParseNumber<uint32_t>(name, value, 0, kMaxReaders);
    }
    // An empty path stands for an option not given, so "--plugin=" is refused instead of quietly
    // choosing the default.
    if (options.plugin.empty() && name == "--plugin") Fail("--plugin needs a path");
    if (options.csv.empty() && name == "--csv") Fail("--csv needs a path");
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (instruments_given && !options.csv.empty()) {
    Fail("--instruments and --csv exclude each other: the file sets the instruments");
  }
  return options;
}

const char* UsageText() {
  return "usage: lumo-host [options]\n"
         "Loads the lumo plug-in, plays its host and runs a market-data feed against it.\n"
         "\n"
         "  --plugin PATH      the plug-in to load (default: the one of lumo-host's own install,\n"
         "                     or in the build tree the one built beside it)\n"
         "  --csv FILE         load the instruments from FILE, one a line: symbol,id,price\n"
         "  --instruments N    generate N instruments (default 1000, at most 1000000)\n"
         "  --ticks M          stop the feed after M record updates (default 1000000)\n"
         "  --seconds S        stop the feed after S seconds at the latest (default 10; 0: no "
         "limit)\n"
         "  --readers R        reader threads checking the records (default 2, at most 256)\n"
         "  --table-calls      read and update with the table's own brackets (FindForUpdate,\n"
         "                     ReadLock...) instead of the table extension (AcquireWrite,\n"
         "                     CopyOut)\n"
         "  -h, --help         print this text\n"
         "\n"
         "Exit codes: 0 success; 1 the plug-in broke its contract (a record seen half-updated);\n"
         "2 a bad option or number, a missing file, or a library without the four exports.\n";
}

}  // namespace lumo_host
