#include "service/table_directory.h"

#include <cstring>
#include <new>

#include "t_os/t_os.h"
#include "table/lumo_table.h"
#include "util/heap.h"

namespace lumo {

namespace {
// Guards every directory's list and every table's listing word.
constinit TAVEX2::CWordMutex g_directory_lock;

class HoldDirectory {
 public:
  HoldDirectory() { g_directory_lock.Lock(); }
  ~HoldDirectory() { g_directory_lock.Unlock(); }
  HoldDirectory(const HoldDirectory&) = delete;
  HoldDirectory& operator=(const HoldDirectory&) = delete;
};
}  // namespace

TableDirEntry* TableDirectory::NewEntry(const char* name, int32_t hash_node_count,
                                        char key_type) {
  auto* entry = static_cast<TableDirEntry*>(HeapAlloc(sizeof(TableDirEntry)));
  if (entry == nullptr) throw std::bad_alloc();
  const size_t length = std::strlen(name);
  entry->name = static_cast<char*>(HeapAlloc(length + 1));
  if (entry->name == nullptr) {
    HeapFree(entry);
    throw std::bad_alloc();
  }
  std::memcpy(entry->name, name, length + 1);
  entry->init_size = static_cast<int32_t>(CLUMOTableImpl::kRecordListStep);
  entry->hash_node_count = hash_node_count;
  entry->key_type = key_type;
  entry->table = nullptr;
  entry->next = nullptr;
  entry->owner = nullptr;
  return entry;
}

void TableDirectory::DeleteEntry(TableDirEntry* entry) {
  HeapFree(entry->name);
  HeapFree(entry);
}

void TableDirectory::Link(TableDirEntry* entry, CLUMOTableImpl* table) {
  HoldDirectory hold;
  entry->table = table;
  entry->owner = this;
  entry->next = head_;
  head_ = entry;
  table->listing = entry;
  table->set_gone_hook(&TableDirectory::Unlist);
}

void TableDirectory::Unlist(CLUMOTableImpl* table) {
  HoldDirectory hold;
  auto* entry = static_cast<TableDirEntry*>(table->listing);
  if (entry == nullptr) return;
  TableDirEntry** link = &entry->owner->head_;
  while (*link != entry) link = &(*link)->next;
  *link = entry->next;
  table->listing = nullptr;
  DeleteEntry(entry);
}

TableDirectory::~TableDirectory() {
  HoldDirectory hold;
  while (head_ != nullptr) {
    TableDirEntry* entry = head_;
    head_ = entry->next;
    entry->table->listing = nullptr;
    DeleteEntry(entry);
  }
}

void TableDirectory::ForEach(TableVisit visit, void* context) const {
  HoldDirectory hold;
  for (const TableDirEntry* entry = head_; entry != nullptr; entry = entry->next) {
    const TableListing listing{entry->name,
                               entry->init_size,
                               entry->hash_node_count,
                               entry->key_type,
                               entry->table->record_count(),
                               entry->table->record_capacity()};
    visit(listing, context);
  }
}

}  // namespace lumo
