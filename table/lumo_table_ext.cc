// The table extension's calls (ilumo_table_ext.h): the brackets by key and
// by record, the batched calls with their window of keys in flight, CopyOut
// and CopyMany, and KeyOf.
#include "table/lumo_table_ext.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "t_os/compiler.h"
#include "t_os/racy_copy.h"
#include "table/node_reads.h"
#include "table/lumo_table.h"
#include "table/record_block.h"
#include "table/text_word.h"
#include "table/record_count.h"
#include "table/search.h"
#include "table/index_lock.h"
#include "table/write_marks.h"
#include "t_os/read_sides.h"

int32_t CLUMOTableExtImpl::QueryInterface(const char* id, void** out) {
  return table_->QueryInterface(id, out);
}

int32_t CLUMOTableExtImpl::AddRef() { return 1; }

int32_t CLUMOTableExtImpl::Release() { return 1; }

char CLUMOTableExtImpl::KeyType() { return table_->key_type_; }

uint32_t CLUMOTableExtImpl::NodeOf(const DataRef* key) {
  return lumo::Unusable(key) ? 0xFFFFFFFFu : table_->NodeOf(*key);
}

const DataRef* CLUMOTableExtImpl::AcquireRead(const DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  const uint32_t at = table_->NodeOf(*key);
  CLUMOTableImpl::HashNode& node = table_->PrefetchNode(at);
  CLUMOTableImpl::NodeLock& lock = table_->locks_[at];
  if (table_->ReadNode(lock, "AcquireRead") != 0) return nullptr;  // nothing held
  const DataRef* record = table_->SearchAny(node, *key).record;
  if (record == nullptr) table_->UnreadNode(lock, "AcquireRead");
  return record;
}

int32_t CLUMOTableExtImpl::ReleaseRead(const DataRef* record) {
  if (record == nullptr) return -1;
  CLUMOTableImpl::NodeLock* node = table_->NodeOfRecord(record);
  return node == nullptr ? -1 : table_->UnreadNode(*node, "ReleaseRead");
}

DataRef* CLUMOTableExtImpl::AcquireWrite(const DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  return table_->WriteLocked(table_->NodeOf(*key), *key, "AcquireWrite");
}

int32_t CLUMOTableExtImpl::ReleaseWrite(const DataRef* record) {
  if (record == nullptr) return -1;
  CLUMOTableImpl::NodeLock* node = table_->NodeOfRecord(record);
  if (node == nullptr) return -1;
  return table_->ReleaseHeld(*node, record, "ReleaseWrite") ? 0 : TAVEX2::CReadWriteLock::kNotHeld;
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
}  // namespace

template <bool kWritesNode, class Found>
LUMO_INLINE_HOT void CLUMOTableExtImpl::Overlapped(const DataRef* keys, uint32_t count,
                                                   Found&& found) {
  CLUMOTableImpl& table = *table_;
  uint32_t node_of[kWindow];
  const auto start = [&](uint32_t j) {
    const DataRef& key = keys[j];
    uint32_t at = kNoNode;
    if (key.data != nullptr) {
      at = table.NodeOf(key);
      table.PrefetchNode(at);
      if constexpr (kWritesNode) TAVEX2::PrefetchForWrite(&table.locks_[at]);
    }
    node_of[j % kWindow] = at;
  };
  const auto follow = [&](uint32_t j) {
    const uint32_t at = node_of[j % kWindow];
    if (at == kNoNode) return;
    const auto* entries = static_cast<const lumo::IndexEntry*>(
        CLUMOTableImpl::EntriesHint(table.Node(at)));
    if (entries != table.Node(at).first()) {
      TAVEX2::Prefetch(entries);
      TAVEX2::Prefetch(entries + 4);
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
        at == kNoNode ? nullptr : table.SearchAny(table.Node(at), keys[i]).record;
    found(i, record, at);
  }
}

uint32_t CLUMOTableExtImpl::FindMany(const DataRef* keys, uint32_t count, DataRef** records) {
  if (keys == nullptr || records == nullptr) return 0;
  uint32_t found = 0;
  Overlapped<false>(keys, count, [&](uint32_t i, const DataRef* record, uint32_t /*node*/) {
    records[i] = const_cast<DataRef*>(record);
    found += record != nullptr;
  });
  return found;
}

// A found record is asked for when its key is searched and delivered
// kRecordAhead keys later, so no lock taken for it is held while the next
// keys are searched.
template <bool kWritesNode, class Deliver>
LUMO_INLINE_HOT void CLUMOTableExtImpl::RecordsAhead(const DataRef* keys, uint32_t count,
                                                     Deliver&& deliver) {
  constexpr uint32_t kRecordAhead = 4;
  struct Pending {
    const DataRef* record;
    uint32_t node;
  };
  Pending pending[kRecordAhead];
  const auto send = [&](uint32_t i) {
    const Pending& p = pending[i % kRecordAhead];
    deliver(i, p.record, p.node);
  };
  Overlapped<kWritesNode>(keys, count, [&](uint32_t i, const DataRef* record, uint32_t node) {
    if (record != nullptr) {
      TAVEX2::Prefetch(record);
      TAVEX2::Prefetch(reinterpret_cast<const char*>(record) + 64);
    }
    if (i >= kRecordAhead) send(i - kRecordAhead);
    pending[i % kRecordAhead] = Pending{record, node};
  });
  for (uint32_t i = count > kRecordAhead ? count - kRecordAhead : 0; i < count; ++i) send(i);
}

uint32_t CLUMOTableExtImpl::ReadMany(const DataRef* keys, uint32_t count, LumoReadFn fn,
                                     void* context) NO_THREAD_SAFETY_ANALYSIS {
  if (keys == nullptr || fn == nullptr) return 0;
  uint32_t found = 0;
  RecordsAhead<true>(keys, count, [&](uint32_t i, const DataRef* record, uint32_t at) {
    if (record == nullptr) {
      fn(context, i, nullptr);
      return;
    }
    // The brackets' own read, so that fn may read the node again while a
    // writer waits, and a caller already reading it passes that writer.
    CLUMOTableImpl::NodeLock& node = table_->locks_[at];
    if (table_->ReadNode(node, "ReadMany") != 0) {
      fn(context, i, nullptr);  // no room for another read side, or held for writing here
      return;
    }
    fn(context, i, record);
    table_->UnreadNode(node, "ReadMany");
    ++found;
  });
  return found;
}

namespace {
// Copies the record's bytes from `offset`, at most `length` of them, with
// `copy` (CopyRacy beside a writer that may be at work, else memcpy), and
// answers how many.
template <class Copy>
LUMO_INLINE_HOT uint32_t CopySpan(const DataRef& record, uint32_t offset, char* out,
                                  uint32_t length, Copy copy) {
  const uint32_t size = record.length;
  if (offset >= size) return 0;
  const uint32_t n = length < size - offset ? length : size - offset;
  if (n != 0) copy(out, record.data + offset, n);
  return n;
}
constexpr auto kRacy = [](char* out, const char* from, uint32_t n) {
  TAVEX2::CopyRacy(out, from, n);
};
constexpr auto kLocked = [](char* out, const char* from, uint32_t n) {
  std::memcpy(out, from, n);
};

// Copies this many times before it takes the read side; waits out a writer
// for this many pauses (a few microseconds) first, so that copies beside a
// busy feed seldom queue on the lock, where the feed's next update would
// wait for them.
constexpr int kUnlockedTries = 3;
constexpr int kWriterPauses = 128;
}  // namespace

// Records never move and a key's record never changes, so the record is
// searched once; its bytes are copied without a lock while no write bracket
// of it is open (see Thread safety in lumo_table.h), and beside one, or after
// writers kept changing it, under the node's read side.
int64_t CLUMOTableExtImpl::CopyAt(uint32_t at, const DataRef& record, uint32_t offset, void* out,
                                  uint32_t length, const char* call) {
  CLUMOTableImpl::NodeLock& node = table_->locks_[at];
  for (int attempt = 0; attempt < kUnlockedTries; ++attempt) {
    const uint64_t wraps = lumo::WrapsNow();
    uint64_t tag = lumo::SettledTag(&record, 0);
    // The record this thread holds for writing would never settle.
    if (lumo::Writing(tag) && node.lock.HeldByMe() && node.updated == &record) {
      return table_->SelfAsk(node, call, int64_t{-1});
    }
    tag = lumo::SettledTag(&record, kWriterPauses);
    if (lumo::Writing(tag)) break;  // a long write: wait for it as a reader
    const uint32_t copied = CopySpan(record, offset, static_cast<char*>(out), length, kRacy);
    if (lumo::RecordUnchanged(&record, tag) && lumo::WrapsUnchanged(wraps)) return copied;
  }
  if (table_->ReadNodeWithin(node, call) != 0) return -1;  // no room
  const uint32_t copied = CopySpan(record, offset, static_cast<char*>(out), length, kLocked);
  table_->UnreadNodeWithin(node);
  return copied;
}

int64_t CLUMOTableExtImpl::CopyOut(const DataRef* key, uint32_t offset, void* out,
                                   uint32_t length) {
  if (lumo::Unusable(key) || out == nullptr) return -1;
  const uint32_t at = table_->NodeOf(*key);
  const DataRef* record = table_->SearchAny(table_->PrefetchNode(at), *key).record;
  if (record == nullptr) return -1;
  // The bytes' line comes with the DataRef's rather than after it (a
  // prefetch never faults, so past the record's end too).
  TAVEX2::Prefetch(lumo::RecordBytes(record) + offset);
  return CopyAt(at, *record, offset, out, length, "CopyOut");
}

uint32_t CLUMOTableExtImpl::CopyMany(const DataRef* keys, uint32_t count, uint32_t offset,
                                     void* out, uint32_t length, uint32_t stride,
                                     int64_t* copied) {
  if (keys == nullptr || out == nullptr || copied == nullptr || stride < length) return 0;
  uint32_t done = 0;
  // Beside no writer the copies take no lock: the nodes' lines are only read.
  RecordsAhead<false>(keys, count, [&](uint32_t i, const DataRef* record, uint32_t at) {
    char* place = static_cast<char*>(out) + size_t{i} * stride;
    copied[i] = record == nullptr ? -1 : CopyAt(at, *record, offset, place, length, "CopyMany");
    done += copied[i] >= 0;
  });
  return done;
}

// An 'I' key lies in the record's lead; a text key's first kTextPrefixBytes
// in its index entry and the rest in the table's copy before the record.
int64_t CLUMOTableExtImpl::KeyOf(const DataRef* record, void* out, uint32_t capacity) {
  if (record == nullptr) return -1;
  const CLUMOTableImpl::NodeLock* node = table_->NodeOfRecord(record);
  if (node == nullptr) return -1;
  if (table_->int_keys()) {
    const uint32_t key = lumo::RecordIntKey(record);
    if (out != nullptr && capacity >= sizeof key) std::memcpy(out, &key, sizeof key);
    return sizeof key;
  }
  uint64_t word = 0;
  if (!table_->EntryWordOf(table_->PrefetchNode(table_->NodeAt(*node)), record, &word)) return -1;
  char prefix[lumo::kTextPrefixBytes];
  size_t head = 0;
  for (; head < lumo::kTextPrefixBytes; ++head) {
    prefix[head] = static_cast<char>(lumo::PrefixByte(word, head));
    if (prefix[head] == '\0') break;
  }
  const char* tail =
      head == lumo::kTextPrefixBytes ? lumo::KeyTail(record, lumo::WordDistance(word)) : "";
  const size_t tail_length = std::strlen(tail);
  const size_t text_length = head + tail_length;
  if (out != nullptr && text_length < capacity) {
    std::memcpy(out, prefix, head);
    std::memcpy(static_cast<char*>(out) + head, tail, tail_length + 1);
  }
  return static_cast<int64_t>(text_length);
}

// Each try searches the keys with their misses overlapped, asking for each
// found record's line as it goes, then copies each record after reading its
// change count, and keeps the copies when every count read is still
// where it was after the last copy: each record's bytes then stood still
// from its read to that moment. A key found absent stayed so while no
// record was published meanwhile (the table's count stood still).
int32_t CLUMOTableExtImpl::CopyBasket(const DataRef* keys, uint32_t count, uint32_t offset,
                                      void* out, uint32_t length, uint32_t stride,
                                      int64_t* copied) {
  if (keys == nullptr || out == nullptr || copied == nullptr || count > LUMO_BASKET_MAX_KEYS ||
      stride < length) {
    return -1;
  }
  char* const to = static_cast<char*>(out);
  const DataRef* records[LUMO_BASKET_MAX_KEYS];
  uint64_t seen[LUMO_BASKET_MAX_KEYS];
  for (int attempt = 0; attempt < kUnlockedTries; ++attempt) {
    const uint32_t published = table_->record_count();
    bool absent = false;
    Overlapped<false>(keys, count, [&](uint32_t i, const DataRef* record, uint32_t /*node*/) {
      records[i] = record;
      if (record == nullptr) {
        absent = true;
        return;
      }
      TAVEX2::Prefetch(lumo::RecordBytes(record) + offset);
    });
    const uint64_t wraps = lumo::WrapsNow();
    bool settled = true;
    int32_t present = 0;
    for (uint32_t i = 0; i < count; ++i) {
      copied[i] = -1;
      const DataRef* record = records[i];
      if (record == nullptr) continue;
      seen[i] = lumo::SettledTag(record, kWriterPauses);
      settled = !lumo::Writing(seen[i]);
      if (!settled) break;  // a long write (or this thread's own): wait for it as a reader
      copied[i] = CopySpan(*record, offset, to + size_t{i} * stride, length, kRacy);
      ++present;
    }
    if (!settled) break;
    uint32_t i = 0;
    while (i < count && (records[i] == nullptr || lumo::RecordUnchanged(records[i], seen[i]))) ++i;
    if (i == count && lumo::WrapsUnchanged(wraps) &&
        (!absent || table_->record_count() == published)) {
      return present;
    }
  }
  return CopyBasketLocked(keys, count, offset, length, to, stride, copied);
}

namespace {
// Releases the read sides `taken` marks of locks[0, n), and clears the marks.
void LetGo(TAVEX2::CReadWriteLock* const* locks, bool* taken, uint32_t n) NO_THREAD_SAFETY_ANALYSIS {
  for (uint32_t j = 0; j < n; ++j) {
    if (taken[j]) locks[j]->ReadRelease();
    taken[j] = false;
  }
}
}  // namespace

// Every involved node's read side at once, taken without waiting while any
// is held: a node that is busy (a writer inside, or waiting and not passed)
// is waited for with the others let go, then held while the rest are tried
// again. So a writer that holds several nodes, in any order, never waits
// for this copy while it waits for the writer. A node this thread holds for
// writing is read as it is (no other writer is inside), but for the record
// the write side is held for, which would never settle: -1.
int32_t CLUMOTableExtImpl::CopyBasketLocked(const DataRef* keys, uint32_t count, uint32_t offset,
                                            uint32_t length, char* out, uint32_t stride,
                                            int64_t* copied) NO_THREAD_SAFETY_ANALYSIS {
  CLUMOTableImpl& table = *table_;
  uint32_t node_of[LUMO_BASKET_MAX_KEYS];  // each key's node, hashed once
  uint32_t nodes[LUMO_BASKET_MAX_KEYS];
  bool taken[LUMO_BASKET_MAX_KEYS];
  uint32_t involved = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (keys[i].data != nullptr) nodes[involved++] = node_of[i] = table.NodeOf(keys[i]);
  }
  std::sort(nodes, nodes + involved);
  involved = static_cast<uint32_t>(std::unique(nodes, nodes + involved) - nodes);
  TAVEX2::CReadWriteLock* locks[LUMO_BASKET_MAX_KEYS];
  for (uint32_t j = 0; j < involved; ++j) {
    locks[j] = &table.locks_[nodes[j]].lock;
    taken[j] = false;
  }
  for (uint32_t busy = involved;;) {
    if (busy != involved) {
      // Holding nothing of this call, wait for the busy node as a reader.
      if (locks[busy]->ReadAcquire(&TAVEX2::ReadSides::Passing) != 0) return -1;  // no room
      taken[busy] = true;
    }
    busy = involved;
    for (uint32_t j = 0; j < involved && busy == involved; ++j) {
      if (taken[j] || locks[j]->HeldByMe()) continue;
      const int32_t answer = locks[j]->TryReadAcquire(&TAVEX2::ReadSides::Passing);
      if (answer == 0) {
        taken[j] = true;
      } else if (answer == TAVEX2::CReadWriteLock::kBusy) {
        busy = j;
      } else {
        LetGo(locks, taken, involved);
        return -1;  // no room
      }
    }
    if (busy == involved) break;
    LetGo(locks, taken, involved);
  }
  int32_t present = 0;
  int32_t answer = 0;
  for (uint32_t i = 0; i < count && answer == 0; ++i) {
    const DataRef& key = keys[i];
    const DataRef* record =
        key.data == nullptr ? nullptr : table.SearchAny(table.Node(node_of[i]), key).record;
    copied[i] = -1;
    if (record == nullptr) continue;
    const CLUMOTableImpl::NodeLock& node = table.locks_[node_of[i]];
    if (node.lock.HeldByMe() && node.updated == record) {
      answer = table.SelfAsk(node, "CopyBasket", -1);
      break;
    }
    copied[i] = CopySpan(*record, offset, out + size_t{i} * stride, length, kLocked);
    ++present;
  }
  LetGo(locks, taken, involved);
  return answer == 0 ? present : answer;
}

namespace {
// A changed node's records are read under its index lock this many at a
// time, and reported with no lock held.
constexpr int32_t kChangedChunk = 64;
}  // namespace

// Reports every record of `node` that was published when the report began,
// once each, and answers the index count to keep: the one read then, or,
// when an entry of a record not yet published was passed over, one that no
// later count equals (odd, below it), so that the next call reports the
// node again. Entries are only ever added, in key order, so when Insert
// moved them between two chunks the next chunk starts after the last entry
// read, wherever it went; records added meanwhile are left to the next call
// (the count moved), which also bounds the report when fn itself inserts.
template <class Node>
uint64_t CLUMOTableExtImpl::ReportNode(Node& node, LumoChangedFn fn, void* context,
                                       int64_t& reported) {
  const DataRef* chunk[kChangedChunk];
  uint64_t listed = 0;  // the index count when the report began
  uint64_t before = 0;  // the index count when the last chunk was read
  uint32_t published = 0;
  bool passed_over = false;
  const DataRef* last = nullptr;
  int32_t from = 0;
  for (bool first = true;; first = false) {
    int32_t n = 0;
    bool more = false;
    {
      lumo::ReadIndex hold(node.index_lock);
      const uint64_t now = node.index_lock.ChangeCount();
      const lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
      const int32_t count = node.count;
      if (first) {
        listed = now;
        published = table_->record_count();
      } else if (now != before) {
        from = lumo::EntryOfRecord(entries, count, last) + 1;
      }
      before = now;
      const int32_t left = count - from;
      n = left < kChangedChunk ? left : kChangedChunk;
      for (int32_t k = 0; k < n; ++k) chunk[k] = entries[from + k].record;
      more = left > n;
    }
    if (n != 0) last = chunk[n - 1];
    // While the entries stayed as they were when the report began, only an
    // insert then in flight can be unpublished (a look at the table's word,
    // not at the record's line); once they moved, a record's index tells.
    const bool moved = before != listed;
    for (int32_t k = 0; k < n; ++k) {
      if (moved ? lumo::InsertionIndex(chunk[k]) >= published : !table_->Published(chunk[k])) {
        passed_over = true;
        continue;
      }
      fn(context, chunk[k]);
      ++reported;
    }
    if (!more) break;
    from += n;
  }
  return passed_over ? listed - 1 : listed;
}

// A cursor keeps, for each node, the node's change count (moved by
// every write bracket) and the index lock's (moved by every Insert into the
// node) as last seen. The counts only grow, so a node whose counts equal
// the cursor's has had no bracket opened and no insert since.
int64_t CLUMOTableExtImpl::ChangedSince(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                                        void* context) {
  CLUMOTableImpl& table = *table_;
  const uint64_t need = uint64_t{2} * table.node_count_;
  if (cursor == nullptr) return static_cast<int64_t>(need);
  if (words != need) return -1;
  int64_t reported = 0;
  for (uint32_t at = 0; at < table.node_count_; ++at) {
    CLUMOTableImpl::HashNode& node = table.Node(at);
    uint64_t* seen = cursor + size_t{2} * at;
    const uint64_t written = table.locks_[at].changes.Count();
    const uint64_t inserted = node.index_lock.ChangeCount();
    if (written == seen[0] && inserted == seen[1]) continue;
    seen[0] = written;
    seen[1] = fn == nullptr ? inserted : ReportNode(node, fn, context, reported);
  }
  return reported;
}
