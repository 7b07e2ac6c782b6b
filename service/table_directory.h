// The directory of a service's tables, newest first, as the table listing
// reports them.
//
// Thread safety: one process-wide lock guards every directory, so a
// listing, a CreateTable, a table's destruction and a service's destruction
// may run at once on any threads. The lock is never held while a table
// operation runs, only around linking, unlinking and the listing's walk.
//
// A directory owns its entries; a table knows only whom to tell when it goes
// (TableDirectory::Watcher, which outlives every table), which then forgets
// the table's entry in whichever directory lists it.
#ifndef LUMO_SERVICE_TABLE_DIRECTORY_H_
#define LUMO_SERVICE_TABLE_DIRECTORY_H_

#include <cstdint>

#include "manager/table_listing.h"

class CLUMOTableImpl;
class TableWatcher;

namespace lumo {

class TableDirectory;

// One listed table. Entries and their name copies come from the heap seam.
struct TableDirEntry {
  char* name;  // the only copy of the table's name
  int32_t init_size;  // always the record list's first capacity, 100
  int32_t hash_node_count;
  char key_type;
  CLUMOTableImpl* table;
  TableDirEntry* next;  // the next older entry
};

class TableDirectory {
 public:
  TableDirectory();
  TableDirectory(const TableDirectory&) = delete;
  TableDirectory& operator=(const TableDirectory&) = delete;
  // Forgets every entry; the tables stay usable and are no longer listed.
  ~TableDirectory();

  // What a table listed in a directory is made with, to tell it goes.
  static TableWatcher* Watcher();

  // An unlinked entry holding a copy of `name`; raises std::bad_alloc,
  // having freed what it took, when there is no memory.
  static TableDirEntry* NewEntry(const char* name, int32_t hash_node_count, char key_type);
  // Frees an entry that was never linked.
  static void DeleteEntry(TableDirEntry* entry);

  // Links `entry` for `table` (made with Watcher()) at the head of the
  // directory.
  void Link(TableDirEntry* entry, CLUMOTableImpl* table);

  // Forgets `table`'s entry in whichever directory lists it; nothing if none
  // does.
  static void Forget(const CLUMOTableImpl* table);

  // Calls visit(listing, context) for every listed table, newest first, with
  // the directory lock held: visit must not create or destroy tables.
  void ForEach(TableVisit visit, void* context) const;

 private:
  // Guarded by the directory lock.
  TableDirEntry* head_ = nullptr;
  TableDirectory* next_ = nullptr;  // the directory made before this one, in the list of all
};

}  // namespace lumo

#endif  // LUMO_SERVICE_TABLE_DIRECTORY_H_
