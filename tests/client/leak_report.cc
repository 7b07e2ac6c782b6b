// A component that leaves a table unfreed, with the plug-in kept loaded at
// exit: the leak check's report names the plug-in's functions that
// allocated it (ctest matches them; the asan preset builds and runs this).
// Run with the plug-in's path.
#include <cstdio>

#include "lumo_client.h"

namespace {

// The only pointer to the table dies with this frame.
__attribute__((noinline)) void CreateAndForget(ILUMOService* service) {
  const lumo::client::TableRef table(service->CreateTable("forgotten", 1, 'I', 0));
  char record[64] = "never freed";
  lumo::client::Insert(table, 7u, record, sizeof record);
}

// Overwrites the stack the frame above used, so that no stale copy of the
// pointer keeps the table reachable.
__attribute__((noinline)) void ScrubStack() {
  volatile char bytes[4096];
  for (volatile char& b : bytes) b = 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using lumo::client::Plugin;
  const Plugin plugin = Plugin::Open(argv[1], Plugin::AtClose::kKeepLoaded);
  const auto service = plugin.Service();
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return 1;
  }
  CreateAndForget(*service);
  ScrubStack();
  (*plugin.Instance())->Release();
  return 0;
}
