// lumo-host: loads the lumo plug-in by path, plays its host framework (plug-in
// information, dependencies, injection, initialisation, management, host
// events), runs a market-data feed against its tables and prints the
// plug-in's management listings.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "feed.h"
#include "host_error.h"
#include "host_objects.h"
#include "host_os.h"
#include "iioc.h"
#include "ilumo_service.h"
#include "imanager.h"
#include "listing.h"
#include "lumo_client.h"
#include "options.h"

namespace lumo_host {
namespace {

// Gives contract breaks exit code 1. Being noreturn, it lets Need dereference its result right
// after the check.
[[noreturn]] void Fault(const std::string& message) { throw HostError(kExitPluginFault, message); }

// The value of a step of reaching the plug-in, or its reason as a fault.
template <class T>
T Need(const lumo::client::Result<T>& result) {
  if (!result) Fault(result.error());
  return *result;
}

// Passing null to %s is undefined, so strings that come from the plug-in go through here before
// printing.
const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// --plugin names a file as the user sees it, from the working folder; the
// loader takes full paths only (and refuses `path` when none can be made).
std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

// Reads and prints the plug-in information.
void ShowInfo(const lumo::client::Plugin& plugin) {
  const PluginInfo info = Need(plugin.Info());
  std::printf("plug-in      %s\n", plugin.path().c_str());
  std::printf("  id         %s\n", OrNull(info.id));
  std::printf("  version    %" PRId32 "\n", info.version);
  std::printf("  built      %s\n", OrNull(info.buildDate));
}

void PrintListing(IManager* manager, int32_t function_id, const char* title) {
  const lumo::client::ManagementListing listing = lumo::client::Listing(manager, function_id);
  std::printf("\n%s (function_id %" PRId32 ", answered %" PRId32 ")\n%s", title, function_id,
              listing.answer, RenderListing(listing).c_str());
}

// Ends the service when the host is done with it, on every path.
struct ServiceRelease {
  IKnown* service;
  // Runs whether the scope ends by return or by exception, so a fault in a later step still
  // releases the service.
  ~ServiceRelease() { service->Release(); }
};

// Rewrites one line on the terminal once the feed has run a second.
class ProgressLine {
 public:
  // With stderr redirected to a file, on_ is false and no carriage returns end up in it.
  explicit ProgressLine(uint64_t ticks) : ticks_(ticks), on_(os::IsTerminal(stderr)) {}
  void Show(uint64_t done, double seconds) {
    if (!on_ || seconds < 1.0) return;
    // The carriage return without a newline makes the next call overwrite this line.
    std::fprintf(stderr, "\rfeed: %" PRIu64 " of %" PRIu64 " ticks, %.1f s ", done, ticks_,
                 seconds);
    std::fflush(stderr);
    shown_ = true;
  }
  void Clear() {
    // Sixty blanks wipe the line and the second carriage return puts the cursor back at its start;
    // nothing is written if no progress was shown.
    if (shown_) std::fprintf(stderr, "\r%60s\r", "");
  }

 private:
  uint64_t ticks_;
  bool on_;
  bool shown_ = false;
};

// "update brackets p50 N ns, p99 N ns" for the calls a histogram timed.
std::string Timed(const char* what, const LatencyHistogram& times) {
  // Percentile returns 0 for an empty histogram, which would read as a measured 0 ns.
  if (times.count() == 0) return std::string("no ") + what + " timed";
  char text[96];
  std::snprintf(text, sizeof text, "%s p50 %" PRIu64 " ns, p99 %" PRIu64 " ns", what,
                times.Percentile(0.5), times.Percentile(0.99));
  return text;
}

int Run(const Options& options) {
  const std::string path = options.plugin.empty() ? DefaultPluginPath() : FullPath(options.plugin);
  std::vector<Instrument> instruments =
      options.csv.empty() ? GenerateInstruments(options.instruments) : LoadInstruments(options.csv);
  const lumo::client::Plugin plugin = lumo::client::Plugin::Open(path);
  if (!plugin) throw HostError(kExitUsage, plugin.error());
  ShowInfo(plugin);

  const char* depends = plugin.get_depend_svr()(nullptr);
  std::printf("  depends on %s\n", OrNull(depends));

  // Declared before the service, so they outlive it.
  HostObject log_service(LUMO_ID_LOG);
  HostObject plugin_object("plugin");
  HostObject pub_object("pub");
  IKnown* instance = Need(plugin.Instance());
  const ServiceRelease release_service{instance};

  // Hand over what the plug-in depends on and the two named host objects.
  IIoC* ioc = Need(plugin.Injection());
  if (depends != nullptr && std::strcmp(depends, LUMO_ID_LOG) == 0) {
    ioc->SetDependSvr(depends, &log_service);
  } else {
    std::printf("  the host offers no service %s\n", OrNull(depends));
  }
  ioc->SetObject("plugin", &plugin_object);
  ioc->SetObject("pub", &pub_object);
  std::printf("  injection  log service, \"plugin\" (AddRef x%d), \"pub\" (AddRef x%d)\n",
              plugin_object.add_refs(), pub_object.add_refs());

  int context = 0;
  plugin.init()(&context, HostCallbackLog::Call);
  std::printf("  lumoInit   callback x%d, value %" PRId32 "\n", HostCallbackLog::calls.load(),
              HostCallbackLog::last_value.load());

  IManager* manager = Need(plugin.Manager());
  const int before = HostCallbackLog::calls.load();
  for (int32_t event = 1; event <= 3; ++event) manager->OnEvent(event, 0, 0, HostCallbackLog::Call);
  std::printf("  events 1-3 callback x%d, value %" PRId32 "\n",
              HostCallbackLog::calls.load() - before, HostCallbackLog::last_value.load());

  ILUMOService* service = Need(plugin.Service());
  MarketFeed feed(service, std::move(instruments), options.table_calls);
  feed.Load();
  std::printf("\nfeed         %zu instruments in %s ('S') and %s ('I'), %" PRIu32
              " hash nodes each\n",
              feed.size(), MarketFeed::kBySymbol, MarketFeed::kById, feed.hash_nodes());
  std::printf("  calls      %s\n", feed.calls());
  ProgressLine progress(options.ticks);
  const FeedResult result =
      feed.Run({options.ticks, options.seconds, options.readers},
               [&progress](uint64_t done, double seconds) { progress.Show(done, seconds); });
  progress.Clear();
  const double seconds = result.seconds > 0 ? result.seconds : 1e-9;
  std::printf("  ticks      %" PRIu64 " in %.3f s: %.0f ticks/s; %s\n", result.ticks,
              result.seconds, static_cast<double>(result.ticks) / seconds,
              Timed("update brackets", result.updates).c_str());
  std::printf("  reads      %" PRIu64 " by %" PRIu32 " readers: %.0f reads/s; %s\n", result.reads,
              options.readers, static_cast<double>(result.reads) / seconds,
              Timed("read copies", result.reads_timed).c_str());
  std::printf("  checked    no record seen half-updated; every record holds its last update\n");

  PrintListing(manager, LUMO_FUNC_GET_FUNC_LIST, "GetFuncList");
  PrintListing(manager, LUMO_FUNC_GET_TABLE_LIST, "GetTableList");
  return kExitOk;
}

}  // namespace
}  // namespace lumo_host

int main(int argc, char** argv) {
  using namespace lumo_host;
  // HostError and bad_alloc both derive from std::exception, so their handlers must stand before
  // the general one. Option parsing is inside the try so that its exceptions also end as a message
  // and an exit code.
  try {
    const Options options = ParseOptions(argc, argv);
    if (options.help) {
      std::fputs(UsageText(), stdout);
      return kExitOk;
    }
    return Run(options);
  } catch (const HostError& error) {
    // Flushing stdout first keeps the report printed so far ahead of the error when both streams
    // go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "lumo-host: %s\n", error.what());
    return error.exit_code();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "lumo-host: out of memory\n");
    return kExitPluginFault;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "lumo-host: %s\n", error.what());
    return kExitPluginFault;
  }
}
