/*
 * Asks the C runtime's _isatty, which accepts any character device.
 */
#include <io.h>

#include "host_os.h"

namespace lumo_host::os {

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

}  // namespace lumo_host::os
