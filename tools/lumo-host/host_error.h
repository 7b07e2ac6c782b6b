// The one way the host stops early: a message for standard error and the
// process's exit code.
#ifndef LUMO_TOOLS_LUMO_HOST_HOST_ERROR_H_
#define LUMO_TOOLS_LUMO_HOST_HOST_ERROR_H_

#include <stdexcept>
#include <string>

namespace lumo_host {

// Exit codes of lumo-host.
inline constexpr int kExitOk = 0;
inline constexpr int kExitPluginFault = 1;  // the plug-in broke its contract
inline constexpr int kExitUsage = 2;        // bad command line, file or library

class HostError : public std::runtime_error {
 public:
  HostError(int exit_code, const std::string& message)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_HOST_ERROR_H_
