// A node set's blocks, and the changes Insert makes to a node's entries.
#include "table/node_set.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "util/heap.h"

namespace lumo {

namespace {

// An entry that a reader without the index lock may be loading meanwhile.
void StoreEntry(IndexEntry* at, const IndexEntry& entry) {
  TAVEX2::AtomicStore(at->key, entry.key, std::memory_order_relaxed);
  TAVEX2::AtomicStore(at->record, entry.record, std::memory_order_relaxed);
}

// The lock blocks of tables freed while a thread still held one of their
// locks: never given back, so that no later table's locks lie where such a
// thread's record of its read sides still points (a stray release there
// would take another thread's read side).
struct SetAside {
  void* block;
  SetAside* next;
};
constinit std::atomic<SetAside*> g_set_aside{nullptr};

void SetAsideBlock(void* block) {
  auto* kept = static_cast<SetAside*>(HeapAlloc(sizeof(SetAside)));
  if (kept == nullptr) return;  // kept all the same, with nothing pointing to it
  kept->block = block;
  kept->next = g_set_aside.load(std::memory_order_relaxed);
  while (!g_set_aside.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
}

}  // namespace

NodeSet::NodeSet(uint32_t count, char key_type, [[maybe_unused]] const char* name,
                 const Publication& published)
    : count_(count),
      locks_bytes_(uintptr_t{count} * sizeof(NodeLock)),
      modulo_(count),
      key_type_(key_type),
      published_(published) {
  locks_block_ = HeapAlloc(size_t{count_} * sizeof(NodeLock) + kLine - 1);
  if (locks_block_ == nullptr) throw std::bad_alloc();
  slices_block_ = HeapAlloc(size_t{count_} * kSliceBytes + kLine - 1);
  locks_ = static_cast<NodeLock*>(AlignToLine(locks_block_));
  // A record's tag keeps its node lock's address in 48 bits (record_block.h):
  // 2^54 bytes, above any address a heap hands out today.
  if (slices_block_ == nullptr || !TagKeeps(reinterpret_cast<uintptr_t>(locks_) + locks_bytes_)) {
    HeapFree(slices_block_);
    HeapFree(locks_block_);
    throw std::bad_alloc();
  }
  slices_ = static_cast<char*>(AlignToLine(slices_block_));
  for (uint32_t i = 0; i < count_; ++i) {
    new (&locks_[i]) NodeLock();
    new (&Node(i)) HashNode();
  }
#if LUMO_LOCK_CHECKS
  if (name != nullptr) std::snprintf(name_, sizeof name_, "%s", name);
#endif
}

NodeSet::~NodeSet() NO_THREAD_SAFETY_ANALYSIS {
  bool held = false;
  for (uint32_t i = 0; i < count_; ++i) {
    HashNode& node = Node(i);
    IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
    if (entries != node.first()) HeapFree(entries);
    node.~HashNode();
    held = held || locks_[i].lock.Taken();
    locks_[i].~NodeLock();
  }
  HeapFree(slices_block_);
  if (held) {
    SetAsideBlock(locks_block_);
  } else {
    HeapFree(locks_block_);
  }
}

NodeSet::View NodeSet::OwnView(const HashNode& node, const TAVEX2::CThreadMutex& /*writer*/) const
    NO_THREAD_SAFETY_ANALYSIS {
  return View{node.entries.load(std::memory_order_relaxed), node.count, node.capacity};
}

// The entries are copied while the searches go on (Insert is their only
// writer), the grown array swapped in under the index lock, and the old one
// freed after it: no heap call under an index lock, and no search reads an
// array after it is freed.
bool NodeSet::GrowEntries(HashNode& node, const TAVEX2::CThreadMutex& writer) {
  const View own = OwnView(node, writer);
  const int32_t capacity = own.capacity + kEntryStep;
  auto* grown =
      static_cast<IndexEntry*>(HeapAlloc(size_t(capacity) * sizeof(IndexEntry)));
  if (grown == nullptr) return false;
  std::memcpy(grown, own.entries, size_t(own.count) * sizeof(IndexEntry));
  {
    ChangeIndex change_index(node.index_lock);
    node.entries.store(grown, std::memory_order_relaxed);
    node.capacity = capacity;
  }
  // The first entries are in the node's slice of a block shared by every node.
  if (own.entries != node.first()) HeapFree(own.entries);
  return true;
}

void NodeSet::PlaceEntry(HashNode& node, int32_t pos, const IndexEntry& entry,
                         const TAVEX2::CThreadMutex& /*writer*/) {
  ChangeIndex change_index(node.index_lock);
  IndexEntry* entries = node.entries.load(std::memory_order_relaxed);  // perhaps grown
  if (entries == node.first()) {
    // The searches without the index lock may be reading these meanwhile.
    for (int32_t i = node.count; i > pos; --i) StoreEntry(entries + i, entries[i - 1]);
    StoreEntry(entries + pos, entry);
  } else {
    std::memmove(entries + pos + 1, entries + pos, size_t(node.count - pos) * sizeof(IndexEntry));
    entries[pos] = entry;
  }
  // Atomic too: a search without the index lock may still read it after the
  // node grew.
  TAVEX2::AtomicStore(node.count, node.count + 1, std::memory_order_relaxed);
}

}  // namespace lumo
