/*
 * Answers from the /proc/self/exe link and from isatty, so the folder lookup needs a mounted
 * /proc.
 */
#include <unistd.h>

#include <climits>

#include "host_os.h"

namespace lumo_host::os {

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no NUL and cuts silently, so a full buffer counts as failure.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return "";
  std::string dir(path, static_cast<size_t>(length));
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "" : dir.substr(0, slash);
}

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

}  // namespace lumo_host::os
