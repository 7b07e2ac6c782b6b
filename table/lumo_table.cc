// The table's lifecycle, Find, Insert (with the growth of a node's
// entries) and the record list's calls.
#include "table/lumo_table.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "table/index_lock.h"
#include "table/key_hash.h"
#include "table/node_reads.h"
#include "table/record_block.h"
#include "table/search.h"
#include "util/heap.h"

namespace {

constexpr size_t kLine = 64;
void* AlignToLine(void* block) {
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + kLine - 1) & ~(kLine - 1));
}

// Written when a hash node's index cannot grow: the GBK (code page 936)
// bytes of "严重警告:内存不足,扩展行情索引数据空间失败!" and a line feed.
constexpr char kIndexGrowthFailed[] =
    "\xD1\xCF\xD6\xD8\xBE\xAF\xB8\xE6:\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3,"
    "\xC0\xA9\xD5\xB9\xD0\xD0\xC7\xE9\xCB\xF7\xD2\xFD\xCA\xFD\xBE\xDD"
    "\xBF\xD5\xBC\xE4\xCA\xA7\xB0\xDC!\n";

// The identifiers of the extension's sets of calls, oldest first, each with
// the interface it names; the one extension object implements the newest
// and so answers for all (ilumo_table_ext.h, Versions). A later set adds its
// line here, and its slots to tests/host_double/foreign_abi.h.
struct ExtensionSet {
  const char* id;
  void* (*as)(CLUMOTableExtImpl* ext);
};
template <class Interface>
void* As(CLUMOTableExtImpl* ext) {
  return static_cast<Interface*>(ext);
}
constexpr ExtensionSet kExtensionSets[] = {
    {LUMO_ID_TABLE_EXT, &As<ILUMOTableExt>},
    {LUMO_ID_TABLE_EXT2, &As<ILUMOTableExt2>},
};

void ReportIndexGrowthFailed() {
  std::fwrite(kIndexGrowthFailed, 1, sizeof kIndexGrowthFailed - 1, stdout);
  std::fflush(stdout);
}

// The NUL of a text key that lies inside the value, its NUL and the
// `length` bytes it hashes included, so that the caller's moved key stays
// inside the stored copy; null when it does not.
const char* KeyEndInsideValue(const DataRef& key, const DataRef& value) {
  const auto begin = reinterpret_cast<uintptr_t>(value.data);
  const auto at = reinterpret_cast<uintptr_t>(key.data);
  if (value.data == nullptr || at < begin || at - begin >= value.length) return nullptr;
  if (key.length > value.length - (at - begin)) return nullptr;
  return static_cast<const char*>(std::memchr(key.data, '\0', value.length - (at - begin)));
}

// An entry that a reader without the index lock may be loading meanwhile.
void StoreEntry(lumo::IndexEntry* at, const lumo::IndexEntry& entry) {
  __atomic_store_n(&at->key, entry.key, __ATOMIC_RELAXED);
  __atomic_store_n(&at->record, entry.record, __ATOMIC_RELAXED);
}

}  // namespace

void* CLUMOTableImpl::operator new(size_t size) {
  void* block = lumo::HeapAlloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void CLUMOTableImpl::operator delete(void* block) { lumo::HeapFree(block); }

CLUMOTableImpl::CLUMOTableImpl([[maybe_unused]] const char* name, int32_t hash_node_count,
                               char key_type, int32_t /*extra*/)
    : node_count_(static_cast<uint32_t>(hash_node_count)),
      locks_bytes_(uintptr_t{node_count_} * sizeof(NodeLock)),
      node_modulo_(node_count_),
      key_type_(key_type) {
  locks_block_ = lumo::HeapAlloc(size_t{node_count_} * sizeof(NodeLock) + kLine - 1);
  if (locks_block_ == nullptr) throw std::bad_alloc();
  slices_block_ = lumo::HeapAlloc(size_t{node_count_} * kSliceBytes + kLine - 1);
  locks_ = static_cast<NodeLock*>(AlignToLine(locks_block_));
  // A record's tag keeps its node lock's address in 48 bits (record_block.h):
  // 2^54 bytes, above any address a heap hands out today.
  if (slices_block_ == nullptr ||
      !lumo::TagKeeps(reinterpret_cast<uintptr_t>(locks_) + locks_bytes_) || !records_.Start() ||
      !watch_.Start(node_count_)) {
    lumo::HeapFree(slices_block_);
    lumo::HeapFree(locks_block_);
    throw std::bad_alloc();
  }
  slices_ = static_cast<char*>(AlignToLine(slices_block_));
  for (uint32_t i = 0; i < node_count_; ++i) {
    new (&locks_[i]) NodeLock();
    new (&Node(i)) HashNode();
  }
#if LUMO_LOCK_CHECKS
  if (name != nullptr) std::snprintf(name_, sizeof name_, "%s", name);
#endif
}

// Runs when no other thread uses the table any more. The calling thread's
// record forgets whatever of the table it still holds (a caller's fault), so
// that no later lock at these addresses reads as its own.
CLUMOTableImpl::~CLUMOTableImpl() NO_THREAD_SAFETY_ANALYSIS {
  uint64_t writes = 0;
  for (uint32_t i = 0; i < node_count_; ++i) {
    if (!locks_[i].lock.HeldByMe()) continue;
    ++writes;
#if LUMO_LOCK_CHECKS
    lumo::ForgetHeldWrite(&locks_[i]);
#endif
  }
  TAVEX2::ReadSides::Forget(locks_, locks_ + node_count_, writes, lumo::kReadSidesHeap);
  for (uint32_t i = 0; i < node_count_; ++i) {
    HashNode& node = Node(i);
    lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
    if (entries != node.first()) lumo::HeapFree(entries);
    node.~HashNode();
    locks_[i].~NodeLock();
  }
  lumo::HeapFree(slices_block_);
  lumo::HeapFree(locks_block_);
}

int32_t CLUMOTableImpl::QueryInterface(const char* id, void** out) {
  if (id == nullptr || out == nullptr) return 1;
  for (const ExtensionSet& set : kExtensionSets) {
    if (std::strcmp(id, set.id) == 0) {
      *out = set.as(&ext_);
      break;
    }
  }
  return 1;
}

int32_t CLUMOTableImpl::AddRef() { return 1; }

int32_t CLUMOTableImpl::Release() {
  Free();
  return 1;
}

void CLUMOTableImpl::Free() {
  if (gone_hook_ != nullptr) gone_hook_(this);
  delete this;
}

// Insert, which the table mutex makes one at a time, is the only writer of
// a node's entries, so it reads them without the index lock.
CLUMOTableImpl::NodeView CLUMOTableImpl::OwnView(const HashNode& node) const
    NO_THREAD_SAFETY_ANALYSIS {
  return NodeView{node.entries.load(std::memory_order_relaxed), node.count, node.capacity};
}

DataRef* CLUMOTableImpl::Find(DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  return SearchAny(PrefetchNode(NodeOf(*key)), *key).record;
}

int32_t CLUMOTableImpl::Insert(DataRef* key, DataRef* value) {
  if (lumo::Unusable(key) || value == nullptr || (value->data == nullptr && value->length != 0)) {
    return LUMO_INSERT_BAD_KEY;
  }
  // The node's first lines are on their way while the table mutex is taken.
  const uint32_t at = NodeOf(*key);
  PrefetchNode(at);
  bool index_full = false;
  int32_t answer;
  if (int_keys()) {
    const uint32_t probe = lumo::IntKey(*key);
    TAVEX2::CAutoMutex hold_table(&mutex_);
    answer = InsertLocked<lumo::IntKeyOrder>(at, key, *value, probe, index_full);
  } else {
    const lumo::TextProbe probe = lumo::MakeTextProbe(*key);
    TAVEX2::CAutoMutex hold_table(&mutex_);
    answer = InsertLocked<lumo::TextKeyOrder>(at, key, *value, probe, index_full);
  }
  // Written with no lock of the table held: other threads' inserts do not
  // wait for standard output.
  if (index_full) ReportIndexGrowthFailed();
  return answer;
}

// Makes sure of every resource before changing anything, so that a failure
// leaves the table, its counts and the caller's key as they were.
template <class Order>
int32_t CLUMOTableImpl::InsertLocked(uint32_t at, DataRef* key, const DataRef& value,
                                     const typename Order::Probe& probe, bool& index_full) {
  HashNode& node = Node(at);
  const NodeView own = OwnView(node);
  const int32_t pos = lumo::LowerBound<Order>(own.entries, own.count, probe);
  if (pos < own.count && Order::Compare(own.entries[pos], probe) == 0) {
    return LUMO_INSERT_DUPLICATE;
  }
  const bool text = !int_keys();
  size_t tail_bytes = 0;
  if (text) {
    const char* end = KeyEndInsideValue(*key, value);
    if (end == nullptr) return LUMO_INSERT_BAD_KEY;
    tail_bytes = lumo::KeyTailBytes(static_cast<size_t>(end - key->data));
  }

  // What is made ready here and not used by a failed insert (a grown entry
  // array, a new record block) is kept for the next one.
  if (own.count >= own.capacity && !GrowEntries(node)) {
    index_full = true;
    return LUMO_INSERT_NO_MEMORY;
  }
  const size_t span = lumo::RecordSpan(tail_bytes, value.length);
  char* own_block = nullptr;
  char* room = carver_.Room(span, &own_block);
  if (room == nullptr) return LUMO_INSERT_NO_MEMORY;
  // The record list grows last: its capacity is listed, so it may change
  // only when the insert goes through.
  const uint32_t count = record_count_.load(std::memory_order_relaxed);
  const bool grow_list = count >= records_.capacity();
  if (grow_list && !records_.Reserve(mutex_)) {
    lumo::HeapFree(own_block);
    return LUMO_INSERT_NO_MEMORY;
  }
  DataRef* record = lumo::PlaceRecord(room, value, count, &locks_[at], key->data + lumo::kTextPrefixBytes,
                                      tail_bytes, text ? 0 : lumo::IntKey(*key));
  carver_.Take(span, own_block);
  if (text) key->data = record->data + (key->data - value.data);

  // From here on nothing fails. The entry shows the record to the searches,
  // which wait for the count while it is in flight (see Thread safety).
  // Release, so that a search that sees this record in flight (not the
  // one before it) also sees the count that the previous insert stored.
  in_flight_.store(record, std::memory_order_release);
  if (grow_list) records_.Commit(mutex_);
  *records_.Slot(count) = record;
  {
    lumo::ChangeIndex change_index(node.index_lock);
    lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);  // perhaps grown
    const lumo::IndexEntry entry{Order::Word(probe, lumo::KeyTailDistance(tail_bytes)), record};
    if (entries == node.first()) {
      // CopyOut may be reading these without the index lock.
      for (int32_t i = node.count; i > pos; --i) StoreEntry(entries + i, entries[i - 1]);
      StoreEntry(entries + pos, entry);
    } else {
      std::memmove(entries + pos + 1, entries + pos,
                   size_t(node.count - pos) * sizeof(lumo::IndexEntry));
      entries[pos] = entry;
    }
    // Atomic too: a search without the index lock may still read it after
    // the node grew.
    __atomic_store_n(&node.count, node.count + 1, __ATOMIC_RELAXED);
  }
  record_count_.store(count + 1, std::memory_order_release);
  in_flight_.store(nullptr, std::memory_order_release);
  watch_.Changed(locks_[at].changes, nullptr);  // waiters of the node's absent keys, or of the table
  return pos;
}

// The entries are copied while the searches go on (Insert is their only
// writer), the grown array swapped in under the index lock, and the old one
// freed after it: no heap call under an index lock, and no search reads an
// array after it is freed.
bool CLUMOTableImpl::GrowEntries(HashNode& node) {
  const NodeView own = OwnView(node);
  const int32_t capacity = own.capacity + kEntryStep;
  auto* grown = static_cast<lumo::IndexEntry*>(
      lumo::HeapAlloc(size_t(capacity) * sizeof(lumo::IndexEntry)));
  if (grown == nullptr) return false;
  std::memcpy(grown, own.entries, size_t(own.count) * sizeof(lumo::IndexEntry));
  {
    lumo::ChangeIndex change_index(node.index_lock);
    node.entries.store(grown, std::memory_order_relaxed);
    node.capacity = capacity;
  }
  // The first entries are in the node's slice of a block shared by every node.
  if (own.entries != node.first()) lumo::HeapFree(own.entries);
  return true;
}

uint32_t CLUMOTableImpl::GetCount() { return record_count_.load(std::memory_order_acquire); }

DataRef* CLUMOTableImpl::GetAt(uint32_t index) {
  if (index >= record_count_.load(std::memory_order_acquire)) return nullptr;
  return *records_.Slot(index);
}

