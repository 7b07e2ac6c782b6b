// The plug-in loader of lumo_client.h: its answers for a missing file, a
// file that is no library, a library lacking an export and the real
// plug-in; only full paths loaded, whatever lies in the working folder; an
// install's plug-in found below its prefix; and the library closed when the
// loader goes unless kept loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lumo_client.h"

#if defined(_WIN32)
#include <windows.h>  // after lumo_client.h: its declarations must agree
#else
#include <dlfcn.h>
#endif

namespace lumo_test {
namespace {

using lumo::client::Plugin;

// Whether the library at `path` is loaded in this process.
bool IsLoaded(const std::string& path) {
#if defined(_WIN32)
  // The handle comes back without an added reference, so there is nothing to release here.
  return GetModuleHandleA(std::filesystem::path(path).filename().string().c_str()) != nullptr;
#else
  // RTLD_NOLOAD loads nothing: it gives a handle only if the library is already resident. That
  // handle still counts as a reference, so without the dlclose the check itself would keep the
  // library loaded and later checks would answer true.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
#endif
}

// A fresh folder under the system's temporary folder, removed when it goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("lumo-" + name + "-" + std::to_string(std::random_device()()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The working folder set to `folder` for the scope.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder)
      : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(before_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path before_;
};

// Copies the library at `from` to `to`, making the folders on the way.
void Place(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to);
}

// Checks that a failed Plugin is false, gives its reason on one line, exposes null entry points
// and repeats that reason from the later steps. Dereferencing the failed Manager() result must
// yield null.
void ExpectFailure(const Plugin& plugin, const std::string& error) {
  EXPECT_FALSE(plugin);
  EXPECT_EQ(error, plugin.error());
  EXPECT_EQ(std::string::npos, plugin.error().find_first_of("\r\n"));
  EXPECT_EQ(nullptr, plugin.init());
  EXPECT_EQ(nullptr, plugin.get_instance());
  // Every later step answers the same reason.
  EXPECT_EQ(error, plugin.Info().error());
  EXPECT_EQ(error, plugin.Service().error());
  EXPECT_EQ(nullptr, *plugin.Manager());
}

TEST(PluginLoader, AnswersWhyAFileIsNotAPlugin) {
  const std::string missing =
      (std::filesystem::path(LUMO_TEST_PLUGIN).parent_path() / "no-such-plugin.so").string();
  ExpectFailure(Plugin::Open(missing), missing + ": no such file");

  const Plugin text = Plugin::Open(LUMO_TEST_NOT_A_LIBRARY);
  const std::string cannot_load = std::string(LUMO_TEST_NOT_A_LIBRARY) + ": cannot load: ";
  ASSERT_GT(text.error().size(), cannot_load.size()) << text.error();
  ExpectFailure(text, text.error());
  EXPECT_EQ(cannot_load, text.error().substr(0, cannot_load.size()));

  const std::string folder = std::filesystem::path(LUMO_TEST_PLUGIN).parent_path().string();
  ExpectFailure(Plugin::Open(folder), folder + ": is a directory");
  ExpectFailure(Plugin::Open(""), "empty path");

  EXPECT_EQ("no plug-in is loaded", Plugin().Info().error());
}

#if defined(LUMO_TEST_THREE_EXPORTS)
TEST(PluginLoader, NamesTheMissingExportAndClosesTheLibrary) {
  const std::string path = LUMO_TEST_THREE_EXPORTS;
  for (const Plugin::AtClose at_close : {Plugin::AtClose::kUnload, Plugin::AtClose::kKeepLoaded}) {
    ExpectFailure(Plugin::Open(path, at_close),
                  path + ": not a lumo plug-in: it does not export GetlumoInstance");
    EXPECT_FALSE(IsLoaded(path));
  }
}
#endif

TEST(PluginLoader, ReachesTheRealPluginsServiceAndCompanions) {
  const std::string path = LUMO_TEST_PLUGIN;
  {
    // The inner block ends the loader's life before the final IsLoaded check.
    Plugin opened = Plugin::Open(path);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ("", opened.error());
    EXPECT_TRUE(IsLoaded(path));
    Plugin plugin = std::move(opened);
    ASSERT_TRUE(plugin);
    EXPECT_FALSE(opened);  // NOLINT: the moved-from loader holds nothing
    EXPECT_EQ(path, plugin.path());

    const auto info = plugin.Info();
    ASSERT_TRUE(info) << info.error();
    EXPECT_STREQ(LUMO_ID_SERVICE, info->id);
    EXPECT_EQ(LUMO_PLUGIN_VERSION, info->version);
    // The pointer inside the info record must equal the exported one; the odd plug-in below breaks
    // this very rule.
    EXPECT_EQ(plugin.get_instance(), info->getInstance);
    EXPECT_STREQ(LUMO_ID_LOG, plugin.get_depend_svr()(nullptr));

    const auto instance = plugin.Instance();
    const auto service = plugin.Service();
    const auto ioc = plugin.Injection();
    const auto manager = plugin.Manager();
    ASSERT_TRUE(instance && service && ioc && manager)
        << instance.error() << service.error() << ioc.error() << manager.error();
    EXPECT_EQ(*instance, static_cast<IKnown*>(*service));
    void* out = nullptr;
    ASSERT_EQ(1, (*manager)->QueryInterface(LUMO_ID_SERVICE, &out));
    // QueryInterface writes an untyped pointer, so the typed one is converted to void* before
    // comparing addresses.
    EXPECT_EQ(static_cast<void*>(*service), out);
    ASSERT_EQ(1, (*ioc)->QueryInterface(LUMO_ID_IOC, &out));
    EXPECT_EQ(static_cast<void*>(*ioc), out);

    // A record through the loaded library, with the component helpers; the
    // owner frees the table, and the listing shows it while it lives.
    lumo::client::Table quotes = lumo::client::Table::Create(*service, "loader_test", 7, 'S');
    ASSERT_TRUE(quotes);
    EXPECT_EQ('S', quotes.ref().key_type());
    EXPECT_NE(nullptr, quotes.ref().extension());
    // The key fills the first bytes and the rest of the array is zero, which leaves offset 8
    // onward free for a value.
    char record[16] = "AAPL";
    EXPECT_GE(lumo::client::InsertText(quotes, record, sizeof record, 0), 0);
    {
      // The block ends the write access before the read on the same key begins.
      lumo::client::WriteAccess update(quotes, lumo::client::TextKey("AAPL"));
      ASSERT_TRUE(update);
      // Three bytes are '4', '2' and the terminator, landing at offsets 8 to 10, so the key at
      // offset 0 stays intact.
      std::memcpy(update.data() + 8, "42", 3);
    }
    {
      lumo::client::ReadAccess read(quotes, lumo::client::TextKey("AAPL"));
      ASSERT_TRUE(read);
      EXPECT_STREQ("42", read.data() + 8);
    }
    const lumo::client::ManagementListing tables = lumo::client::GetTableList(*manager);
    EXPECT_EQ(0, tables.answer);
    ASSERT_EQ(6u, tables.columns.size());
    EXPECT_EQ("hash_node_num", tables.columns[2].name);
    ASSERT_EQ(1u, tables.rows.size());
    EXPECT_EQ("loader_test", tables.rows[0][0].text());
    // Column 2 is hash_node_num, hence the 7 given to Create; column 4 is 1 after the single
    // insert.
    EXPECT_EQ(7, tables.rows[0][2].int_value());
    EXPECT_EQ('S', tables.rows[0][3].char_value());
    EXPECT_EQ(1, tables.rows[0][4].int_value());
    const lumo::client::ManagementListing functions = lumo::client::GetFuncList(*manager);
    ASSERT_EQ(2u, functions.rows.size());
    EXPECT_EQ("GetTableList", functions.rows[1][1].text());
    // Freeing the table must empty the listing, and it has to happen while the service is still
    // alive, before the Release below.
    quotes.reset();
    EXPECT_TRUE(lumo::client::GetTableList(*manager).rows.empty());
    (*instance)->Release();
  }
  EXPECT_FALSE(IsLoaded(path));
}

// The library stays loaded after its Plugin goes only when asked. Each case
// loads its own copy of the plug-in, so that the one kept loaded is not the
// one the other tests see unloaded.
TEST(PluginLoader, KeepsTheLibraryLoadedOnlyWhenAsked) {
  struct Case {
    Plugin::AtClose at_close;
    const char* prefix;
    bool loaded_after;
  };
  const Case cases[] = {{Plugin::AtClose::kUnload, "unloaded-", false},
                        {Plugin::AtClose::kKeepLoaded, "kept-", true}};
  const std::filesystem::path original = LUMO_TEST_PLUGIN;
  for (const Case& c : cases) {
    const std::string path =
        (original.parent_path() / (c.prefix + original.filename().string())).string();
    SCOPED_TRACE(path);
    // Removed first: the Windows build's copy_file fails on an existing file
    // even when asked to overwrite it, as a second run of the suite finds.
    std::filesystem::remove(path);
    std::filesystem::copy_file(original, path);
    ASSERT_FALSE(IsLoaded(path));
    {
      Plugin opened = Plugin::Open(path, c.at_close);
      ASSERT_TRUE(opened) << opened.error();
      const Plugin plugin = std::move(opened);  // the choice moves with the library
      const auto service = plugin.Service();
      ASSERT_TRUE(service) << service.error();
      lumo::client::Table table = lumo::client::Table::Create(*service, "kept", 1, 'I');
      ASSERT_TRUE(table);
      table.reset();
      (*plugin.Instance())->Release();
      EXPECT_TRUE(IsLoaded(path));
    }
    EXPECT_EQ(c.loaded_after, IsLoaded(path));
  }
}

TEST(PluginLoader, AnswersWhereAPluginBreaksItsContract) {
  const Plugin plugin = Plugin::Open(LUMO_TEST_ODD_PLUGIN);
  ASSERT_TRUE(plugin) << plugin.error();
  // Order matters: two identical Info() calls expect different reasons, so an extra call in
  // between would shift the answers. Likewise Service() meets a null instance, while the later
  // Injection() and Instance() calls get one, so an early failure does not stick.
  EXPECT_EQ("the entry points in GetlumoInfo are not the library's exports", plugin.Info().error());
  EXPECT_EQ("GetlumoInfo(0) did not answer 1", plugin.Info().error());
  const auto no_instance = plugin.Service();
  EXPECT_FALSE(no_instance);
  EXPECT_EQ("GetlumoInstance answered null", no_instance.error());
  const auto unanswered = plugin.Injection();
  EXPECT_EQ("the service does not answer com.kelpora.tavex.IoC", unanswered.error());
  EXPECT_EQ(nullptr, *unanswered);
  EXPECT_TRUE(plugin.Instance());
}

// Libraries that load, under the names a component might give the plug-in,
// lie in the working folder and below it; a name alone or a path from the
// working folder is refused, and none of them is loaded.
TEST(PluginLoader, LoadsOnlyByFullPath) {
  const TempFolder work("work");
  const char* const planted[] = {"liblumo.so", "liblumo.so.1", "lumo.dll", "lib/liblumo.so.1",
                                 "bin/lumo.dll"};
  for (const char* name : planted) Place(LUMO_TEST_ODD_PLUGIN, work.path() / name);
  const InFolder in_work(work.path());
  const std::string up = "../" + work.path().filename().string() + "/lumo.dll";
  std::vector<std::string> refused(std::begin(planted), std::end(planted));
  refused.insert(refused.end(), {"./liblumo.so", "./lumo.dll", up});
#if defined(_WIN32)
  refused.insert(refused.end(), {".\\lumo.dll", "bin\\lumo.dll", "\\lumo.dll"});
#endif
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    ExpectFailure(Plugin::Open(path), path + ": not a full path");
  }
  // Nor is an install's prefix taken from the working folder.
  ExpectFailure(Plugin::OpenInstalled("."), ".: not a full path");
  ExpectFailure(Plugin::OpenInstalled("bin"), "bin: not a full path");
  for (const char* name : planted) EXPECT_FALSE(IsLoaded((work.path() / name).string())) << name;
}

// Where each layout of an install keeps the plug-in, below its prefix.
struct Layout {
  const char* folder;
  const char* file;
};
#if defined(_WIN32)
const Layout kLayouts[] = {{"bin", "lumo.dll"}};
const char kLayoutFolders[] = "bin";
#else
const Layout kLayouts[] = {{"lib/x86_64-linux-gnu", "liblumo.so.1"},
                           {"lib64", "liblumo.so.1"},
                           {"lib", "liblumo.so.1"}};
const char kLayoutFolders[] = "lib/x86_64-linux-gnu, lib64, lib";
#endif

// The plug-in of an install is found below its prefix, in each layout, with
// libraries that load planted in the working folder as the same layout
// would have them; a module's install is the prefix above its folder.
TEST(PluginLoader, OpensThePluginOfAnInstallBelowItsPrefix) {
#if !defined(_WIN32) && !(defined(__linux__) && defined(__x86_64__))
  GTEST_SKIP() << "the layouts are known for 64-bit Linux and Windows";
#endif
  const TempFolder root("install");
  const InFolder in_root(root.path());
  int installs = 0;
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.folder);
    Place(LUMO_TEST_ODD_PLUGIN, root.path() / layout.folder / layout.file);
    const std::filesystem::path prefix = root.path() / ("prefix-" + std::to_string(installs++));
    const std::filesystem::path file = prefix / layout.folder / layout.file;
    Place(LUMO_TEST_PLUGIN, file);
    const Plugin plugin = Plugin::OpenInstalled(prefix.string());
    ASSERT_TRUE(plugin) << plugin.error();
    EXPECT_EQ(file.lexically_normal().string(), plugin.path());
    EXPECT_TRUE(plugin.Info()) << plugin.Info().error();  // not the odd plug-in's
    const auto module = lumo::client::ModuleFile(reinterpret_cast<const void*>(plugin.get_info()));
    ASSERT_TRUE(module) << module.error();
    EXPECT_TRUE(std::filesystem::equivalent(file, *module)) << *module;
    const auto install = lumo::client::InstallPrefixOf(reinterpret_cast<const void*>(plugin.init()));
    ASSERT_TRUE(install) << install.error();
    EXPECT_TRUE(std::filesystem::equivalent(prefix, *install)) << *install;
  }

  const std::string bare = (root.path() / "bare").string();
  std::filesystem::create_directories(bare);
  ExpectFailure(Plugin::OpenInstalled(bare),
                bare + ": no lumo plug-in in " + std::string(kLayoutFolders));
  ExpectFailure(Plugin::OpenInstalled(""), "empty prefix");

  // This program lies in the build tree, in no install's bin or library folder.
  const auto program = lumo::client::ModuleFile(nullptr);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ("lumo_client_loader_test", std::filesystem::path(*program).stem().string());
  EXPECT_EQ(*program + ": not in the bin or library folder of an install",
            lumo::client::InstallPrefixOf(nullptr).error());
}

}  // namespace
}  // namespace lumo_test
