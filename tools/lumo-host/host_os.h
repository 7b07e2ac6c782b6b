// What lumo-host needs of the operating system: loading a library by path,
// resolving a name in it, its own location and whether a stream is a
// terminal. host_os_posix.cc and host_os_win32.cc implement it; the build
// compiles exactly one.
#ifndef LUMO_TOOLS_LUMO_HOST_HOST_OS_H_
#define LUMO_TOOLS_LUMO_HOST_HOST_OS_H_

#include <cstdio>
#include <string>

namespace lumo_host::os {

// Loads the library at `path` and answers its handle, or null with the
// loader's reason in *error.
void* OpenLibrary(const std::string& path, std::string* error);
// The address of the exported `name` in `library`, or null.
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);
// The folder holding the running program, or "" when it cannot be told.
std::string ExecutableDirectory();
bool IsTerminal(std::FILE* stream);

}  // namespace lumo_host::os

#endif  // LUMO_TOOLS_LUMO_HOST_HOST_OS_H_
