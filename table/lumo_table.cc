#include "table/lumo_table.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "table/heap.h"
#include "table/key_hash.h"
#include "table/record_block.h"

namespace {

// Written when a hash node's index cannot grow: the GBK (code page 936)
// bytes of "严重警告:内存不足,扩展行情索引数据空间失败!" and a line feed.
constexpr char kIndexGrowthFailed[] =
    "\xD1\xCF\xD6\xD8\xBE\xAF\xB8\xE6:\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3,"
    "\xC0\xA9\xD5\xB9\xD0\xD0\xC7\xE9\xCB\xF7\xD2\xFD\xCA\xFD\xBE\xDD"
    "\xBF\xD5\xBC\xE4\xCA\xA7\xB0\xDC!\n";

void ReportIndexGrowthFailed() {
  std::fwrite(kIndexGrowthFailed, 1, sizeof kIndexGrowthFailed - 1, stdout);
  std::fflush(stdout);
}

// Whether a text key lies inside the value, its NUL and the `length` bytes
// it hashes included, so that the index and the caller's moved key stay
// inside the stored copy.
bool KeyInsideValue(const DataRef& key, const DataRef& value) {
  const auto begin = reinterpret_cast<uintptr_t>(value.data);
  const auto at = reinterpret_cast<uintptr_t>(key.data);
  if (value.data == nullptr || at < begin || at - begin >= value.length) return false;
  if (key.length > value.length - (at - begin)) return false;
  return std::memchr(key.data, '\0', value.length - (at - begin)) != nullptr;
}

// A key a careless host may pass: no key, or no bytes behind it.
bool Unusable(const DataRef* key) { return key == nullptr || key->data == nullptr; }

// Starts fetching a line that the caller will read soon.
void Prefetch(const void* line) {
#if defined(__GNUC__)
  __builtin_prefetch(line);
#else
  (void)line;
#endif
}

// Holds a node's leaf lock for reading for the extent of a scope.
class SCOPED_CAPABILITY ReadLeaf {
 public:
  explicit ReadLeaf(TAVEX2::CReadWriteLock& leaf) ACQUIRE_SHARED(leaf) : leaf_(leaf) {
    leaf_.ReadAcquire();
  }
  ~ReadLeaf() RELEASE() { leaf_.ReadRelease(); }
  ReadLeaf(const ReadLeaf&) = delete;
  ReadLeaf& operator=(const ReadLeaf&) = delete;

 private:
  TAVEX2::CReadWriteLock& leaf_;
};

}  // namespace

void* CLUMOTableImpl::operator new(size_t size) {
  void* block = lumo::HeapAlloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void CLUMOTableImpl::operator delete(void* block) { lumo::HeapFree(block); }

CLUMOTableImpl::CLUMOTableImpl(const char* /*name*/, int32_t hash_node_count, char key_type,
                               int32_t /*extra*/)
    : node_count_(static_cast<uint32_t>(hash_node_count)),
      node_modulo_(node_count_),
      key_type_(key_type) {
  const size_t node_bytes = size_t{node_count_} * sizeof(HashNode) + alignof(HashNode) - 1;
  nodes_block_ = lumo::HeapAlloc(node_bytes);
  if (nodes_block_ == nullptr) throw std::bad_alloc();
  first_entries_ = static_cast<lumo::IndexEntry*>(
      lumo::HeapAlloc(size_t{node_count_} * kEntryStep * sizeof(lumo::IndexEntry)));
  auto* chunk = first_entries_ == nullptr
                    ? nullptr
                    : static_cast<DataRef**>(lumo::HeapAlloc(kRecordListStep * sizeof(DataRef*)));
  if (chunk == nullptr) {
    lumo::HeapFree(first_entries_);
    lumo::HeapFree(nodes_block_);
    throw std::bad_alloc();
  }
  first_directory_[0] = chunk;
  const auto raw = reinterpret_cast<uintptr_t>(nodes_block_);
  nodes_ = reinterpret_cast<HashNode*>((raw + alignof(HashNode) - 1) & ~(alignof(HashNode) - 1));
  for (uint32_t i = 0; i < node_count_; ++i) new (&nodes_[i]) HashNode(FirstEntries(i));
  record_capacity_.store(kRecordListStep, std::memory_order_release);
}

// Runs when no other thread uses the table any more.
CLUMOTableImpl::~CLUMOTableImpl() NO_THREAD_SAFETY_ANALYSIS {
  // Newest first: the newest records, nearest the heap's top, land in the
  // heap's per-size caches, so the freed space does not merge into the top and
  // is not handed back to the system; the next table reuses its pages without
  // page faults.
  for (uint32_t i = record_count_.load(std::memory_order_relaxed); i > 0; --i) {
    lumo::HeapFree(*RecordSlot(i - 1));
  }
  DataRef*** directory = chunks_.load(std::memory_order_relaxed);
  const uint32_t chunks = record_capacity_.load(std::memory_order_relaxed) / kRecordListStep;
  for (uint32_t c = 0; c < chunks; ++c) lumo::HeapFree(directory[c]);
  while (directory_block_ != nullptr) {
    DataRef*** older = reinterpret_cast<DataRef***>(directory_block_[0]);
    lumo::HeapFree(directory_block_);
    directory_block_ = older;
  }
  for (uint32_t i = 0; i < node_count_; ++i) {
    lumo::IndexEntry* entries = nodes_[i].entries.load(std::memory_order_relaxed);
    if (entries != FirstEntries(i)) lumo::HeapFree(entries);
    nodes_[i].~HashNode();
  }
  lumo::HeapFree(first_entries_);
  lumo::HeapFree(nodes_block_);
}

int32_t CLUMOTableImpl::QueryInterface(const char* id, void** out) {
  if (id != nullptr && out != nullptr && std::strcmp(id, LUMO_ID_TABLE_EXT) == 0) *out = &ext_;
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

uint32_t CLUMOTableImpl::NodeOf(const DataRef& key) const {
  return lumo::NodeOfKey(key, int_keys(), node_modulo_);
}

// Insert, which the table mutex makes one at a time, is the only writer of
// a node's entries, so it reads them without the leaf lock.
CLUMOTableImpl::NodeView CLUMOTableImpl::OwnView(const HashNode& node) const
    NO_THREAD_SAFETY_ANALYSIS {
  return NodeView{node.entries.load(std::memory_order_relaxed), node.count, node.capacity};
}

// The node's entry array as it may be; only a hint to fetch, never read
// through, so it needs no leaf lock.
const void* CLUMOTableImpl::EntriesHint(const HashNode& node) NO_THREAD_SAFETY_ANALYSIS {
  return node.entries.load(std::memory_order_relaxed);
}

template <class Order>
LUMO_INLINE_HOT lumo::IndexEntry CLUMOTableImpl::SearchLeaf(HashNode& node,
                                                             const typename Order::Probe& probe) {
  lumo::IndexEntry found{0, nullptr};
  // The entries' line is fetched while the leaf lock is taken.
  Prefetch(EntriesHint(node));
  {
    ReadLeaf hold_leaf(node.leaf);
    const lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
    const int32_t at = lumo::ExactSearch<Order>(entries, node.count, probe);
    if (at >= 0) found = entries[at];
  }
  if (found.record != nullptr && !Published(found.record)) found.record = nullptr;
  return found;
}

CLUMOTableImpl::HashNode& CLUMOTableImpl::FetchNode(uint32_t at) const {
  // Until the node grows its entries are here: the node's line and its
  // entries' first lines are fetched at once.
  const lumo::IndexEntry* first = FirstEntries(at);
  Prefetch(first);
  Prefetch(first + 4);
  return nodes_[at];
}

LUMO_INLINE_HOT lumo::IndexEntry CLUMOTableImpl::Search(HashNode& node, const DataRef& key) {
  return int_keys() ? SearchLeaf<lumo::IntKeyOrder>(node, lumo::IntKey(key))
                    : SearchLeaf<lumo::TextKeyOrder>(node, lumo::MakeTextProbe(key));
}

LUMO_OUT_OF_LINE bool CLUMOTableImpl::SearchFinds(HashNode& node, const DataRef& key) {
  return Search(node, key).record != nullptr;
}

bool CLUMOTableImpl::Published(const DataRef* record) const {
  // Acquire pairs with Insert's release stores: seeing another value than
  // this record means its count was stored before.
  if (in_flight_.load(std::memory_order_acquire) != record) return true;
  return lumo::InsertionIndex(record) < record_count_.load(std::memory_order_acquire);
}

uint64_t CLUMOTableImpl::PresentMark(const DataRef& key, const lumo::IndexEntry& found) const {
  // A text key is marked by its text inside the record, never null.
  return int_keys() ? IntMark(key) : reinterpret_cast<uint64_t>(lumo::EntryKeyText(found));
}

bool CLUMOTableImpl::KnownPresent(const HashNode& node, const DataRef& key) const {
  // Acquire pairs with FindForUpdate's release, so the record text that a
  // text mark points at is visible here.
  const uint64_t mark = node.updated.load(std::memory_order_acquire);
  if (mark == 0) return false;
  if (int_keys()) return mark == IntMark(key);
  return std::strcmp(reinterpret_cast<const char*>(mark), key.data) == 0;
}

DataRef* CLUMOTableImpl::Find(DataRef* key) {
  if (Unusable(key)) return nullptr;
  return Search(FetchNode(NodeOf(*key)), *key).record;
}

int32_t CLUMOTableImpl::Insert(DataRef* key, DataRef* value) {
  if (Unusable(key) || value == nullptr || (value->data == nullptr && value->length != 0)) {
    return LUMO_INSERT_BAD_KEY;
  }
  // The node's line and its first entries' lines are on their way while the
  // table mutex is taken.
  HashNode& node = FetchNode(NodeOf(*key));
  Prefetch(&node);
  if (int_keys()) {
    const uint32_t probe = lumo::IntKey(*key);
    TAVEX2::CAutoMutex hold_table(&mutex_);
    return InsertLocked<lumo::IntKeyOrder>(node, key, *value, probe);
  }
  const lumo::TextProbe probe = lumo::MakeTextProbe(*key);
  TAVEX2::CAutoMutex hold_table(&mutex_);
  return InsertLocked<lumo::TextKeyOrder>(node, key, *value, probe);
}

// Makes sure of every resource before changing anything, so that a failure
// leaves the table, its counts and the caller's key as they were.
template <class Order>
int32_t CLUMOTableImpl::InsertLocked(HashNode& node, DataRef* key, const DataRef& value,
                                     const typename Order::Probe& probe) {
  const NodeView own = OwnView(node);
  const int32_t pos = lumo::LowerBound<Order>(own.entries, own.count, probe);
  if (pos < own.count && Order::Compare(own.entries[pos], probe) == 0) {
    return LUMO_INSERT_DUPLICATE;
  }
  const bool text = !int_keys();
  if (text && !KeyInsideValue(*key, value)) return LUMO_INSERT_BAD_KEY;

  if (own.count >= own.capacity && !GrowEntries(node)) return LUMO_INSERT_NO_MEMORY;
  void* block = lumo::HeapAlloc(lumo::RecordBlockSize(text, value.length));
  if (block == nullptr) return LUMO_INSERT_NO_MEMORY;
  // The record list grows last: its capacity is listed, so it may change
  // only when the insert goes through.
  const uint32_t count = record_count_.load(std::memory_order_relaxed);
  const bool grow_list = count >= record_capacity_.load(std::memory_order_relaxed);
  if (grow_list && !ReserveRecordSlot()) {
    lumo::HeapFree(block);
    return LUMO_INSERT_NO_MEMORY;
  }
  const auto key_offset = text ? static_cast<uint32_t>(key->data - value.data) : 0u;
  const auto node_at = static_cast<uint32_t>(&node - nodes_);
  DataRef* record = lumo::PlaceRecord(block, text, value, count, node_at, key_offset);
  if (text) key->data = record->data + key_offset;

  // From here on nothing fails. The entry shows the record to the searches,
  // which wait for the count while it is in flight (see Thread safety).
  // Release, so that a search that sees this record in flight (not the
  // one before it) also sees the count that the previous insert stored.
  in_flight_.store(record, std::memory_order_release);
  if (grow_list) CommitReservation();
  *RecordSlot(count) = record;
  node.leaf.WriteAcquire();
  lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);  // perhaps grown
  std::memmove(entries + pos + 1, entries + pos,
               size_t(node.count - pos) * sizeof(lumo::IndexEntry));
  entries[pos] = lumo::IndexEntry{Order::Word(probe, key_offset), record};
  ++node.count;
  node.leaf.WriteRelease();
  if (grow_list) {
    record_capacity_.store(record_capacity_.load(std::memory_order_relaxed) + kRecordListStep,
                           std::memory_order_release);
  }
  record_count_.store(count + 1, std::memory_order_release);
  in_flight_.store(nullptr, std::memory_order_release);
  return pos;
}

bool CLUMOTableImpl::GrowEntries(HashNode& node) {
  const NodeView own = OwnView(node);
  const int32_t capacity = own.capacity + kEntryStep;
  const size_t bytes = size_t(capacity) * sizeof(lumo::IndexEntry);
  // The first entries are a slice of a shared block: they are copied out of
  // it, not reallocated.
  const bool first = own.entries == FirstEntries(static_cast<uint32_t>(&node - nodes_));
  lumo::IndexEntry* grown = nullptr;
  if (first) {
    grown = static_cast<lumo::IndexEntry*>(lumo::HeapAlloc(bytes));
    if (grown != nullptr) {
      std::memcpy(grown, own.entries, size_t(own.count) * sizeof(lumo::IndexEntry));
    }
  }
  node.leaf.WriteAcquire();
  if (!first) grown = static_cast<lumo::IndexEntry*>(lumo::HeapRealloc(own.entries, bytes));
  if (grown != nullptr) {
    node.entries.store(grown, std::memory_order_relaxed);
    node.capacity = capacity;
  }
  node.leaf.WriteRelease();
  if (grown == nullptr) ReportIndexGrowthFailed();
  return grown != nullptr;
}

DataRef** CLUMOTableImpl::RecordSlot(uint32_t index) const {
  return &chunks_.load(std::memory_order_acquire)[index / kRecordListStep][index % kRecordListStep];
}

bool CLUMOTableImpl::ReserveRecordSlot() {
  spare_chunk_ = static_cast<DataRef**>(lumo::HeapAlloc(kRecordListStep * sizeof(DataRef*)));
  if (spare_chunk_ == nullptr) return false;
  const uint32_t chunks = record_capacity_.load(std::memory_order_relaxed) / kRecordListStep;
  if (chunks == directory_capacity_) {
    // Slot 0 links the older block; the chunk pointers follow.
    spare_directory_ = static_cast<DataRef***>(
        lumo::HeapAlloc((size_t{directory_capacity_} * 2 + 1) * sizeof(DataRef**)));
    if (spare_directory_ == nullptr) {
      DiscardReservation();
      return false;
    }
  }
  return true;
}

void CLUMOTableImpl::DiscardReservation() {
  lumo::HeapFree(spare_chunk_);
  spare_chunk_ = nullptr;
}

void CLUMOTableImpl::CommitReservation() {
  DataRef*** directory = chunks_.load(std::memory_order_relaxed);
  const uint32_t chunks = record_capacity_.load(std::memory_order_relaxed) / kRecordListStep;
  if (spare_directory_ != nullptr) {
    // Readers may still read the old directory: it stays until the table goes.
    spare_directory_[0] = reinterpret_cast<DataRef**>(directory_block_);
    directory_block_ = spare_directory_;
    DataRef*** grown = spare_directory_ + 1;
    std::memcpy(grown, directory, size_t{chunks} * sizeof(DataRef**));
    grown[chunks] = spare_chunk_;
    directory_capacity_ *= 2;
    chunks_.store(grown, std::memory_order_release);
  } else {
    directory[chunks] = spare_chunk_;
  }
  spare_chunk_ = nullptr;
  spare_directory_ = nullptr;
}

uint32_t CLUMOTableImpl::GetCount() { return record_count_.load(std::memory_order_acquire); }

DataRef* CLUMOTableImpl::GetAt(uint32_t index) {
  if (index >= record_count_.load(std::memory_order_acquire)) return nullptr;
  return *RecordSlot(index);
}

// The node lock stays held from a FindForUpdate that found its key to the
// EndUpdate of the same key, across calls: the analysis cannot follow it.
DataRef* CLUMOTableImpl::FindForUpdate(DataRef* key) NO_THREAD_SAFETY_ANALYSIS {
  if (Unusable(key)) return nullptr;
  HashNode& node = FetchNode(NodeOf(*key));
  node.lock.WriteAcquire();
  const lumo::IndexEntry found = Search(node, *key);
  if (found.record == nullptr) {
    node.lock.WriteRelease();
    return nullptr;
  }
  node.updated.store(PresentMark(*key, found), std::memory_order_release);
  return found.record;
}

int32_t CLUMOTableImpl::EndUpdate(DataRef* key) NO_THREAD_SAFETY_ANALYSIS {
  if (Unusable(key)) return 0;
  HashNode& node = nodes_[NodeOf(*key)];
  if (KnownPresent(node, *key) || SearchFinds(node, *key)) {
    node.lock.WriteRelease();
  }
  return 0;
}

int32_t CLUMOTableImpl::ReadLock(DataRef* key) NO_THREAD_SAFETY_ANALYSIS {
  if (Unusable(key)) return kNoKey;
  return nodes_[NodeOf(*key)].lock.ReadAcquire();
}

int32_t CLUMOTableImpl::ReadUnlock(DataRef* key) NO_THREAD_SAFETY_ANALYSIS {
  if (Unusable(key)) return kNoKey;
  return nodes_[NodeOf(*key)].lock.ReadRelease();
}

// The extension (ilumo_table_ext.h): its calls live here, beside the searches
// they inline.

int32_t CLUMOTableExtImpl::QueryInterface(const char* id, void** out) {
  return table_->QueryInterface(id, out);
}

int32_t CLUMOTableExtImpl::AddRef() { return 1; }

int32_t CLUMOTableExtImpl::Release() { return 1; }

char CLUMOTableExtImpl::KeyType() { return table_->key_type_; }

uint32_t CLUMOTableExtImpl::NodeOf(const DataRef* key) {
  return Unusable(key) ? 0xFFFFFFFFu : table_->NodeOf(*key);
}

// The node lock stays held from the acquire to the release, across calls:
// the analysis cannot follow it.
const DataRef* CLUMOTableExtImpl::AcquireRead(const DataRef* key) NO_THREAD_SAFETY_ANALYSIS {
  if (Unusable(key)) return nullptr;
  CLUMOTableImpl::HashNode& node = table_->FetchNode(table_->NodeOf(*key));
  node.lock.ReadAcquire();
  const DataRef* record = table_->Search(node, *key).record;
  if (record == nullptr) node.lock.ReadRelease();
  return record;
}

int32_t CLUMOTableExtImpl::ReleaseRead(const DataRef* record) NO_THREAD_SAFETY_ANALYSIS {
  if (record == nullptr) return -1;
  return table_->nodes_[lumo::RecordNode(record)].lock.ReadRelease();
}

DataRef* CLUMOTableExtImpl::AcquireWrite(const DataRef* key) {
  // FindForUpdate takes a mutable key only to match the interface.
  return table_->FindForUpdate(const_cast<DataRef*>(key));
}

int32_t CLUMOTableExtImpl::ReleaseWrite(const DataRef* record) NO_THREAD_SAFETY_ANALYSIS {
  if (record == nullptr) return -1;
  return table_->nodes_[lumo::RecordNode(record)].lock.WriteRelease();
}

// The batched calls keep a window of keys in flight: a key is hashed and its
// node's line and first entries are asked for kNodeAhead keys before it is
// searched, a grown node's entries kEntriesAhead keys before, so each search
// finds its lines arriving and the misses of different keys overlap. The
// window is small enough that its lines stay in the cache until used.
namespace {
constexpr uint32_t kNodeAhead = 8;
constexpr uint32_t kEntriesAhead = 4;
constexpr uint32_t kWindow = 16;  // a power of two above kNodeAhead
constexpr uint32_t kNoNode = 0xFFFFFFFFu;
static_assert((kWindow & (kWindow - 1)) == 0 && kWindow > kNodeAhead, "window ring");

// Starts fetching a line that the caller will soon write (a lock word).
void PrefetchForWrite(const void* line) {
#if defined(__GNUC__)
  __builtin_prefetch(line, 1);
#else
  (void)line;
#endif
}
}  // namespace

template <class Found>
LUMO_INLINE_HOT void CLUMOTableExtImpl::Overlapped(const DataRef* keys, uint32_t count,
                                                   Found&& found) {
  CLUMOTableImpl& table = *table_;
  uint32_t node_of[kWindow];
  const auto start = [&](uint32_t j) {
    const DataRef& key = keys[j];
    uint32_t at = kNoNode;
    if (key.data != nullptr) {
      at = table.NodeOf(key);
      PrefetchForWrite(&table.FetchNode(at));  // its leaf lock is taken first
    }
    node_of[j % kWindow] = at;
  };
  const auto follow = [&](uint32_t j) {
    const uint32_t at = node_of[j % kWindow];
    if (at == kNoNode) return;
    const auto* entries = static_cast<const lumo::IndexEntry*>(
        CLUMOTableImpl::EntriesHint(table.nodes_[at]));
    if (entries != table.FirstEntries(at)) {
      Prefetch(entries);
      Prefetch(entries + 4);
    }
  };
  const uint32_t lead = count < kNodeAhead ? count : kNodeAhead;
  for (uint32_t j = 0; j < lead; ++j) start(j);
  for (uint32_t j = 0; j < lead && j < kEntriesAhead; ++j) follow(j);
  for (uint32_t i = 0; i < count; ++i) {
    if (i + kNodeAhead < count) start(i + kNodeAhead);
    if (i + kEntriesAhead < count) follow(i + kEntriesAhead);
    const uint32_t at = node_of[i % kWindow];
    const DataRef* record =
        at == kNoNode ? nullptr : table.Search(table.nodes_[at], keys[i]).record;
    found(i, record, at);
  }
}

uint32_t CLUMOTableExtImpl::FindMany(const DataRef* keys, uint32_t count, DataRef** records) {
  if (keys == nullptr || records == nullptr) return 0;
  uint32_t found = 0;
  Overlapped(keys, count, [&](uint32_t i, const DataRef* record, uint32_t /*node*/) {
    records[i] = const_cast<DataRef*>(record);
    found += record != nullptr;
  });
  return found;
}

// A found record is asked for when its key is searched and read kRecordAhead
// keys later, under its node's read side taken only then, so no lock is held
// while the next keys are searched.
uint32_t CLUMOTableExtImpl::ReadMany(const DataRef* keys, uint32_t count, LumoReadFn fn,
                                     void* context) NO_THREAD_SAFETY_ANALYSIS {
  if (keys == nullptr || fn == nullptr) return 0;
  constexpr uint32_t kRecordAhead = 2;
  struct Pending {
    const DataRef* record;
    uint32_t node;
  };
  Pending pending[kRecordAhead];
  uint32_t found = 0;
  const auto deliver = [&](uint32_t i) {
    const Pending& p = pending[i % kRecordAhead];
    if (p.record == nullptr) {
      fn(context, i, nullptr);
      return;
    }
    TAVEX2::CReadWriteLock& lock = table_->nodes_[p.node].lock;
    lock.ReadAcquire();
    fn(context, i, p.record);
    lock.ReadRelease();
    ++found;
  };
  Overlapped(keys, count, [&](uint32_t i, const DataRef* record, uint32_t node) {
    if (record != nullptr) {
      Prefetch(record);
      Prefetch(reinterpret_cast<const char*>(record) + 64);
    }
    if (i >= kRecordAhead) deliver(i - kRecordAhead);
    pending[i % kRecordAhead] = Pending{record, node};
  });
  for (uint32_t i = count > kRecordAhead ? count - kRecordAhead : 0; i < count; ++i) deliver(i);
  return found;
}
