#include "table/lumo_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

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

#if defined(__SANITIZE_THREAD__)
#define LUMO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMO_TSAN 1
#endif
#endif

#if defined(LUMO_TSAN)
// Loads of what a writer may be changing meanwhile, kept only when a change
// count shows no writer was at work. The sanitizer cannot see that check, so
// it does not watch them (plain reads are not instrumented here).
#define LUMO_RACY_READS __attribute__((no_sanitize("thread")))
// Out of line: inlined into a watched function, a load would be watched.
template <class T>
LUMO_OUT_OF_LINE LUMO_RACY_READS T RacyLoad(const T* at) {
  return *static_cast<const volatile T*>(at);
}
#else
#define LUMO_RACY_READS
template <class T>
LUMO_INLINE_HOT T RacyLoad(const T* at) {
  return __atomic_load_n(at, __ATOMIC_RELAXED);
}
#endif

// An entry that a reader without the leaf lock may be loading meanwhile.
void StoreEntry(lumo::IndexEntry* at, const lumo::IndexEntry& entry) {
  __atomic_store_n(&at->key, entry.key, __ATOMIC_RELAXED);
  __atomic_store_n(&at->record, entry.record, __ATOMIC_RELAXED);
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

CLUMOTableImpl::CLUMOTableImpl([[maybe_unused]] const char* name, int32_t hash_node_count,
                               char key_type, int32_t /*extra*/)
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
#if LUMO_LOCK_CHECKS
  if (name != nullptr) std::snprintf(name_, sizeof name_, "%s", name);
#endif
}

// Runs when no other thread uses the table any more.
CLUMOTableImpl::~CLUMOTableImpl() NO_THREAD_SAFETY_ANALYSIS {
  // The record-list chunks go last, newest first: the newest, nearest the
  // heap's top, land in the heap's per-size caches and stay allocated as far
  // as the heap can tell, so the freed record blocks below them do not merge
  // into the top and are not handed back to the system; the next table
  // reuses their pages without page faults.
  while (record_blocks_ != nullptr) {
    char* older = *reinterpret_cast<char**>(record_blocks_);
    lumo::HeapFree(record_blocks_);
    record_blocks_ = older;
  }
  for (uint32_t i = 0; i < node_count_; ++i) {
    lumo::IndexEntry* entries = nodes_[i].entries.load(std::memory_order_relaxed);
    if (entries != FirstEntries(i)) lumo::HeapFree(entries);
    nodes_[i].~HashNode();
  }
  DataRef*** directory = chunks_.load(std::memory_order_relaxed);
  for (uint32_t c = record_capacity_.load(std::memory_order_relaxed) / kRecordListStep; c > 0;
       --c) {
    lumo::HeapFree(directory[c - 1]);
  }
  while (directory_block_ != nullptr) {
    DataRef*** older = reinterpret_cast<DataRef***>(directory_block_[0]);
    lumo::HeapFree(directory_block_);
    directory_block_ = older;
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

template <class Order>
LUMO_INLINE_HOT bool CLUMOTableImpl::SearchUnlockedIn(const HashNode& node,
                                                      const typename Order::Probe& probe,
                                                      lumo::IndexEntry* found) const
    NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t changes = node.leaf.ChangeCount();
  const lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
  if ((changes & 1) != 0 || entries != FirstEntries(static_cast<uint32_t>(&node - nodes_))) {
    return false;
  }
  const int32_t count = __atomic_load_n(&node.count, __ATOMIC_RELAXED);
  if (count < 0 || count > kEntryStep) return false;  // read while it grew
  if constexpr (std::is_same_v<Order, lumo::IntKeyOrder>) {
    // An integer key is compared in place, the ascending keys one by one
    // (fewer instructions than a binary search over a node's few entries).
    int32_t i = 0;
    uint32_t key = 0;
    for (; i < count; ++i) {
      key = static_cast<uint32_t>(RacyLoad(&entries[i].key));
      if (key >= probe) break;
    }
    const uint64_t word = key;
    DataRef* record = i < count && key == probe ? RacyLoad(&entries[i].record) : nullptr;
    if (!node.leaf.Unchanged(changes)) return false;
    *found = record != nullptr && Published(record) ? lumo::IndexEntry{word, record}
                                                    : lumo::IndexEntry{0, nullptr};
    return true;
  } else {
    // A text key's prefix is compared in place; the entries whose prefix ties
    // are copied, and their key copies read once the count shows the copy
    // whole (an entry read while it moved may name another record).
    const uint64_t prefix = probe.prefix;
    const auto prefix_of = [](uint64_t word) { return word & ~lumo::kFarKey; };
    int32_t i = 0;
    uint64_t word = 0;
    for (; i < count; ++i) {
      word = RacyLoad(&entries[i].key);
      if (prefix_of(word) >= prefix) break;
    }
    lumo::IndexEntry ties[kEntryStep];
    int32_t tied = 0;
    while (i < count && prefix_of(word) == prefix) {
      ties[tied++] = lumo::IndexEntry{word, RacyLoad(&entries[i].record)};
      if (++i < count) word = RacyLoad(&entries[i].key);
    }
    if (!node.leaf.Unchanged(changes)) return false;
    *found = lumo::IndexEntry{0, nullptr};
    for (int32_t t = 0; t < tied; ++t) {
      if (Order::Compare(ties[t], probe) == 0) {
        if (Published(ties[t].record)) *found = ties[t];
        break;
      }
    }
    return true;
  }
}

template <class Order>
LUMO_INLINE_HOT lumo::IndexEntry CLUMOTableImpl::SearchAnyIn(HashNode& node,
                                                              const typename Order::Probe& probe) {
  lumo::IndexEntry found;
  return SearchUnlockedIn<Order>(node, probe, &found) ? found : SearchLeaf<Order>(node, probe);
}

// The probe is made once, for both tries.
LUMO_INLINE_HOT lumo::IndexEntry CLUMOTableImpl::SearchAny(HashNode& node, const DataRef& key) {
  return int_keys() ? SearchAnyIn<lumo::IntKeyOrder>(node, lumo::IntKey(key))
                    : SearchAnyIn<lumo::TextKeyOrder>(node, lumo::MakeTextProbe(key));
}

bool CLUMOTableImpl::Published(const DataRef* record) const {
  // Acquire pairs with Insert's release stores: seeing another value than
  // this record means its count was stored before.
  if (in_flight_.load(std::memory_order_acquire) != record) return true;
  return lumo::InsertionIndex(record) < record_count_.load(std::memory_order_acquire);
}

DataRef* CLUMOTableImpl::Find(DataRef* key) {
  if (Unusable(key)) return nullptr;
  return SearchAny(FetchNode(NodeOf(*key)), *key).record;
}

int32_t CLUMOTableImpl::Insert(DataRef* key, DataRef* value) {
  if (Unusable(key) || value == nullptr || (value->data == nullptr && value->length != 0)) {
    return LUMO_INSERT_BAD_KEY;
  }
  // The node's line and its first entries' lines are on their way while the
  // table mutex is taken.
  HashNode& node = FetchNode(NodeOf(*key));
  Prefetch(&node);
  bool index_full = false;
  int32_t answer;
  if (int_keys()) {
    const uint32_t probe = lumo::IntKey(*key);
    TAVEX2::CAutoMutex hold_table(&mutex_);
    answer = InsertLocked<lumo::IntKeyOrder>(node, key, *value, probe, index_full);
  } else {
    const lumo::TextProbe probe = lumo::MakeTextProbe(*key);
    TAVEX2::CAutoMutex hold_table(&mutex_);
    answer = InsertLocked<lumo::TextKeyOrder>(node, key, *value, probe, index_full);
  }
  // Written with no lock of the table held: other threads' inserts do not
  // wait for standard output.
  if (index_full) ReportIndexGrowthFailed();
  return answer;
}

// Makes sure of every resource before changing anything, so that a failure
// leaves the table, its counts and the caller's key as they were.
template <class Order>
int32_t CLUMOTableImpl::InsertLocked(HashNode& node, DataRef* key, const DataRef& value,
                                     const typename Order::Probe& probe, bool& index_full) {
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
  char* room = RecordRoom(span, &own_block);
  if (room == nullptr) return LUMO_INSERT_NO_MEMORY;
  // The record list grows last: its capacity is listed, so it may change
  // only when the insert goes through.
  const uint32_t count = record_count_.load(std::memory_order_relaxed);
  const bool grow_list = count >= record_capacity_.load(std::memory_order_relaxed);
  if (grow_list && !ReserveRecordSlot()) {
    lumo::HeapFree(own_block);
    return LUMO_INSERT_NO_MEMORY;
  }
  const auto node_at = static_cast<uint32_t>(&node - nodes_);
  DataRef* record = lumo::PlaceRecord(room, value, count, node_at,
                                      key->data + lumo::kTextPrefixBytes, tail_bytes);
  TakeRoom(span, own_block);
  if (text) key->data = record->data + (key->data - value.data);

  // From here on nothing fails. The entry shows the record to the searches,
  // which wait for the count while it is in flight (see Thread safety).
  // Release, so that a search that sees this record in flight (not the
  // one before it) also sees the count that the previous insert stored.
  in_flight_.store(record, std::memory_order_release);
  if (grow_list) CommitReservation();
  *RecordSlot(count) = record;
  node.leaf.WriteAcquire();
  node.leaf.BeginChanges();
  lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);  // perhaps grown
  const lumo::IndexEntry entry{Order::Word(probe, lumo::KeyTailDistance(tail_bytes)), record};
  if (entries == FirstEntries(node_at)) {
    // CopyOut may be reading these without the leaf lock.
    for (int32_t i = node.count; i > pos; --i) StoreEntry(entries + i, entries[i - 1]);
    StoreEntry(entries + pos, entry);
  } else {
    std::memmove(entries + pos + 1, entries + pos,
                 size_t(node.count - pos) * sizeof(lumo::IndexEntry));
    entries[pos] = entry;
  }
  // Atomic too: a search without the leaf lock may still read it after the
  // node grew.
  __atomic_store_n(&node.count, node.count + 1, __ATOMIC_RELAXED);
  node.leaf.EndChanges();
  node.leaf.WriteRelease();
  if (grow_list) {
    record_capacity_.store(record_capacity_.load(std::memory_order_relaxed) + kRecordListStep,
                           std::memory_order_release);
  }
  record_count_.store(count + 1, std::memory_order_release);
  in_flight_.store(nullptr, std::memory_order_release);
  return pos;
}

// The entries are copied while the searches go on (Insert is their only
// writer), the grown array swapped in under the leaf lock, and the old one
// freed after it: no heap call under a leaf lock, and no search reads an
// array after it is freed.
bool CLUMOTableImpl::GrowEntries(HashNode& node) {
  const NodeView own = OwnView(node);
  const int32_t capacity = own.capacity + kEntryStep;
  auto* grown = static_cast<lumo::IndexEntry*>(
      lumo::HeapAlloc(size_t(capacity) * sizeof(lumo::IndexEntry)));
  if (grown == nullptr) return false;
  std::memcpy(grown, own.entries, size_t(own.count) * sizeof(lumo::IndexEntry));
  node.leaf.WriteAcquire();
  node.leaf.BeginChanges();
  node.entries.store(grown, std::memory_order_relaxed);
  node.capacity = capacity;
  node.leaf.EndChanges();
  node.leaf.WriteRelease();
  // The first entries are a slice of a block shared by every node.
  if (own.entries != FirstEntries(static_cast<uint32_t>(&node - nodes_))) {
    lumo::HeapFree(own.entries);
  }
  return true;
}

char* CLUMOTableImpl::RecordRoom(size_t span, char** own_block) {
  if (span <= static_cast<size_t>(carve_end_ - carve_at_)) return carve_at_;
  if (span > kOwnBlockSpan) {
    *own_block = static_cast<char*>(lumo::HeapAlloc(kBlockLink + span));
    return *own_block == nullptr ? nullptr : *own_block + kBlockLink;
  }
  // The rest of the current block stays unused.
  auto* block = static_cast<char*>(lumo::HeapAlloc(next_block_bytes_));
  if (block == nullptr) return nullptr;
  LinkRecordBlock(block);
  carve_at_ = block + kBlockLink;
  carve_end_ = block + next_block_bytes_;
  if (next_block_bytes_ < kLastRecordBlock) next_block_bytes_ *= 2;
  return carve_at_;
}

void CLUMOTableImpl::TakeRoom(size_t span, char* own_block) {
  if (own_block != nullptr) {
    LinkRecordBlock(own_block);
  } else {
    carve_at_ += span;
  }
}

void CLUMOTableImpl::LinkRecordBlock(char* block) {
  *reinterpret_cast<char**>(block) = record_blocks_;
  record_blocks_ = block;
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

uint64_t CLUMOTableImpl::HeldMark(const DataRef& key, const lumo::IndexEntry& found) const {
  if (!int_keys()) return reinterpret_cast<uint64_t>(found.record);
  return (uint64_t{lumo::InsertionIndex(found.record)} + 1) << 32 | lumo::IntKey(key);
}

bool CLUMOTableImpl::MarkIsKey(const HashNode& node, uint64_t mark, const DataRef& key) const {
  if (int_keys()) return static_cast<uint32_t>(mark) == lumo::IntKey(key);
  // A text key is told by the marked record's entry word and the table's copy
  // of its text, never by the record's bytes, which the holder may be
  // writing. A word stored by a later holder comes after this mark was
  // cleared, so the second look at the mark sees it changed and the pair is
  // dropped.
  const uint64_t word = node.updated_word.load(std::memory_order_acquire);
  if (node.updated.load(std::memory_order_relaxed) != mark) return false;
  return lumo::TextKeyEquals(lumo::IndexEntry{word, reinterpret_cast<DataRef*>(mark)}, key);
}

bool CLUMOTableImpl::MarkIsRecord(uint64_t mark, const DataRef* record) const {
  if (!int_keys()) return mark == reinterpret_cast<uint64_t>(record);
  return (mark >> 32) == uint64_t{lumo::InsertionIndex(record)} + 1;
}

void CLUMOTableImpl::CheckNotWriting(const HashNode& node, const char* call) const {
#if LUMO_LOCK_CHECKS
  // Only this thread stores its own tag, so a relaxed read that sees it is
  // this thread's own store.
  if (node.writer.load(std::memory_order_relaxed) != TAVEX2::os::CurrentThreadTag()) return;
  std::fprintf(stderr,
               "lumo: table \"%s\", hash node %u: %s asks for the node lock that this thread "
               "holds for writing; it would wait for itself forever\n",
               name_, static_cast<unsigned>(&node - nodes_), call);
  std::fflush(stderr);
  std::abort();
#else
  (void)node;
  (void)call;
#endif
}

// The node lock stays held from a FindForUpdate or AcquireWrite that found
// its key to its release, across calls: the analysis cannot follow it.
DataRef* CLUMOTableImpl::WriteLocked(HashNode& node, const DataRef& key, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  CheckNotWriting(node, call);
  node.lock.WriteAcquire();
  const lumo::IndexEntry found = SearchAny(node, key);
  if (found.record == nullptr) {
    node.lock.WriteRelease();
    return nullptr;
  }
#if LUMO_LOCK_CHECKS
  node.writer.store(TAVEX2::os::CurrentThreadTag(), std::memory_order_relaxed);
#endif
  node.lock.BeginChanges();  // the holder writes the record's bytes from here on
  // The word goes first: a release that sees the mark then sees its word.
  if (!int_keys()) node.updated_word.store(found.key, std::memory_order_release);
  node.updated.store(HeldMark(key, found), std::memory_order_release);
  return found.record;
}

bool CLUMOTableImpl::ReleaseHeld(HashNode& node, uint64_t mark) NO_THREAD_SAFETY_ANALYSIS {
  // Whoever clears the mark owns the release: of two releases of one
  // bracket only one gets here.
  // Acquire: a release on another thread than the holder's then sees the
  // holder's BeginChanges.
  if (mark == 0 || !node.updated.compare_exchange_strong(mark, 0, std::memory_order_acquire)) {
    return false;
  }
#if LUMO_LOCK_CHECKS
  node.writer.store(0, std::memory_order_relaxed);
#endif
  node.lock.EndChanges();
  node.lock.WriteRelease();
  return true;
}

DataRef* CLUMOTableImpl::FindForUpdate(DataRef* key) {
  if (Unusable(key)) return nullptr;
  return WriteLocked(FetchNode(NodeOf(*key)), *key, "FindForUpdate");
}

int32_t CLUMOTableImpl::EndUpdate(DataRef* key) {
  if (Unusable(key)) return 0;
  HashNode& node = nodes_[NodeOf(*key)];
  const uint64_t mark = node.updated.load(std::memory_order_acquire);
  if (mark != 0 && MarkIsKey(node, mark, *key)) ReleaseHeld(node, mark);
  return 0;
}

namespace {

// The node locks whose read side the calling thread holds, so that a thread
// that takes one again passes a writer waiting for it instead of waiting for
// itself: HeldRead answers it, AddRead and RemoveRead keep it.
#if !(defined(_WIN32) && defined(__x86_64__))
// One entry per read side. Read sides beyond kSlots are only counted; while
// there are such, every node counts as held. A read side released by another
// thread stays here until its taker releases one of that node again, and
// meanwhile lets it pass that node's waiting writers.
struct HeldReads {
  static constexpr uint32_t kSlots = 6;
  uint32_t count;
  uint32_t uncounted;
  const void* locks[kSlots];
};

// Plain data, zero at thread start: no constructor or destructor runs per
// thread. On ELF the initial-exec model makes each use one load from the
// thread pointer (the few bytes fit the static TLS that the C library keeps
// for libraries loaded later).
#if defined(__ELF__)
#define LUMO_TLS_MODEL [[gnu::tls_model("initial-exec")]]
#else
#define LUMO_TLS_MODEL
#endif
LUMO_TLS_MODEL constinit thread_local HeldReads held_reads{};

bool HeldRead(const void* lock) {
  const HeldReads& held = held_reads;
  if (held.uncounted != 0) return true;
  for (uint32_t i = 0; i < held.count; ++i) {
    if (held.locks[i] == lock) return true;
  }
  return false;
}

LUMO_INLINE_HOT void AddRead(const void* lock) {
  HeldReads& held = held_reads;
  if (held.count < HeldReads::kSlots) {
    held.locks[held.count++] = lock;
  } else {
    ++held.uncounted;
  }
}

// Forgets one read side of `lock`; `released` says whether the lock let one
// go (when it did not, an entry here was stale).
LUMO_INLINE_HOT void RemoveRead(const void* lock, bool released) {
  HeldReads& held = held_reads;
  for (uint32_t i = held.count; i-- > 0;) {
    if (held.locks[i] == lock) {
      held.locks[i] = held.locks[--held.count];
      return;
    }
  }
  if (released && held.uncounted != 0) --held.uncounted;
}
#else
// MinGW's thread_local costs a call into its emulation on every use, which
// doubled a read bracket; the OS keeps one word per thread instead: 0 when
// nothing is held; a lock's address with the count of its read sides above
// bit 48; or kSeveral with the count of all read sides once the thread holds
// two nodes' at once, when every node counts as held until it holds none
// (a read side it releases for another thread then counts against its own).
constexpr uint64_t kAddress = (uint64_t{1} << 48) - 1;
constexpr uint64_t kOneRead = uint64_t{1} << 48;
constexpr uint64_t kSeveral = uint64_t{1} << 63;

uint64_t AddressOf(const void* lock) { return reinterpret_cast<uintptr_t>(lock) & kAddress; }

bool HeldRead(const void* lock) {
  const uint64_t word = TAVEX2::os::ThreadWord();
  return (word & kSeveral) != 0 || (word != 0 && (word & kAddress) == AddressOf(lock));
}

void AddRead(const void* lock) {
  uint64_t word = TAVEX2::os::ThreadWord();
  if (word == 0) {
    word = AddressOf(lock) | kOneRead;
  } else if ((word & kSeveral) != 0) {
    ++word;
  } else if ((word & kAddress) == AddressOf(lock) && (word >> 48) < 0x7FFF) {
    word += kOneRead;
  } else {
    word = kSeveral | ((word >> 48) + 1);
  }
  TAVEX2::os::SetThreadWord(word);
}

void RemoveRead(const void* lock, bool released) {
  uint64_t word = TAVEX2::os::ThreadWord();
  if (word == 0) return;
  if ((word & kSeveral) != 0) {
    if (!released) return;
    word = word - 1 == kSeveral ? 0 : word - 1;
  } else if ((word & kAddress) == AddressOf(lock)) {
    word = word - kOneRead < kOneRead ? 0 : word - kOneRead;
  } else {
    return;
  }
  TAVEX2::os::SetThreadWord(word);
}
#endif
}  // namespace

// A read side stays held from its acquire to its release, across calls.
LUMO_INLINE_HOT int32_t CLUMOTableImpl::ReadNode(HashNode& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  CheckNotWriting(node, call);
  const int32_t answer = node.lock.ReadAcquire([&] { return HeldRead(&node.lock); });
  AddRead(&node.lock);
  return answer;
}

LUMO_INLINE_HOT int32_t CLUMOTableImpl::UnreadNode(HashNode& node) NO_THREAD_SAFETY_ANALYSIS {
  const int32_t answer = node.lock.ReadRelease();
  RemoveRead(&node.lock, answer == 0);
  return answer;
}

int32_t CLUMOTableImpl::ReadLock(DataRef* key) {
  if (Unusable(key)) return kNoKey;
  return ReadNode(nodes_[NodeOf(*key)], "ReadLock");
}

int32_t CLUMOTableImpl::ReadUnlock(DataRef* key) {
  if (Unusable(key)) return kNoKey;
  return UnreadNode(nodes_[NodeOf(*key)]);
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

const DataRef* CLUMOTableExtImpl::AcquireRead(const DataRef* key) {
  if (Unusable(key)) return nullptr;
  CLUMOTableImpl::HashNode& node = table_->FetchNode(table_->NodeOf(*key));
  table_->ReadNode(node, "AcquireRead");
  const DataRef* record = table_->SearchAny(node, *key).record;
  if (record == nullptr) table_->UnreadNode(node);
  return record;
}

int32_t CLUMOTableExtImpl::ReleaseRead(const DataRef* record) {
  if (record == nullptr) return -1;
  return table_->UnreadNode(table_->nodes_[lumo::RecordNode(record)]);
}

DataRef* CLUMOTableExtImpl::AcquireWrite(const DataRef* key) {
  if (Unusable(key)) return nullptr;
  return table_->WriteLocked(table_->FetchNode(table_->NodeOf(*key)), *key, "AcquireWrite");
}

int32_t CLUMOTableExtImpl::ReleaseWrite(const DataRef* record) {
  if (record == nullptr) return -1;
  CLUMOTableImpl::HashNode& node = table_->nodes_[lumo::RecordNode(record)];
  const uint64_t mark = node.updated.load(std::memory_order_acquire);
  const bool held = mark != 0 && table_->MarkIsRecord(mark, record);
  return held && table_->ReleaseHeld(node, mark) ? 0 : TAVEX2::CReadWriteLock::kNotHeld;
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
        at == kNoNode ? nullptr : table.SearchAny(table.nodes_[at], keys[i]).record;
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
    // The brackets' own read, so that fn may read the node again while a
    // writer waits, and a caller already reading it passes that writer.
    CLUMOTableImpl::HashNode& node = table_->nodes_[p.node];
    table_->ReadNode(node, "ReadMany");
    fn(context, i, p.record);
    table_->UnreadNode(node);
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

namespace {
// Copies `n` bytes that a writer may be changing meanwhile, in word-sized
// atomic loads where they are aligned; the caller keeps the copy only when
// the change count shows no writer was at work.
LUMO_RACY_READS void CopyRacy(char* out, const char* from, size_t n) {
  if (n == 8 && (reinterpret_cast<uintptr_t>(from) & 7) == 0) {  // one aligned word, the most asked
    const uint64_t word = RacyLoad(reinterpret_cast<const uint64_t*>(from));
    std::memcpy(out, &word, sizeof word);
    return;
  }
  for (; n != 0 && (reinterpret_cast<uintptr_t>(from) & 7) != 0; --n) *out++ = RacyLoad(from++);
  for (; n >= 8; n -= 8, from += 8, out += 8) {
    const uint64_t word = RacyLoad(reinterpret_cast<const uint64_t*>(from));
    std::memcpy(out, &word, sizeof word);
  }
  for (; n != 0; --n) *out++ = RacyLoad(from++);
}

uint32_t CopySpan(const DataRef& record, uint32_t offset, uint32_t length) {
  const uint32_t size = record.length;
  if (offset >= size) return 0;
  return length < size - offset ? length : size - offset;
}

// Copies this many times before it takes the read side; waits out a writer
// for this many looks at the node's change count (a few microseconds) first,
// so that copies beside a busy feed seldom queue on the lock, where the
// feed's next update would wait for them.
constexpr int kUnlockedTries = 3;
constexpr int kWriterLooks = 128;
}  // namespace

// Without a lock while no writer holds the node (see Thread safety); beside
// one, or after Insert kept changing the node, as a read bracket.
int64_t CLUMOTableExtImpl::CopyOut(const DataRef* key, uint32_t offset, void* out,
                                   uint32_t length) {
  if (Unusable(key) || out == nullptr) return -1;
  CLUMOTableImpl& table = *table_;
  CLUMOTableImpl::HashNode& node = table.FetchNode(table.NodeOf(*key));
  for (int attempt = 0; attempt < kUnlockedTries; ++attempt) {
    const uint32_t written = node.lock.SettledChangeCount(kWriterLooks);
    if ((written & 1) != 0) break;  // a long write: wait for it as a reader
    const DataRef* record = table.SearchAny(node, *key).record;
    if (record == nullptr) return -1;
    const uint32_t copied = CopySpan(*record, offset, length);
    if (copied != 0) CopyRacy(static_cast<char*>(out), record->data + offset, copied);
    if (node.lock.Unchanged(written)) return copied;
  }
  table.ReadNode(node, "CopyOut");
  const DataRef* record = table.SearchAny(node, *key).record;
  const int64_t copied =
      record == nullptr ? int64_t{-1} : int64_t{CopySpan(*record, offset, length)};
  if (copied > 0) std::memcpy(out, record->data + offset, static_cast<size_t>(copied));
  table.UnreadNode(node);
  return copied;
}
