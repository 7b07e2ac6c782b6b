// Loads the plug-in file named on the command line and reads its
// information through the export it resolves by name.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include <lumo/lumo_types.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  using GetInfoFn = int32_t (*)(int32_t, PluginInfo*);
  auto get_info = reinterpret_cast<GetInfoFn>(dlsym(library, "GetlumoInfo"));
  PluginInfo info{};
  if (get_info == nullptr || get_info(0, &info) != 1 || std::strcmp(info.id, LUMO_ID_SERVICE) != 0 ||
      info.version != LUMO_PLUGIN_VERSION) {
    std::puts("not the lumo plug-in");
    return 1;
  }
  std::printf("loaded: %s %d\n", info.id, info.version);
  dlclose(library);
  return 0;
}
