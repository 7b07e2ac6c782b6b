// A named store of records spread over a fixed number of hash nodes.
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
//   node_reads.h), so that a release is made only of the caller's own side,
//   and the lock asks the record whether the thread may pass a waiting writer
//   (one waits for a node it holds). The index locks are never nested and
//   keep no such record.
// - The write brackets find their record before they take the node lock (a
//   key's record never changes), so a missing key takes no lock.
// - The write brackets mark in NodeLock::updated which record the write side
//   is held for; only the holder writes and reads the mark, and a release
//   for another record of the node (EndUpdate compares its key with the
//   marked record's: an integer key in the record's lead, a text key's index
//   word kept beside the mark; ReleaseWrite compares the record itself)
//   releases nothing. An update is one compare-exchange (the acquire) and
//   plain stores: the release of an uncontended node lock is a store.
// - Insert is one indivisible step for readers. Its record goes into a
//   record-list slot above the count and into the node's entries first; the
//   release store of the record count is the step itself. While the record
//   is between the two it is `in_flight_`, and the searches treat an entry
//   for it as absent until the count includes its insertion index. So a record that Find
//   answers is already counted and answered by GetAt at its index, and a
//   record that GetAt answers (index below the count) is found by Find.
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

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ilumo_table.h"
#include "t_os/compiler.h"
#include "t_os/rw_lock.h"
#include "t_os/t_os.h"
#include "t_os/thread_annotations.h"
#include "table/change_watch.h"
#include "table/index_lock.h"
#include "table/key_hash.h"
#include "table/lumo_table_ext.h"
#include "table/node_changes.h"
#include "table/node_index.h"
#include "table/record_block.h"
#include "table/record_carver.h"
#include "table/record_list.h"

// Debug builds stop, with a message naming the table, the node and the
// call, a thread that asks for a node it holds for writing (release builds
// answer the call's failure at once), releases a node lock it does not hold,
// or takes write sides of one table out of ascending node order.
#if !defined(LUMO_LOCK_CHECKS)
#if defined(NDEBUG)
#define LUMO_LOCK_CHECKS 0
#else
#define LUMO_LOCK_CHECKS 1
#endif
#endif

namespace lumo {
// A key a careless host may pass: no key, or no bytes behind it.
inline bool Unusable(const DataRef* key) { return key == nullptr || key->data == nullptr; }
#if LUMO_LOCK_CHECKS
// The calling thread's list of the write sides it holds, for the order check.
void NoteHeldWrite(const void* lock);
void ForgetHeldWrite(const void* lock);
#endif
}  // namespace lumo

class CLUMOTableTestPeer;

class CLUMOTableImpl final : public ILUMOTable {
 public:
  static constexpr uint32_t kRecordListStep = lumo::RecordList::kStep;  // record pointers per growth
  static constexpr int32_t kEntryStep = 50;  // index entries per growth
  static constexpr int32_t kNoKey = -1;      // ReadLock/ReadUnlock of a null key
  static constexpr int32_t kNoRoom = -2;     // ReadLock past the node's read sides, or no memory
                                             // for the thread's record of them
  static constexpr int32_t kSelfHeld = -3;   // ReadLock of a node this thread holds for writing

  // What a table calls as Release or Free begins, so that whoever lists it
  // can forget it at once.
  using GoneHook = void (*)(CLUMOTableImpl* table);

  // Raises std::bad_alloc, having freed what it took, when there is no
  // memory. REQUIRES: hash_node_count >= 1. `extra` is not read, nor `name`
  // but in debug builds, which keep its first bytes for the lock checks.
  CLUMOTableImpl(const char* name, int32_t hash_node_count, char key_type, int32_t extra);
  CLUMOTableImpl(const CLUMOTableImpl&) = delete;
  CLUMOTableImpl& operator=(const CLUMOTableImpl&) = delete;

  // The table object itself comes from the heap seam too.
  static void* operator new(size_t size);
  static void operator delete(void* block);

  // IKnown: QueryInterface answers 1 (writing the extension for its
  // identifier, nothing otherwise) and AddRef 1; Release destroys the table.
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
  uint32_t record_count() const { return record_count_.load(std::memory_order_acquire); }
  uint32_t record_capacity() const { return records_.capacity(); }

  ILUMOTableExt* ext() { return &ext_; }

  // Set once by whoever lists the table, before it hands the table out.
  void set_gone_hook(GoneHook hook) { gone_hook_ = hook; }
  // A word kept for whoever lists the table, which alone reads and writes
  // it, under its own lock; the table never touches it.
  void* listing = nullptr;

 private:
  // A hash node is two things, on lines of their own. Its lock line holds
  // what the brackets write (the node lock, the change count and the write
  // mark), which the lock-free readers (the copies, the searches) never read;
  // its index (HashNode) heads its slice of the table's entry block and only
  // Insert writes it. So an update moves no line that a copy reads but its
  // record's (see record_count.h).
  struct alignas(64) NodeLock {
    TAVEX2::CReadWriteLock lock;  // the node lock, over the records' bytes; knows its writer
    // The count of write brackets (odd while one is open), the last one's
    // record, the watches of the node: what the polls and waiters of the
    // table's changes read (node_changes.h).
    lumo::NodeChanges changes;
    // While the write side is held through FindForUpdate or AcquireWrite,
    // the record it is held for, and its index word (for EndUpdate of a
    // text key, which compares with it rather than search); written and
    // read by the holder alone.
    const DataRef* updated = nullptr;
    uint64_t updated_word = 0;
  };
  static_assert(sizeof(NodeLock) == 64, "one node lock per cache line");

  // A node's index, followed in its slice by its first kEntryStep entries:
  // a search reads one run of lines from the node's first.
  struct HashNode {
    HashNode() : entries(first()) {}
    lumo::IndexLock index_lock;  // over entries, count and capacity
    // The node's first entries until it grows. Atomic so that a search may
    // read it before the index lock, to start fetching the entries (see
    // EntriesHint).
    std::atomic<lumo::IndexEntry*> entries GUARDED_BY(index_lock);
    int32_t count GUARDED_BY(index_lock) = 0;
    int32_t capacity GUARDED_BY(index_lock) = kEntryStep;
    lumo::IndexEntry* first() { return reinterpret_cast<lumo::IndexEntry*>(this + 1); }
    const lumo::IndexEntry* first() const {
      return reinterpret_cast<const lumo::IndexEntry*>(this + 1);
    }
  };
  static constexpr size_t kSliceBytes = sizeof(HashNode) + kEntryStep * sizeof(lumo::IndexEntry);
  static_assert(sizeof(HashNode) == 32 && kSliceBytes % 64 == 0, "slices of whole lines");

  friend class CLUMOTableExtImpl;
  friend class CLUMOTableTestPeer;  // the tests' door to the internals

  ~CLUMOTableImpl();

  // What Insert reads of a node without its index lock (see Thread safety).
  struct NodeView {
    lumo::IndexEntry* entries;
    int32_t count;
    int32_t capacity;
  };
  NodeView OwnView(const HashNode& node) const REQUIRES(mutex_);
  // The node's entry array as it may be; only a hint to fetch, never read
  // through, so it needs no index lock.
  static const void* EntriesHint(const HashNode& node) NO_THREAD_SAFETY_ANALYSIS {
    return node.entries.load(std::memory_order_relaxed);
  }
  // Node `at`'s index, once its first lines are asked for: until the node
  // grows its entries are there.
  HashNode& PrefetchNode(uint32_t at) const {
    HashNode& node = Node(at);
    TAVEX2::Prefetch(&node);
    TAVEX2::Prefetch(reinterpret_cast<const char*>(&node) + 64);
    return node;
  }
  HashNode& Node(uint32_t at) const {
    return *reinterpret_cast<HashNode*>(slices_ + size_t{at} * kSliceBytes);
  }
  uint32_t NodeAt(const NodeLock& lock) const { return static_cast<uint32_t>(&lock - locks_); }

  bool int_keys() const { return key_type_ == 'I'; }  // any other type is text
  uint32_t NodeOf(const DataRef& key) const {
    return lumo::NodeOfKey(key, int_keys(), node_modulo_);
  }
  // The searches (search.h). The entry of `probe` in `node` if readers may
  // see its record, else one with a null record; searched under the node's
  // index lock.
  template <class Order>
  lumo::IndexEntry SearchLockedIn(HashNode& node, const typename Order::Probe& probe);
  // The entry of `probe` in `node`, as SearchLockedIn answers it, read in
  // place without the index lock and kept only when its change count stood
  // still; false when the node has grown (a replaced array is freed, so only
  // the first entries may be read so) or Insert changed it meanwhile.
  template <class Order>
  bool SearchUnlockedIn(const HashNode& node, const typename Order::Probe& probe,
                        lumo::IndexEntry* found) const;
  // SearchUnlockedIn where it can, else SearchLockedIn, with one probe.
  template <class Order>
  lumo::IndexEntry SearchAnyIn(HashNode& node, const typename Order::Probe& probe);
  inline lumo::IndexEntry SearchAny(HashNode& node, const DataRef& key);
  // The key word of `record`'s entry in `node` (its own node), found by the
  // record: read in place and kept only when the index lock's count stood
  // still, or under the index lock where the node has grown or Insert kept
  // changing it. False when the node holds no entry for the record.
  inline bool EntryWordOf(HashNode& node, const DataRef* record, uint64_t* word);
  // Whether readers may see `record` yet (see Thread safety).
  inline bool Published(const DataRef* record) const;
  // The node lock of `record` when it is one of this table's records, else
  // null: a record keeps its node lock's address, and only this table's
  // records keep one among this table's. One compare, no division: a record
  // of any live table keeps a node lock's exact address.
  NodeLock* NodeOfRecord(const DataRef* record) const {
    const uintptr_t node = lumo::RecordNode(record);
    return node - reinterpret_cast<uintptr_t>(locks_) < locks_bytes_
               ? reinterpret_cast<NodeLock*>(node)
               : nullptr;
  }
  // Finds `key` in node `at` and takes the node's write side for its record;
  // answers the record with the write side held for it, or null with nothing
  // held (a missing key, or a node this thread holds for writing already).
  // `call` names the caller for the lock checks.
  DataRef* WriteLocked(uint32_t at, const DataRef& key, const char* call);
  // Releases `node`'s write side when this thread holds it for `record`;
  // answers whether it did (write_marks.h). `call`, where given, names a
  // release that the lock checks stop when it releases nothing.
  inline bool ReleaseHeld(NodeLock& node, const DataRef* record, const char* call);
  // Takes / releases `node`'s read side, keeping the calling thread's record
  // of the read sides it holds (node_reads.h). ReadNode answers 0, or
  // kSelfHeld or kNoRoom with nothing held; UnreadNode 0, or kNotHeld,
  // releasing nothing, for a node this thread holds no read side of.
  inline int32_t ReadNode(NodeLock& node, const char* call);
  inline int32_t UnreadNode(NodeLock& node, const char* call);
  // The same for a read side held only within one call that takes nothing
  // meanwhile, which needs no place in the record.
  inline int32_t ReadNodeWithin(NodeLock& node, const char* call);
  inline void UnreadNodeWithin(NodeLock& node);
  // What a thread that asks for a node it holds for writing is answered
  // (`answer`); debug builds stop it, naming the call.
  template <class Answer>
  Answer SelfAsk(const NodeLock& node, const char* call, Answer answer) const {
#if LUMO_LOCK_CHECKS
    Stop(node, call, "asks for the node lock that this thread holds for writing; it would wait "
                     "for itself forever");
#else
    (void)node;
    (void)call;
#endif
    return answer;
  }
  // The same for a release of a side this thread does not hold.
  template <class Answer>
  Answer StrayRelease(const NodeLock& node, const char* call, Answer answer) const {
#if LUMO_LOCK_CHECKS
    Stop(node, call, "releases a node lock side that this thread does not hold (a side belongs "
                     "to the thread that took it)");
#else
    (void)node;
    (void)call;
#endif
    return answer;
  }
#if LUMO_LOCK_CHECKS
  // Says which table, node and call broke a lock rule, and how, and stops.
  [[noreturn]] void Stop(const NodeLock& node, const char* call, const char* what) const;
  // Stops a thread that takes `node`'s write side while it holds one of a
  // later node of this table.
  void CheckWriteOrder(const NodeLock& node, const char* call) const;
#endif
  // Sets `index_full` when the node's entries had to grow and could not.
  template <class Order>
  int32_t InsertLocked(uint32_t at, DataRef* key, const DataRef& value,
                       const typename Order::Probe& probe, bool& index_full) REQUIRES(mutex_);
  bool GrowEntries(HashNode& node) REQUIRES(mutex_);

  // Set at construction.
  NodeLock* locks_ = nullptr;
  void* locks_block_ = nullptr;  // the heap block that locks_ is aligned within
  // Every node's slice: its index and its first kEntryStep entries.
  char* slices_ = nullptr;
  void* slices_block_ = nullptr;  // the heap block that slices_ is aligned within
  uint32_t node_count_;
  uintptr_t locks_bytes_;  // node_count_ node locks' bytes, for NodeOfRecord
  lumo::NodeModulo node_modulo_;  // x % node_count_ without a division
  char key_type_;
  GoneHook gone_hook_ = nullptr;
  // The summary of changed nodes and the waiters' places; the brackets and
  // Insert call its hooks (change_watch.h), which read a line of its own.
  lumo::ChangeWatch watch_;
#if LUMO_LOCK_CHECKS
  char name_[40] = {};  // the start of the table's name, for the lock checks' message
#endif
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
  std::atomic<uint32_t> record_count_{0};
  std::atomic<const DataRef*> in_flight_{nullptr};

  CLUMOTableExtImpl ext_{this};  // the extension, answered by QueryInterface
};

#endif  // LUMO_TABLE_LUMO_TABLE_H_
