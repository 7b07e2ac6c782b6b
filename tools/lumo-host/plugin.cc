/*
 * Loads a shared library and binds its four exports to typed function pointers, so that a
 * constructed Plugin has all of them resolved. A missing file, a failed load or an absent export
 * becomes a HostError with the usage exit code. The pointers lead into the library, so they must
 * not be called once the Plugin is destroyed, as its destructor closes the library.
 */
#include "plugin.h"

#include <filesystem>
#include <system_error>

#include "host_error.h"
#include "host_os.h"

namespace lumo_host {
namespace {

template <class Fn>
Fn Resolve(void* library, const std::string& path, const char* name) {
  void* address = os::FindSymbol(library, name);
  if (address == nullptr) {
    // The Plugin constructor has not finished when this throws, so ~Plugin will not run and the
    // handle must be closed here.
    os::CloseLibrary(library);
    throw HostError(kExitUsage, path + ": not a lumo plug-in: it does not export " + name);
  }
  return reinterpret_cast<Fn>(address);
}

}  // namespace

Plugin::Plugin(const std::string& path) : path_(path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw HostError(kExitUsage, path + ": no such file");
  }
  std::string reason;
  void* library = os::OpenLibrary(path, &reason);
  if (library == nullptr) throw HostError(kExitUsage, path + ": cannot load: " + reason);
  init = Resolve<LumoInitFn>(library, path, "lumoInit");
  get_depend_svr = Resolve<LumoGetDependSvrFn>(library, path, "GetlumoDependSvr");
  get_info = Resolve<GetInfoFn>(library, path, "GetlumoInfo");
  get_instance = Resolve<LumoGetInstanceFn>(library, path, "GetlumoInstance");
  // Stored once every export is resolved; until then Resolve closes the handle on failure.
  library_ = library;
}

Plugin::~Plugin() { os::CloseLibrary(library_); }

std::string DefaultPluginPath() {
  // Relative paths from the program's folder, set by the build.
  static constexpr const char* kPlaces[] = {LUMO_HOST_PLUGIN_FROM_BUILD,
                                            LUMO_HOST_PLUGIN_FROM_INSTALL};
  const std::filesystem::path dir = os::ExecutableDirectory();
  for (const char* place : kPlaces) {
    std::error_code ec;
    const std::filesystem::path candidate = (dir / place).lexically_normal();
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return (dir / kPlaces[0]).lexically_normal().string();
}

}  // namespace lumo_host
