// What lumo-host needs of the operating system besides loading and finding
// the plug-in (lumo_client.h does both): whether a stream is a terminal.
// host_os_posix.cc and host_os_win32.cc implement it; the build compiles
// exactly one.
#ifndef LUMO_TOOLS_LUMO_HOST_HOST_OS_H_
#define LUMO_TOOLS_LUMO_HOST_HOST_OS_H_

#include <cstdio>

namespace lumo_host::os {

bool IsTerminal(std::FILE* stream);

}  // namespace lumo_host::os

#endif  // LUMO_TOOLS_LUMO_HOST_HOST_OS_H_
