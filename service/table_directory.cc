/*
 * Entries are kept in two levels of singly linked lists under one lock: a chain of directories,
 * each heading a chain of its own entries. NewEntry allocates without the lock and Link publishes
 * the result. An entry leaves through Forget, which a table on its way out reaches through the
 * watcher, or together with the others when its directory is destroyed.
 */
#include "service/table_directory.h"

#include <cstring>
#include <new>

#include "t_os/t_os.h"
#include "table/lumo_table.h"
#include "table/record_list.h"
#include "util/heap.h"
#include "util/tunables.h"

namespace lumo {

namespace {
using tunables::DirectoryLockWaits;

// Guards every directory's list, and the list of every directory.
constinit TAVEX2::CWordMutexT<DirectoryLockWaits> g_directory_lock;
constinit TableDirectory* g_directories = nullptr;  // the newest directory

class HoldDirectory {
 public:
  HoldDirectory() { g_directory_lock.Lock(); }
  ~HoldDirectory() { g_directory_lock.Unlock(); }
  HoldDirectory(const HoldDirectory&) = delete;
  HoldDirectory& operator=(const HoldDirectory&) = delete;
};

// Told as any listed table goes: forgets its entry in whichever directory
// lists it (none, once that directory has gone). Lives as long as the
// library, with no destructor to run.
class Directories final : public TableWatcher {
 public:
  constexpr Directories() = default;
  void TableGone(const CLUMOTableImpl* table) override { TableDirectory::Forget(table); }
};
constinit Directories g_watcher;
}  // namespace

TableWatcher* TableDirectory::Watcher() { return &g_watcher; }

TableDirectory::TableDirectory() {
  HoldDirectory hold;
  next_ = g_directories;
  g_directories = this;
}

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
  // The extra byte carries the terminator, so "abc" takes 4 bytes; the caller's text is not needed
  // after this.
  std::memcpy(entry->name, name, length + 1);
  entry->init_size = static_cast<int32_t>(RecordList::kStep);
  entry->hash_node_count = hash_node_count;
  entry->key_type = key_type;
  entry->table = nullptr;
  entry->next = nullptr;
  return entry;
}

void TableDirectory::DeleteEntry(TableDirEntry* entry) {
  HeapFree(entry->name);
  HeapFree(entry);
}

void TableDirectory::Link(TableDirEntry* entry, CLUMOTableImpl* table) {
  HoldDirectory hold;
  entry->table = table;
  entry->next = head_;
  head_ = entry;
}

void TableDirectory::Forget(const CLUMOTableImpl* table) {
  HoldDirectory hold;
  // The caller passes only the table, so the directories are searched in turn, newest first, up to
  // the first match.
  for (TableDirectory* directory = g_directories; directory != nullptr;
       directory = directory->next_) {
    // `link` is the address of the pointer that leads to the entry, so one assignment unlinks the
    // head and a later entry alike.
    for (TableDirEntry** link = &directory->head_; *link != nullptr; link = &(*link)->next) {
      TableDirEntry* entry = *link;
      if (entry->table != table) continue;
      *link = entry->next;
      DeleteEntry(entry);
      return;
    }
  }
}

TableDirectory::~TableDirectory() {
  HoldDirectory hold;
  // The loop has no null check because the constructor put this directory on the chain and only
  // this destructor takes it off.
  TableDirectory** link = &g_directories;
  while (*link != this) link = &(*link)->next_;
  *link = next_;
  while (head_ != nullptr) {
    TableDirEntry* entry = head_;
    head_ = entry->next;
    DeleteEntry(entry);
  }
}

void TableDirectory::ForEach(TableVisit visit, void* context) const {
  HoldDirectory hold;
  for (const TableDirEntry* entry = head_; entry != nullptr; entry = entry->next) {
    // The table can be read here because one being destroyed waits in Forget for the lock this
    // walk holds. The listing borrows the entry's name, so a visitor that wants it after the walk
    // must copy the text.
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
