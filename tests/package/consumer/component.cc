// A component built as C++17 against the installed lumo_client.h: it loads
// the plug-in named on the command line and inserts, updates, reads and
// lists records with the helpers.
#include "lumo_client.h"  // first: the installed header stands alone

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const lumo::client::Plugin plugin = lumo::client::Plugin::Open(argv[1]);
  const auto service = plugin.Service();
  if (!service) {
    std::printf("%s\n", service.error().c_str());
    return 1;
  }
  ILUMOTable* quotes = (*service)->CreateTable("component", 7, 'S', 0);
  const char* symbols[] = {"AAPL", "MSFT", "IBM"};
  for (const char* symbol : symbols) {
    char record[32] = {};
    std::strcpy(record, symbol);
    if (lumo::client::InsertText(quotes, record, sizeof record, 0) < 0) return 1;
  }
  if (lumo::client::WriteAccess update{quotes, lumo::client::TextKey("MSFT")}) {
    std::memcpy(update.data() + 16, "33.25", 6);
  }
  {
    const lumo::client::ReadAccess read{quotes, lumo::client::TextKey("MSFT")};
    if (!read || std::strcmp(read.data() + 16, "33.25") != 0) {
      std::puts("the update did not come back");
      return 1;
    }
  }
  int listed = 0;
  for (const DataRef& record : lumo::client::Records(quotes)) {
    if (std::strcmp(record.data, symbols[listed++]) != 0) return 1;
  }
  quotes->Free();
  (*plugin.Instance())->Release();
  std::printf("component: ok, %d records\n", listed);
  return listed == 3 ? 0 : 1;
}
