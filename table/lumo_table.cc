#include "table/lumo_table.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "service/table_directory.h"
#include "table/heap.h"
#include "table/key_hash.h"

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

// Starts fetching a node's line while the caller takes the table mutex.
void PrefetchNode(const void* node) {
#if defined(__GNUC__)
  __builtin_prefetch(node);
#else
  (void)node;
#endif
}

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
  records_ = static_cast<DataRef**>(lumo::HeapAlloc(kRecordListStep * sizeof(DataRef*)));
  if (records_ == nullptr) {
    lumo::HeapFree(nodes_block_);
    throw std::bad_alloc();
  }
  const auto raw = reinterpret_cast<uintptr_t>(nodes_block_);
  nodes_ = reinterpret_cast<HashNode*>((raw + alignof(HashNode) - 1) & ~(alignof(HashNode) - 1));
  for (uint32_t i = 0; i < node_count_; ++i) new (&nodes_[i]) HashNode();
  record_capacity_.store(kRecordListStep, std::memory_order_release);
}

CLUMOTableImpl::~CLUMOTableImpl() {
  const uint32_t count = record_count_.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i) {
    lumo::HeapFree(records_[i]->data);
    lumo::HeapFree(records_[i]);
  }
  lumo::HeapFree(records_);
  for (uint32_t i = 0; i < node_count_; ++i) {
    lumo::HeapFree(nodes_[i].entries);
    nodes_[i].~HashNode();
  }
  lumo::HeapFree(nodes_block_);
}

int32_t CLUMOTableImpl::QueryInterface(const char* /*id*/, void** /*out*/) { return 1; }

int32_t CLUMOTableImpl::AddRef() { return 1; }

int32_t CLUMOTableImpl::Release() {
  Free();
  return 1;
}

void CLUMOTableImpl::Free() {
  lumo::TableDirectory::Unlist(this);
  delete this;
}

uint32_t CLUMOTableImpl::NodeOf(const DataRef& key) const {
  return lumo::NodeOfKey(key, int_keys(), node_modulo_);
}

uintptr_t CLUMOTableImpl::KeyWord(const DataRef& key) const {
  return int_keys() ? lumo::IntKey(key) : reinterpret_cast<uintptr_t>(key.data);
}

int32_t CLUMOTableImpl::Search(const HashNode& node, uintptr_t key) const {
  return int_keys() ? lumo::ExactSearch<lumo::IntKeyOrder>(node.entries, node.count, key)
                   : lumo::ExactSearch<lumo::TextKeyOrder>(node.entries, node.count, key);
}

DataRef* CLUMOTableImpl::SearchUnderLeaf(HashNode& node, uintptr_t key, uintptr_t* stored_key) {
  node.leaf.Lock();
  const int32_t at = Search(node, key);
  DataRef* record = nullptr;
  if (at >= 0) {
    record = node.entries[at].record;
    if (stored_key != nullptr) *stored_key = node.entries[at].key;
  }
  node.leaf.Unlock();
  return record;
}

uint64_t CLUMOTableImpl::PresentMark(uintptr_t stored_key) const {
  // An integer key may be 0, so it carries a bit above its 32; a text key is
  // a pointer into its record, never null.
  return int_keys() ? (uint64_t{1} << 32) | static_cast<uint32_t>(stored_key)
                    : static_cast<uint64_t>(stored_key);
}

bool CLUMOTableImpl::KnownPresent(const HashNode& node, uintptr_t key) const {
  // Acquire pairs with FindForUpdate's release, so the record text that a
  // text mark points at is visible here.
  const uint64_t mark = node.updated.load(std::memory_order_acquire);
  if (mark == 0) return false;
  if (int_keys()) return mark == PresentMark(key);
  return lumo::TextKeyOrder::Compare(static_cast<uintptr_t>(mark), key) == 0;
}

DataRef* CLUMOTableImpl::Find(DataRef* key) {
  if (Unusable(key)) return nullptr;
  HashNode& node = nodes_[NodeOf(*key)];
  const uintptr_t word = KeyWord(*key);
  PrefetchNode(&node);
  TAVEX2::CAutoMutex hold_table(&mutex_);
  const int32_t at = Search(node, word);
  return at < 0 ? nullptr : node.entries[at].record;
}

int32_t CLUMOTableImpl::Insert(DataRef* key, DataRef* value) {
  if (Unusable(key) || value == nullptr || (value->data == nullptr && value->length != 0)) {
    return LUMO_INSERT_BAD_KEY;
  }
  HashNode& node = nodes_[NodeOf(*key)];
  PrefetchNode(&node);
  TAVEX2::CAutoMutex hold_table(&mutex_);
  return int_keys() ? InsertLocked<lumo::IntKeyOrder>(node, key, *value)
                   : InsertLocked<lumo::TextKeyOrder>(node, key, *value);
}

// Makes sure of every resource before changing anything, so that a failure
// leaves the table, its counts and the caller's key as they were.
template <class Order>
int32_t CLUMOTableImpl::InsertLocked(HashNode& node, DataRef* key, const DataRef& value) {
  uintptr_t word = KeyWord(*key);
  const int32_t pos = lumo::LowerBound<Order>(node.entries, node.count, word);
  if (pos < node.count && Order::Compare(node.entries[pos].key, word) == 0) {
    return LUMO_INSERT_DUPLICATE;
  }
  if (!int_keys() && !KeyInsideValue(*key, value)) return LUMO_INSERT_BAD_KEY;

  if (node.count >= node.capacity && !GrowEntries(node)) return LUMO_INSERT_NO_MEMORY;
  auto* record = static_cast<DataRef*>(lumo::HeapAlloc(sizeof(DataRef)));
  if (record == nullptr) return LUMO_INSERT_NO_MEMORY;
  // A zero-length value still gets a block of its own, so data is never null.
  record->data = static_cast<char*>(lumo::HeapAlloc(value.length != 0 ? value.length : 1));
  if (record->data == nullptr) {
    lumo::HeapFree(record);
    return LUMO_INSERT_NO_MEMORY_DATA;
  }
  // The record list grows last: its capacity is listed, so it may change
  // only when the insert goes through.
  const uint32_t count = record_count_.load(std::memory_order_relaxed);
  if (count >= record_capacity_.load(std::memory_order_relaxed) && !GrowRecordList()) {
    lumo::HeapFree(record->data);
    lumo::HeapFree(record);
    return LUMO_INSERT_NO_MEMORY;
  }
  record->length = value.length;
  if (value.length != 0) std::memcpy(record->data, value.data, value.length);

  if (!int_keys()) {
    key->data = record->data + (key->data - value.data);
    word = reinterpret_cast<uintptr_t>(key->data);
  }
  // Counted in the same leaf-lock spell that indexes it, so that no
  // FindForUpdate finds a record that GetCount does not count yet, nor the
  // other way round.
  node.leaf.Lock();
  std::memmove(node.entries + pos + 1, node.entries + pos,
               size_t(node.count - pos) * sizeof(lumo::IndexEntry));
  node.entries[pos] = lumo::IndexEntry{word, record};
  ++node.count;
  records_[count] = record;
  record_count_.store(count + 1, std::memory_order_release);
  node.leaf.Unlock();
  return pos;
}

bool CLUMOTableImpl::GrowEntries(HashNode& node) {
  const int32_t capacity = node.capacity + kEntryStep;
  node.leaf.Lock();
  auto* grown = static_cast<lumo::IndexEntry*>(
      lumo::HeapRealloc(node.entries, size_t(capacity) * sizeof(lumo::IndexEntry)));
  if (grown != nullptr) {
    node.entries = grown;
    node.capacity = capacity;
  }
  node.leaf.Unlock();
  if (grown == nullptr) ReportIndexGrowthFailed();
  return grown != nullptr;
}

bool CLUMOTableImpl::GrowRecordList() {
  const uint32_t capacity = record_capacity_.load(std::memory_order_relaxed) + kRecordListStep;
  auto* grown =
      static_cast<DataRef**>(lumo::HeapRealloc(records_, size_t{capacity} * sizeof(DataRef*)));
  if (grown == nullptr) return false;
  records_ = grown;
  record_capacity_.store(capacity, std::memory_order_release);
  return true;
}

uint32_t CLUMOTableImpl::GetCount() { return record_count_.load(std::memory_order_acquire); }

DataRef* CLUMOTableImpl::GetAt(uint32_t index) {
  TAVEX2::CAutoMutex hold_table(&mutex_);
  return index < record_count_.load(std::memory_order_relaxed) ? records_[index] : nullptr;
}

DataRef* CLUMOTableImpl::FindForUpdate(DataRef* key) {
  if (Unusable(key)) return nullptr;
  HashNode& node = nodes_[NodeOf(*key)];
  node.lock.WriteAcquire();
  uintptr_t stored_key = 0;
  DataRef* record = SearchUnderLeaf(node, KeyWord(*key), &stored_key);
  if (record == nullptr) {
    node.lock.WriteRelease();
    return nullptr;
  }
  node.updated.store(PresentMark(stored_key), std::memory_order_release);
  return record;
}

int32_t CLUMOTableImpl::EndUpdate(DataRef* key) {
  if (Unusable(key)) return 0;
  HashNode& node = nodes_[NodeOf(*key)];
  const uintptr_t word = KeyWord(*key);
  if (KnownPresent(node, word) || SearchUnderLeaf(node, word) != nullptr) {
    node.lock.WriteRelease();
  }
  return 0;
}

int32_t CLUMOTableImpl::ReadLock(DataRef* key) {
  if (Unusable(key)) return kNoKey;
  return nodes_[NodeOf(*key)].lock.ReadAcquire();
}

int32_t CLUMOTableImpl::ReadUnlock(DataRef* key) {
  if (Unusable(key)) return kNoKey;
  return nodes_[NodeOf(*key)].lock.ReadRelease();
}
