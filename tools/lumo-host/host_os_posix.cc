/*
 * Asks POSIX isatty about the descriptor behind the stream.
 */
#include <unistd.h>

#include "host_os.h"

namespace lumo_host::os {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

}  // namespace lumo_host::os
