// Links the plug-in and uses it as a component would: a table, one record
// in, the same record out, and the table in the management listing's count.
#include <cstdio>
#include <cstring>

#include <lumo/ilumo_service.h>
#include <lumo/lumo_plugin.h>

int main() {
  PluginInfo info{};
  if (GetlumoInfo(0, &info) != 1 || info.version != LUMO_PLUGIN_VERSION ||
      std::strcmp(info.id, LUMO_ID_SERVICE) != 0 || info.getInstance != GetlumoInstance) {
    std::puts("GetlumoInfo does not describe the plug-in");
    return 1;
  }
  void* out = nullptr;
  if (GetlumoInstance()->QueryInterface(LUMO_ID_SERVICE, &out) != 1) return 1;
  auto* service = static_cast<ILUMOService*>(out);
  ILUMOTable* table = service->CreateTable("consumer", 7, 'I', 0);
  uint32_t id = 42;
  char bytes[] = "forty-two";
  DataRef key{reinterpret_cast<char*>(&id), sizeof id};
  DataRef value{bytes, sizeof bytes};
  if (table->Insert(&key, &value) < 0) return 1;
  const DataRef* found = table->Find(&key);
  if (found == nullptr || found->length != sizeof bytes || std::strcmp(found->data, bytes) != 0 ||
      table->GetCount() != 1) {
    std::puts("the record did not come back");
    return 1;
  }
  table->Free();
  std::puts("linked: ok");
  return 0;
}
