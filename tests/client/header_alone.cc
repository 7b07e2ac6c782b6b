// Compiled once for each helper header, named by LUMO_TEST_HEADER and
// included first: each header stands alone, and only the loader's brings in
// the loader, its platform calls and <filesystem>.
#include LUMO_TEST_HEADER

#if !defined(LUMO_TEST_LOADER)
#if defined(LUMO_INCLUDE_LUMO_CLIENT_PLUGIN_H_) || defined(RTLD_NOW) || defined(_GLIBCXX_FILESYSTEM)
#error "a helper header other than lumo/client/plugin.h brings in the loader"
#endif
#endif
