// Picks the inline part of the OS backend that the build names
// (LUMO_T_OS_WIN32 or LUMO_T_OS_POSIX, set with the backend's source file).
#ifndef LUMO_T_OS_PORT_H_
#define LUMO_T_OS_PORT_H_

#if LUMO_T_OS_WIN32
#include "t_os/t_os_win32.h"
#elif LUMO_T_OS_POSIX
#include "t_os/t_os_posix.h"
#else
#error "the build names no OS backend: define LUMO_T_OS_WIN32 or LUMO_T_OS_POSIX"
#endif

#endif  // LUMO_T_OS_PORT_H_
