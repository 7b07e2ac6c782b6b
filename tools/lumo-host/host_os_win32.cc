/*
 * Asks Windows for the program's path and the C runtime whether a stream is a terminal.
 */
#include <io.h>
#include <windows.h>

#include "host_os.h"

namespace lumo_host::os {

std::string ExecutableDirectory() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path cut short returns the full buffer size, so that length counts as failure.
  if (length == 0 || length >= MAX_PATH) return "";
  std::string dir(path, length);
  const size_t slash = dir.find_last_of("\\/");
  return slash == std::string::npos ? "" : dir.substr(0, slash);
}

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

}  // namespace lumo_host::os
