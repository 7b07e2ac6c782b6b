// The plug-in loader: Plugin opens the library by its full path with the
// platform's loader (dlopen, or LoadLibraryExA on Windows) and reaches its
// exports, its service and the service's companions; InstalledPlugin finds
// the plug-in of an install below its prefix, InstallPrefixOf the prefix of
// the install a program or library lies in. The only helper header that
// includes <filesystem> or declares platform functions.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_PLUGIN_H_
#define LUMO_INCLUDE_LUMO_CLIENT_PLUGIN_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "iioc.h"
#include "iknown.h"
#include "ilumo_service.h"
#include "imanager.h"
#include "lumo/client/result.h"
#include "lumo_types.h"

#if defined(_WIN32)
#include <cstdarg>
// The few Win32 functions the loader calls, declared exactly as <windows.h>
// declares them, so that a file may include both in either order.
struct HINSTANCE__;
extern "C" {
__declspec(dllimport) HINSTANCE__* __stdcall LoadLibraryExA(const char* name, void* file,
                                                           unsigned long flags);
__declspec(dllimport) int __stdcall FreeLibrary(HINSTANCE__* module);
#if defined(_WIN64)
__declspec(dllimport) long long(__stdcall* __stdcall GetProcAddress(HINSTANCE__* module,
                                                                    const char* name))();
#else
__declspec(dllimport) int(__stdcall* __stdcall GetProcAddress(HINSTANCE__* module,
                                                              const char* name))();
#endif
__declspec(dllimport) int __stdcall GetModuleHandleExA(unsigned long flags, const char* name,
                                                       HINSTANCE__** module);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameA(HINSTANCE__* module, char* name,
                                                                 unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) unsigned int __stdcall SetErrorMode(unsigned int mode);
__declspec(dllimport) unsigned long __stdcall FormatMessageA(
    unsigned long flags, const void* source, unsigned long message, unsigned long language,
    char* buffer, unsigned long size, va_list* arguments);
}
#else
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#endif

namespace lumo::client {

namespace detail {

// The plug-in's file name, and the folders below an install prefix where an
// install keeps it, in the order InstalledPlugin tries them: on Windows bin,
// beside the programs; elsewhere the library folders CMake's GNUInstallDirs
// picks (the multiarch folder a Debian prefix has, lib64, lib).
#if defined(_WIN32)
inline constexpr char kPluginFile[] = "lumo.dll";
inline constexpr const char* kPluginFolders[] = {"bin"};
#else
inline constexpr char kPluginFile[] = "liblumo.so.1";
inline constexpr const char* kPluginFolders[] = {
#if defined(__linux__) && defined(__x86_64__) && !defined(__ILP32__)
    "lib/x86_64-linux-gnu",
#elif defined(__linux__) && defined(__aarch64__)
    "lib/aarch64-linux-gnu",
#elif defined(__linux__) && defined(__i386__)
    "lib/i386-linux-gnu",
#endif
    "lib64", "lib"};
#endif

// `folder` without its last components `tail` (such as "lib/x86_64-linux-gnu"),
// or nothing when it does not end with them.
inline std::optional<std::filesystem::path> Above(const std::filesystem::path& folder,
                                                  const std::filesystem::path& tail) {
  auto at = folder.end();
  for (auto part = tail.end(); part != tail.begin();) {
    --part;
    if (at == folder.begin() || *--at != *part) return std::nullopt;
  }
  std::filesystem::path above;
  for (auto part = folder.begin(); part != at; ++part) above /= *part;
  return above;
}

}  // namespace detail

// The full path of the module (the program, or a shared library) that holds
// `address`, such as a function of the caller's own; of the running program
// for null. Fails with "cannot tell the file of the module".
inline Result<std::string> ModuleFile(const void* address) {
  const std::string unknown = "cannot tell the file of the module";
#if defined(_WIN32)
  HINSTANCE__* module = nullptr;  // null: the program
  if (address != nullptr &&
      GetModuleHandleExA(0x4u | 0x2u,  // FROM_ADDRESS, UNCHANGED_REFCOUNT
                         static_cast<const char*>(address), &module) == 0) {
    return Result<std::string>::Failure(unknown);
  }
  std::string path(260, '\0');
  for (;;) {
    const unsigned long length =
        GetModuleFileNameA(module, path.data(), static_cast<unsigned long>(path.size()));
    if (length == 0 || path.size() > 65536) return Result<std::string>::Failure(unknown);
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path).lexically_normal().string();
    }
    path.resize(path.size() * 2);  // cut short: ask again with more room
  }
#else
  if (address == nullptr) {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) return Result<std::string>::Failure(unknown);
    return program.string();
  }
  // The mapping that holds the address, "low-high perms offset device inode
  // path": the file's full path, its links resolved.
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    char* end = nullptr;
    const unsigned long long low = std::strtoull(line.c_str(), &end, 16);
    if (*end != '-') continue;
    const unsigned long long high = std::strtoull(end + 1, &end, 16);
    if (at < low || at >= high) continue;
    const std::size_t path = line.find('/');
    if (path == std::string::npos) break;  // memory of no file
    return line.substr(path);
  }
  return Result<std::string>::Failure(unknown);
#endif
}

// The prefix of the install that holds the module with `address` (see
// ModuleFile; null: the running program): the folder above the module's own
// when that is bin, or above the library folder it lies in (as
// InstalledPlugin looks for them). Fails with "MODULE: not in the bin or
// library folder of an install", or as ModuleFile does.
inline Result<std::string> InstallPrefixOf(const void* address) {
  const Result<std::string> module = ModuleFile(address);
  if (!module) return module;
  const std::filesystem::path folder = std::filesystem::path(*module).parent_path();
  if (const auto prefix = detail::Above(folder, "bin")) return prefix->string();
  for (const char* libraries : detail::kPluginFolders) {
    if (const auto prefix = detail::Above(folder, libraries)) return prefix->string();
  }
  return Result<std::string>::Failure(*module + ": not in the bin or library folder of an install");
}

// The full path of the plug-in of the lumo install at `prefix` (the folder
// that holds its bin/ and library folder): PREFIX/bin/lumo.dll on Windows;
// elsewhere PREFIX/LIBDIR/liblumo.so.1 for the first LIBDIR of lib/MULTIARCH
// (lib/x86_64-linux-gnu on Debian's amd64), lib64 and lib that holds it.
// Looks at nothing outside the prefix. Fails with "empty prefix", "PREFIX:
// not a full path" or "PREFIX: no lumo plug-in in FOLDERS".
inline Result<std::string> InstalledPlugin(const std::string& prefix) {
  if (prefix.empty()) return Result<std::string>::Failure("empty prefix");
  if (!std::filesystem::path(prefix).is_absolute())
    return Result<std::string>::Failure(prefix + ": not a full path");
  std::string tried;
  for (const char* folder : detail::kPluginFolders) {
    const std::filesystem::path file =
        (std::filesystem::path(prefix) / folder / detail::kPluginFile).lexically_normal();
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file.string();
    tried += (tried.empty() ? "" : ", ") + std::string(folder);
  }
  return Result<std::string>::Failure(prefix + ": no lumo plug-in in " + tried);
}

// The plug-in library loaded by its full path for a host: its four exports
// resolved by name, its information, its service and the service's
// companions. A failure is a value with a one-line reason; the library is
// closed when the Plugin goes (unless opened with AtClose::kKeepLoaded),
// and with it everything it answered: the exports, the strings of
// PluginInfo, the service, its companions and every table (free them, and
// let Table owners go, before the Plugin). Move-only.
class Plugin {
 public:
  using GetInfoFn = int32_t (*)(int32_t flag, PluginInfo* out);

  // What becomes of the library when the Plugin goes. kKeepLoaded leaves it
  // loaded until the process ends, so that a leak check run at exit (such
  // as LeakSanitizer's) still names the plug-in's functions in the stacks of
  // memory allocated there.
  enum class AtClose { kUnload, kKeepLoaded };

  // Loads the library at `path`, a full path, and resolves lumoInit,
  // GetlumoDependSvr, GetlumoInfo and GetlumoInstance. A name alone or a path
  // from the working folder is refused: the library found there (or, for a
  // name, on the system's search path) may be anyone's. On Windows the
  // library's own imports are looked for beside it and in System32 alone. On
  // failure the Plugin is false and error() says "empty path", "PATH: not a
  // full path", "PATH: is a directory", "PATH: no such file", "PATH: cannot
  // load: REASON" or "PATH: not a lumo plug-in: it does not export NAME"; a
  // library that is not a plug-in is closed whatever `at_close` says.
  static Plugin Open(const std::string& path, AtClose at_close = AtClose::kUnload) {
    Plugin plugin;
    plugin.path_ = path;
    std::error_code ec;
    if (path.empty()) {
      plugin.error_ = "empty path";
      return plugin;
    }
    if (!std::filesystem::path(path).is_absolute()) {
      plugin.error_ = path + ": not a full path";
      return plugin;
    }
    if (std::filesystem::is_directory(path, ec)) {
      plugin.error_ = path + ": is a directory";
      return plugin;
    }
    if (!std::filesystem::is_regular_file(path, ec)) {
      plugin.error_ = path + ": no such file";
      return plugin;
    }
    std::string reason;
    void* library = OpenLibrary(path, &reason);
    if (library == nullptr) {
      plugin.error_ = path + ": cannot load: " + OneLine(reason);
      return plugin;
    }
    plugin.library_ = library;
    const char* missing = nullptr;
    plugin.exports_.init = plugin.Resolve<LumoInitFn>("lumoInit", &missing);
    plugin.exports_.get_depend_svr =
        plugin.Resolve<LumoGetDependSvrFn>("GetlumoDependSvr", &missing);
    plugin.exports_.get_info = plugin.Resolve<GetInfoFn>("GetlumoInfo", &missing);
    plugin.exports_.get_instance = plugin.Resolve<LumoGetInstanceFn>("GetlumoInstance", &missing);
    if (missing != nullptr) {
      plugin.Close();
      plugin.error_ = path + ": not a lumo plug-in: it does not export " + missing;
    }
    plugin.at_close_ = at_close;
    return plugin;
  }

  // Open(InstalledPlugin(prefix)): the plug-in of the lumo install at
  // `prefix` (for the install a program or library lies in, InstallPrefixOf
  // tells the prefix). When the lookup fails, error() is its reason.
  static Plugin OpenInstalled(const std::string& prefix, AtClose at_close = AtClose::kUnload) {
    const Result<std::string> path = InstalledPlugin(prefix);
    if (path) return Open(*path, at_close);
    Plugin plugin;
    plugin.path_ = prefix;
    plugin.error_ = path.error();
    return plugin;
  }

  Plugin() = default;
  ~Plugin() { Close(); }
  Plugin(Plugin&& other) noexcept { *this = std::move(other); }
  Plugin& operator=(Plugin&& other) noexcept {
    if (this != &other) {
      Close();
      path_ = std::move(other.path_);
      error_ = std::move(other.error_);
      library_ = std::exchange(other.library_, nullptr);
      exports_ = std::exchange(other.exports_, Exports{});
      at_close_ = other.at_close_;
    }
    return *this;
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Whether the library is loaded with its four exports.
  explicit operator bool() const noexcept { return library_ != nullptr; }
  const std::string& path() const noexcept { return path_; }
  // Why Open failed; empty when it did not.
  const std::string& error() const noexcept { return error_; }

  // The exports; null when not loaded.
  LumoInitFn init() const noexcept { return exports_.init; }
  LumoGetDependSvrFn get_depend_svr() const noexcept { return exports_.get_depend_svr; }
  GetInfoFn get_info() const noexcept { return exports_.get_info; }
  LumoGetInstanceFn get_instance() const noexcept { return exports_.get_instance; }

  // GetlumoInfo(0): the information, or why it is not usable (the call did
  // not answer 1, or its entry points are not the library's exports).
  Result<PluginInfo> Info() const {
    if (!*this) return Result<PluginInfo>::Failure(NotLoaded());
    PluginInfo info{};
    if (exports_.get_info(0, &info) != 1)
      return Result<PluginInfo>::Failure("GetlumoInfo(0) did not answer 1");
    if (info.init != exports_.init || info.getInstance != exports_.get_instance ||
        info.getDependSvr != exports_.get_depend_svr) {
      return Result<PluginInfo>::Failure(
          "the entry points in GetlumoInfo are not the library's exports");
    }
    return info;
  }

  // GetlumoInstance(): the service as IKnown, created on first use. It is one
  // per process: its Release ends it for every component, so only the host
  // calls it, once, when all are done (the tables stay and are freed one by
  // one). std::bad_alloc from the plug-in passes through.
  Result<IKnown*> Instance() const {
    if (!*this) return Result<IKnown*>::Failure(NotLoaded());
    IKnown* instance = exports_.get_instance();
    if (instance == nullptr) return Result<IKnown*>::Failure("GetlumoInstance answered null");
    return instance;
  }

  // The table service and its two companions, through QueryInterface.
  Result<ILUMOService*> Service() const { return Reach<ILUMOService>(LUMO_ID_SERVICE); }
  Result<IIoC*> Injection() const { return Reach<IIoC>(LUMO_ID_IOC); }
  Result<IManager*> Manager() const { return Reach<IManager>(LUMO_ID_MANAGER); }

 private:
  std::string NotLoaded() const {
    return error_.empty() ? std::string("no plug-in is loaded") : error_;
  }

  template <class Interface>
  Result<Interface*> Reach(const char* id) const {
    const Result<IKnown*> instance = Instance();
    if (!instance) return Result<Interface*>::Failure(instance.error());
    void* out = nullptr;
    if ((*instance)->QueryInterface(id, &out) != 1 || out == nullptr) {
      return Result<Interface*>::Failure(std::string("the service does not answer ") + id);
    }
    return static_cast<Interface*>(out);
  }

  template <class Fn>
  Fn Resolve(const char* name, const char** missing) const {
    void* address = FindSymbol(library_, name);
    if (address == nullptr && *missing == nullptr) *missing = name;
    return reinterpret_cast<Fn>(address);
  }

  void Close() noexcept {
    void* const library = std::exchange(library_, nullptr);
    if (library != nullptr && at_close_ == AtClose::kUnload) CloseLibrary(library);
    exports_ = Exports{};
  }

  static std::string OneLine(std::string text) {
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text;
  }

#if defined(_WIN32)
  static void* OpenLibrary(const std::string& path, std::string* reason) {
    // No error dialog box for a file that is not a library.
    const unsigned int previous =
        SetErrorMode(0x0001u | 0x8000u);  // FAILCRITICALERRORS, NOOPENFILEERRORBOX
    // The full path with backslashes, as the loader's search flags want it.
    const std::string full = std::filesystem::path(path).make_preferred().string();
    HINSTANCE__* library =
        LoadLibraryExA(full.c_str(), nullptr, 0x100u | 0x800u);  // SEARCH_DLL_LOAD_DIR, _SYSTEM32
    const unsigned long code = GetLastError();
    SetErrorMode(previous);
    if (library == nullptr) {
      char text[512];
      const unsigned long length = FormatMessageA(0x1000u | 0x200u,  // FROM_SYSTEM, IGNORE_INSERTS
                                                  nullptr, code, 0, text, sizeof text, nullptr);
      *reason = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
    }
    return library;
  }
  static void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HINSTANCE__*>(library), name));
  }
  static void CloseLibrary(void* library) noexcept {
    FreeLibrary(static_cast<HINSTANCE__*>(library));
  }
#else
  static void* OpenLibrary(const std::string& path, std::string* reason) {
    // RTLD_LOCAL: the plug-in's names stay out of the program's namespace.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* text = dlerror();
      *reason = text != nullptr ? text : "dlopen failed";
    }
    return library;
  }
  static void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }
  static void CloseLibrary(void* library) noexcept { dlclose(library); }
#endif

  std::string path_;
  std::string error_;
  // The four exports, all null while no library is loaded.
  struct Exports {
    LumoInitFn init = nullptr;
    LumoGetDependSvrFn get_depend_svr = nullptr;
    GetInfoFn get_info = nullptr;
    LumoGetInstanceFn get_instance = nullptr;
  };

  void* library_ = nullptr;
  Exports exports_;
  AtClose at_close_ = AtClose::kUnload;
};

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_PLUGIN_H_
