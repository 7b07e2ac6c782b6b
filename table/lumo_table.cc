// The table's lifecycle, its twelve calls over its parts, and Insert.
#include "table/lumo_table.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "table/key_hash.h"
#include "table/record_block.h"
#include "table/search.h"
#include "util/heap.h"

namespace {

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

}  // namespace

void* CLUMOTableImpl::operator new(size_t size) {
  void* block = lumo::HeapAlloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void CLUMOTableImpl::operator delete(void* block) { lumo::HeapFree(block); }

CLUMOTableImpl::CLUMOTableImpl(const char* name, int32_t hash_node_count, char key_type,
                               int32_t /*extra*/, TableWatcher* watcher)
    : nodes_(static_cast<uint32_t>(hash_node_count), key_type, name, published_),
      watcher_(watcher) {
  // The node set frees its own blocks.
  if (!records_.Start() || !watch_.Start(nodes_.count())) throw std::bad_alloc();
  TAVEX2::ChooseWriteHints();
}

// Runs when no other thread uses the table any more; its parts free what
// they took.
CLUMOTableImpl::~CLUMOTableImpl() = default;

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
  if (watcher_ != nullptr) watcher_->TableGone(this);
  delete this;
}

DataRef* CLUMOTableImpl::Find(DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  return nodes_.SearchAny(nodes_.PrefetchNode(nodes_.NodeOf(*key)), *key).record;
}

int32_t CLUMOTableImpl::Insert(DataRef* key, DataRef* value) {
  if (lumo::Unusable(key) || value == nullptr || (value->data == nullptr && value->length != 0)) {
    return LUMO_INSERT_BAD_KEY;
  }
  // The node's first lines are on their way while the table mutex is taken.
  const uint32_t at = nodes_.NodeOf(*key);
  nodes_.PrefetchNode(at);
  bool index_full = false;
  int32_t answer;
  if (nodes_.int_keys()) {
    const uint32_t probe = lumo::IntKey(*key);
    TAVEX2::CAutoMutex hold_table(&mutex_);
    answer = InsertLocked<lumo::IntKeyOrder>(at, key, *value, probe, index_full);
  } else {
    const lumo::TextProbe probe = lumo::MakeTextProbe(*key);
    TAVEX2::CAutoMutex hold_table(&mutex_);
    answer = InsertLocked<lumo::TextKeyOrder>(at, key, *value, probe, index_full);
  }
  // With no lock of the table held, so that other threads' inserts wait
  // neither for a waiter's wake nor for standard output: the waiters of the
  // node's absent keys, or of the table.
  if (answer >= 0) watch_.Changed(nodes_.Lock(at).changes, nullptr);
  if (index_full) ReportIndexGrowthFailed();
  return answer;
}

// Makes sure of every resource before changing anything, so that a failure
// leaves the table, its counts and the caller's key as they were.
template <class Order>
int32_t CLUMOTableImpl::InsertLocked(uint32_t at, DataRef* key, const DataRef& value,
                                     const typename Order::Probe& probe, bool& index_full) {
  lumo::HashNode& node = nodes_.Node(at);
  const lumo::NodeSet::View own = nodes_.OwnView(node, mutex_);
  const int32_t pos = lumo::LowerBound<Order>(own.entries, own.count, probe);
  if (pos < own.count && Order::Compare(own.entries[pos], probe) == 0) {
    return LUMO_INSERT_DUPLICATE;
  }
  const bool text = !nodes_.int_keys();
  size_t tail_bytes = 0;
  if (text) {
    const char* end = KeyEndInsideValue(*key, value);
    if (end == nullptr) return LUMO_INSERT_BAD_KEY;
    tail_bytes = lumo::KeyTailBytes(static_cast<size_t>(end - key->data));
  }

  // What is made ready here and not used by a failed insert (a grown entry
  // array, a new record block) is kept for the next one.
  if (own.count >= own.capacity && !nodes_.GrowEntries(node, mutex_)) {
    index_full = true;
    return LUMO_INSERT_NO_MEMORY;
  }
  const size_t span = lumo::RecordSpan(tail_bytes, value.length);
  char* own_block = nullptr;
  char* room = carver_.Room(span, lumo::RecordLead(tail_bytes), &own_block);
  if (room == nullptr) return LUMO_INSERT_NO_MEMORY;
  // The record list grows last: its capacity is listed, so it may change
  // only when the insert goes through.
  const uint32_t count = published_.own_count();
  const bool grow_list = count >= records_.capacity();
  if (grow_list && !records_.Reserve(mutex_)) {
    lumo::HeapFree(own_block);
    return LUMO_INSERT_NO_MEMORY;
  }
  DataRef* record =
      lumo::PlaceRecord(room, value, count, &nodes_.Lock(at), key->data + lumo::kTextPrefixBytes,
                        tail_bytes, text ? 0 : lumo::IntKey(*key));
  carver_.Take(span, own_block);
  if (text) key->data = record->data + (key->data - value.data);

  // From here on nothing fails. The entry shows the record to the searches,
  // which wait for the count while it is in flight (publication.h).
  published_.Begin(record);
  if (grow_list) records_.Commit(mutex_);
  *records_.Slot(count) = record;
  nodes_.PlaceEntry(node, pos, lumo::IndexEntry{Order::Word(probe, lumo::KeyTailDistance(tail_bytes)), record},
                    mutex_);
  published_.Show(count + 1);
  return pos;
}

uint32_t CLUMOTableImpl::GetCount() { return published_.count(); }

DataRef* CLUMOTableImpl::GetAt(uint32_t index) {
  if (index >= published_.count()) return nullptr;
  return *records_.Slot(index);
}


// The record brackets: each over the node lock of its key's node.
DataRef* CLUMOTableImpl::FindForUpdate(DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  return brackets_.WriteLocked(nodes_.NodeOf(*key), *key, "FindForUpdate");
}

int32_t CLUMOTableImpl::EndUpdate(DataRef* key) {
  if (!lumo::Unusable(key)) brackets_.EndUpdate(*key);
  return 0;
}

int32_t CLUMOTableImpl::ReadLock(DataRef* key) {
  if (lumo::Unusable(key)) return kNoKey;
  return brackets_.Read(nodes_.Lock(nodes_.NodeOf(*key)), "ReadLock");
}

int32_t CLUMOTableImpl::ReadUnlock(DataRef* key) {
  if (lumo::Unusable(key)) return kNoKey;
  return brackets_.Unread(nodes_.Lock(nodes_.NodeOf(*key)), "ReadUnlock");
}
