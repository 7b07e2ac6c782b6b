// The helpers' example of README.md ("How a host loads it"), as a program:
// run with the prefix of an install of the plug-in; under AddressSanitizer
// its leak check shows that the table owners free every table. Each
// statement of the README's copy is here as it is there (readme_in_step.sh
// checks).
#include <cstdio>
#include <cstring>

#include <lumo/lumo_client.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace lumo::client;
  const Plugin plugin = Plugin::OpenInstalled(argv[1]);
  Result<PluginInfo> info = plugin.Info();           // GetlumoInfo(0), entry points checked
  Result<ILUMOService*> service = plugin.Service();  // also Injection(), Manager(), Instance()
  if (!service) std::fprintf(stderr, "%s\n", service.error().c_str());  // or the Open failure
  if (!service) return 1;
  int checks = 0;
  {
    const int32_t hash_nodes = 125;  // not a capacity: fixed for the table's life, ~records/8
    const Table quotes = Table::Create(*service, "quotes", hash_nodes, 'S');  // freed at the scope's end
    char record[128] = "AAPL";  // the key text and its NUL lie inside the record
    checks += InsertText(quotes, record, sizeof record, 0) >= 0;
    const Table ids = Table::Create(*service, "ids", hash_nodes, 'I');
    checks += Insert(ids, 42u, record, sizeof record) >= 0;  // a copy of the bytes under key 42
    if (ReadAccess read{quotes, TextView("AAPL")}) checks += std::strcmp(read.data(), "AAPL") == 0;
    for (const DataRef& r : Records(quotes)) checks += r.length == sizeof record;
    ManagementListing tables = GetTableList(*plugin.Manager());  // tables.rows[i][column]
    checks += tables.rows.size() == 2 && tables.rows[0][2].int_value() == hash_nodes && info;
  }
  (*plugin.Instance())->Release();  // the host, once, when every component is done
  std::printf("readme_example: %d of 5 checks held\n", checks);
  return checks == 5 ? 0 : 1;
}
