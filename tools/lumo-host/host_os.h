// What lumo-host needs of the operating system besides loading the plug-in
// (lumo_client.h does that): its own location and whether a stream is a
// terminal. host_os_posix.cc and host_os_win32.cc implement it; the build
// compiles exactly one.
#ifndef LUMO_TOOLS_LUMO_HOST_HOST_OS_H_
#define LUMO_TOOLS_LUMO_HOST_HOST_OS_H_

#include <cstdio>
#include <string>

namespace lumo_host::os {

// The folder holding the running program, or "" when it cannot be told.
std::string ExecutableDirectory();
bool IsTerminal(std::FILE* stream);

}  // namespace lumo_host::os

#endif  // LUMO_TOOLS_LUMO_HOST_HOST_OS_H_
