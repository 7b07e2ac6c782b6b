// A table's hash nodes: each node's lock line and its index, the hashing of
// a key to its node, the searches of a node's entries, and the changes
// Insert makes to them (see Thread safety in lumo_table.h).
//
// A hash node is two things, on lines of their own. Its lock line (NodeLock)
// holds what the brackets write (the node lock, the change count and the
// write mark), which the lock-free readers (the copies, the searches) never
// read; its index (HashNode) heads its slice of the set's entry block,
// followed by its first kEntryStep entries, and only Insert writes it. So an
// update moves no line that a copy reads but its record's (record_count.h).
#ifndef LUMO_TABLE_NODE_SET_H_
#define LUMO_TABLE_NODE_SET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lumo_types.h"
#include "t_os/compiler.h"
#include "t_os/rw_lock.h"
#include "t_os/t_os.h"
#include "t_os/thread_annotations.h"
#include "table/index_lock.h"
#include "table/key_hash.h"
#include "table/lock_checks.h"
#include "table/node_changes.h"
#include "table/node_index.h"
#include "table/publication.h"
#include "table/record_block.h"

namespace lumo {

inline constexpr int32_t kEntryStep = 50;  // index entries per growth, and a node's first

struct alignas(64) NodeLock {
  TAVEX2::CReadWriteLock lock;  // the node lock, over the records' bytes; knows its writer
  // The count of write brackets (odd while one is open), the last one's
  // record, the watches of the node: what the polls and waiters of the
  // table's changes read (node_changes.h).
  NodeChanges changes;
  // While the write side is held through FindForUpdate or AcquireWrite, the
  // record it is held for, and its index word (for EndUpdate, which compares
  // with it rather than search); written and read by the holder alone.
  const DataRef* updated = nullptr;
  uint64_t updated_word = 0;
};
static_assert(sizeof(NodeLock) == 64, "one node lock per cache line");

struct HashNode {
  HashNode() : entries(first()) {}
  IndexLock index_lock;  // over entries, count and capacity
  // The node's first entries until it grows. Atomic so that a search may
  // read it before the index lock, to start fetching the entries.
  std::atomic<IndexEntry*> entries GUARDED_BY(index_lock);
  int32_t count GUARDED_BY(index_lock) = 0;
  int32_t capacity GUARDED_BY(index_lock) = kEntryStep;
  IndexEntry* first() { return reinterpret_cast<IndexEntry*>(this + 1); }
  const IndexEntry* first() const { return reinterpret_cast<const IndexEntry*>(this + 1); }
};

class NodeSet {
 public:
  static constexpr size_t kSliceBytes = sizeof(HashNode) + kEntryStep * sizeof(IndexEntry);
  static_assert(sizeof(HashNode) == 32 && kSliceBytes % 64 == 0, "slices of whole lines");

  // Raises std::bad_alloc, having freed what it took, when there is no
  // memory. REQUIRES: count >= 1. `name` (of the table, or null) is read only
  // where the lock checks are built in, which keep its start for their
  // messages. The searches answer only records that `published` shows.
  NodeSet(uint32_t count, char key_type, const char* name, const Publication& published);
  NodeSet(const NodeSet&) = delete;
  NodeSet& operator=(const NodeSet&) = delete;
  // Runs when no other thread uses the nodes any more.
  ~NodeSet();

  uint32_t count() const { return count_; }
  char key_type() const { return key_type_; }
  bool int_keys() const { return key_type_ == 'I'; }  // any other type is text
  const char* name() const { return name_; }

  uint32_t NodeOf(const DataRef& key) const { return NodeOfKey(key, int_keys(), modulo_); }
  NodeLock& Lock(uint32_t at) const { return locks_[at]; }
  uint32_t NodeAt(const NodeLock& lock) const { return static_cast<uint32_t>(&lock - locks_); }
  // The first and past the last lock line, which a record's tag names.
  const NodeLock* locks_begin() const { return locks_; }
  const NodeLock* locks_end() const { return locks_ + count_; }
  // The node lock of `record` when it is one of this set's records, else
  // null: a record keeps its node lock's address, and only this set's
  // records keep one among this set's. One compare, no division: a record
  // of any live table keeps a node lock's exact address.
  NodeLock* LockOfRecord(const DataRef* record) const {
    const uintptr_t node = RecordNode(record);
    return node - reinterpret_cast<uintptr_t>(locks_) < locks_bytes_
               ? reinterpret_cast<NodeLock*>(node)
               : nullptr;
  }

  HashNode& Node(uint32_t at) const {
    return *reinterpret_cast<HashNode*>(slices_ + size_t{at} * kSliceBytes);
  }
  // Node `at`'s index, once its first lines are asked for: until the node
  // grows its entries are there.
  HashNode& PrefetchNode(uint32_t at) const {
    HashNode& node = Node(at);
    TAVEX2::Prefetch(&node);
    TAVEX2::Prefetch(reinterpret_cast<const char*>(&node) + 64);
    return node;
  }
  // The node's entry array as it may be; only a hint to fetch, never read
  // through, so it needs no index lock.
  static const void* EntriesHint(const HashNode& node) NO_THREAD_SAFETY_ANALYSIS {
    return node.entries.load(std::memory_order_relaxed);
  }

  // The searches (search.h). The entry of `key` in `node` if readers may see
  // its record, else one with a null record: read in place without the index
  // lock while the node keeps its first entries and Insert left them alone
  // meanwhile, else under the index lock held for reading.
  inline IndexEntry SearchAny(HashNode& node, const DataRef& key) const;
  // The key word of `record`'s entry in `node` (its own node), found by the
  // record: read in place and kept only when the index lock's count stood
  // still, or under the index lock where the node has grown or Insert kept
  // changing it. False when the node holds no entry for the record.
  inline bool EntryWordOf(HashNode& node, const DataRef* record, uint64_t* word) const;
  bool Published(const DataRef* record) const { return published_.Published(record); }

  // What Insert reads of a node without its index lock: it is the entries'
  // only writer, one at a time under `writer` (the table mutex).
  struct View {
    IndexEntry* entries;
    int32_t count;
    int32_t capacity;
  };
  View OwnView(const HashNode& node, const TAVEX2::CThreadMutex& writer) const REQUIRES(writer);
  // Grows the node's entries by kEntryStep; false, with the node as it was,
  // when there is no memory.
  bool GrowEntries(HashNode& node, const TAVEX2::CThreadMutex& writer) REQUIRES(writer);
  // Puts `entry` at position `pos` of the node's entries, moving those from
  // there up by one; the node has room.
  void PlaceEntry(HashNode& node, int32_t pos, const IndexEntry& entry,
                  const TAVEX2::CThreadMutex& writer) REQUIRES(writer);

 private:
  template <class Order>
  IndexEntry SearchLockedIn(HashNode& node, const typename Order::Probe& probe) const;
  // False when the node has grown (a replaced array is freed, so only the
  // first entries may be read so) or Insert changed it meanwhile.
  template <class Order>
  bool SearchUnlockedIn(const HashNode& node, const typename Order::Probe& probe,
                        IndexEntry* found) const;
  template <class Order>
  IndexEntry SearchAnyIn(HashNode& node, const typename Order::Probe& probe) const;

  // Set at construction.
  NodeLock* locks_ = nullptr;
  void* locks_block_ = nullptr;  // the heap block that locks_ is aligned within
  // Every node's slice: its index and its first kEntryStep entries.
  char* slices_ = nullptr;
  void* slices_block_ = nullptr;  // the heap block that slices_ is aligned within
  uint32_t count_;
  uintptr_t locks_bytes_;  // count_ node locks' bytes, for LockOfRecord
  NodeModulo modulo_;      // x % count_ without a division
  char key_type_;
  char name_[40] = {};     // the start of the table's name, for the lock checks' messages
  const Publication& published_;
};

}  // namespace lumo

#endif  // LUMO_TABLE_NODE_SET_H_
