// A named store of records spread over a fixed number of hash nodes: the
// table's twelve calls over its parts, the hash nodes (node_set.h, searched
// in search.h), their locks' brackets (node_brackets.h), the records in
// insertion order (record_list.h, publication.h) and the blocks the records
// are carved from (record_carver.h); the extension (lumo_table_ext.h) calls
// the same parts.
//
// Thread safety
// -------------
// Locks, innermost last: a node lock (the record brackets, and the read side
// of ReadMany and of the copies' fallbacks; over the records' bytes, never
// over the table's own storage), then the table mutex (Insert alone), then a
// node's index lock (over that node's entry array). Nothing is taken while an
// index lock is held, and no operation waits for a node lock except the
// brackets and those read sides, so a node-lock holder may call Find, GetAt,
// GetCount and Insert, and no order of calls can deadlock.
//
// - Insert runs under the table mutex, so inserts are one at a time. It takes
//   every allocation first; it then changes a node's entries only under that
//   node's index lock held for writing, and reads them without it (it is
//   their only writer).
// - A node's index lock, its lock line (NodeLock::changes) and each record
//   (its tag word, record_count.h) keep a change count (a sequence lock):
//   Insert moves the index lock's around its changes to the entries, the
//   write brackets the node's and their record's from the moment they hand
//   out the record to its release. Every search (SearchAny: Find, the
//   brackets, the extension's batched calls and
//   copies; EntryWordOf for KeyOf) reads a node that keeps its first entries
//   without the index lock and keeps what it read only when that lock's
//   count stood still; a grown node it searches under the index lock held
//   for reading (a replaced array is freed, so only the first entries, which
//   live as long as the table, may be read without it). Insert therefore changes the first
//   entries, and every node's count, with word-sized atomic stores.
// - CopyOut takes no lock at all while no writer is at work: it copies the
//   record's bytes and keeps the copy only when the record's change count
//   stood still; beside a writer it waits out a short write, then reads
//   under the node's read side. It reads no line of the node lock, so an
//   update moves no line that it reads but the record's. CopyBasket does the
//   same over several records, keeping the copies when every record's count
//   stood still until the last copy;
//   its fallback takes every node's read side at once without waiting while
//   it holds any (a busy node is waited for with the others let go), so it
//   needs no place in the thread's record of its read sides and allocates
//   nothing. A key it finds absent it keeps so only when the record count
//   stood still meanwhile.
// - ChangedSince reads the nodes' and index locks' change counts
//   without a lock and a changed node's entries under its index lock, one
//   chunk at a time, calling the reader with no lock held; it writes only
//   the caller's cursor. ChangedRecords reads the same counts, the node's
//   mark of its last bracket and the records' own counts, and below the
//   summary of changed nodes only, for an open cursor; a bracket's opening
//   stamps the summary while a cursor is open, and a bracket's close (after
//   its release) and Insert signal the waiters of the node (change_watch.h).
// - Searches read the index entries and the table's copy of a text key
//   beside each record, never a record's bytes, which a bracket holder may
//   be writing; readers of one node proceed together, and readers of
//   different nodes write no line in common.
// - KeyOf reads only what Insert wrote before it published the record: an
//   integer key in the record's lead, or a text key's prefix word from its
//   entry (found by the record, read as a search reads the node) and the
//   copy of the rest beside the record. CopyMany copies each record as
//   CopyOut does, one record at a time.
// - A node lock's sides belong to the thread that took them. The write side
//   knows its holder (the lock keeps it on its line); the read brackets keep
//   each thread's record of the read sides it holds (TAVEX2::ReadSides,
//   node_brackets.h), so that a release is made only of the caller's own side,
//   and the lock asks the record whether the thread may pass a waiting writer
//   (one waits for a node it holds). The index locks are never nested and
//   keep no such record.
// - The write brackets find their record before they take the node lock (a
//   key's record never changes), so a missing key takes no lock.
// - The write brackets mark in NodeLock::updated which record the write side
//   is held for; only the holder writes and reads the mark, and a release
//   for another record of the node (EndUpdate compares its key with the
//   marked record's: its index word kept beside the mark, and a text key's
//   copy beside the record; ReleaseWrite compares the record itself)
//   releases nothing. An update is one compare-exchange (the acquire) and
//   plain stores: the release of an uncontended node lock is a store.
// - Insert is one indivisible step for readers (publication.h): a record
//   that Find answers is already counted and answered by GetAt at its index,
//   and a record that GetAt answers (index below the count) is found by Find.
// - GetAt and GetCount take no lock: the record list's slots never move
//   (record_list.h), and a slot is written before the count that covers it
//   is stored.
// - Stored records never move and are freed only with the table: they are
//   carved from record blocks that the table frees when it goes
//   (record_carver.h). Every node's first kEntryStep entries are one block
//   taken with the table, which a node leaves (by copying) when it first
//   grows.
// - Insert holds an index lock only while it moves a node's entries or swaps
//   in a grown array, and makes no heap call under it; records, entry arrays
//   and record-list chunks are allocated and freed under the table mutex
//   alone. The index-growth diagnostic is written after the mutex is let go.
#ifndef LUMO_TABLE_LUMO_TABLE_H_
#define LUMO_TABLE_LUMO_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "ilumo_table.h"
#include "t_os/t_os.h"
#include "t_os/thread_annotations.h"
#include "table/change_watch.h"
#include "table/lumo_table_ext.h"
#include "table/node_brackets.h"
#include "table/node_set.h"
#include "table/publication.h"
#include "table/record_carver.h"
#include "table/record_list.h"

class CLUMOTableImpl;
class CLUMOTableTestPeer;

// Whoever lists tables: told once, as a table goes (Release or Free), so that
// it forgets the table at once. It must outlive every table it watches.
class TableWatcher {
 public:
  virtual void TableGone(const CLUMOTableImpl* table) = 0;

 protected:
  ~TableWatcher() = default;
};

class CLUMOTableImpl final : public ILUMOTable {
 public:
  static constexpr int32_t kNoKey = -1;  // ReadLock/ReadUnlock of a null key
  static constexpr int32_t kNoRoom = lumo::NodeBrackets::kNoRoom;
  static constexpr int32_t kSelfHeld = lumo::NodeBrackets::kSelfHeld;

  // Raises std::bad_alloc, having freed what it took, when there is no
  // memory. REQUIRES: hash_node_count >= 1. `extra` is not read, nor `name`
  // but in debug builds, which keep its first bytes for the lock checks.
  // `watcher`, where given, is told when the table goes.
  CLUMOTableImpl(const char* name, int32_t hash_node_count, char key_type, int32_t extra,
                 TableWatcher* watcher = nullptr);
  CLUMOTableImpl(const CLUMOTableImpl&) = delete;
  CLUMOTableImpl& operator=(const CLUMOTableImpl&) = delete;

  // The table object itself comes from the heap seam too.
  static void* operator new(size_t size);
  static void operator delete(void* block);

  // IKnown: QueryInterface answers 1 (writing the extension for the
  // identifier of each set of its calls, nothing otherwise) and AddRef 1;
  // Release destroys the table.
  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  void Free() override;
  DataRef* Find(DataRef* key) override;
  int32_t Insert(DataRef* key, DataRef* value) override;
  DataRef* FindForUpdate(DataRef* key) override;
  int32_t EndUpdate(DataRef* key) override;
  uint32_t GetCount() override;
  DataRef* GetAt(uint32_t index) override;
  int32_t ReadLock(DataRef* key) override;
  int32_t ReadUnlock(DataRef* key) override;

  // Read without the table mutex by the table listing.
  uint32_t record_count() const { return published_.count(); }
  uint32_t record_capacity() const { return records_.capacity(); }

  ILUMOTableExt* ext() { return &ext_; }

 private:
  friend class CLUMOTableTestPeer;  // the tests' door to the internals

  ~CLUMOTableImpl();

  // Sets `index_full` when the node's entries had to grow and could not.
  template <class Order>
  int32_t InsertLocked(uint32_t at, DataRef* key, const DataRef& value,
                       const typename Order::Probe& probe, bool& index_full) REQUIRES(mutex_);

  // Set at construction. The node set reads published_ only once the table
  // is made.
  lumo::NodeSet nodes_;
  // The summary of changed nodes and the waiters' places; the brackets and
  // Insert call its hooks (change_watch.h), which read a line of its own.
  lumo::ChangeWatch watch_;
  lumo::NodeBrackets brackets_{nodes_, watch_};
  TableWatcher* const watcher_;
  // Its first word, read by every GetAt, continues the line above; the rest,
  // which Insert writes, keeps off it. It grows under mutex_ (the writer it
  // is handed).
  lumo::RecordList records_;

  TAVEX2::CThreadMutex mutex_;  // the table mutex, re-entrant
  // Where records are carved from. Declared after records_, so that its
  // blocks are freed before the record list's chunks (see ~RecordList).
  lumo::RecordCarver carver_ GUARDED_BY(mutex_);
  [[maybe_unused]] char pad_[64];

  // Written under mutex_ by Insert; read without it by the readers and the
  // listing.
  lumo::Publication published_;

  CLUMOTableExtImpl ext_{this, nodes_, brackets_, published_, records_, watch_};  // answered by QueryInterface
};

#endif  // LUMO_TABLE_LUMO_TABLE_H_
