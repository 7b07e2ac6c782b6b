// The extension's copies: CopyOut and CopyMany, one record at a time, and
// CopyBasket, several as of one moment (see Thread safety in lumo_table.h).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "t_os/compiler.h"
#include "t_os/racy_copy.h"
#include "t_os/read_sides.h"
#include "table/batch_window.h"
#include "table/lumo_table_ext.h"
#include "table/node_brackets.h"
#include "table/node_set.h"
#include "table/publication.h"
#include "table/record_block.h"
#include "table/record_count.h"
#include "table/search.h"
#include "util/tunables.h"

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

// The tries and pauses of a copy without a lock (util/tunables.h).
using lumo::tunables::kCopyTries;
using lumo::tunables::kCopyWriterPauses;
}  // namespace

// Records never move and a key's record never changes, so the record is
// searched once; its bytes are copied without a lock while no write bracket
// of it is open (see Thread safety in lumo_table.h), and beside one, or after
// writers kept changing it, under the node's read side.
int64_t CLUMOTableExtImpl::CopyAt(uint32_t at, const DataRef& record, uint32_t offset, void* out,
                                  uint32_t length, const char* call) {
  lumo::NodeLock& node = nodes_.Lock(at);
  for (int attempt = 0; attempt < kCopyTries; ++attempt) {
    const uint64_t wraps = lumo::WrapsNow();
    uint64_t tag = lumo::SettledTag(&record, 0);
    if (lumo::Writing(tag)) {
      // The record this thread holds for writing would never settle.
      if (node.lock.HeldByMe() && node.updated == &record) {
        return brackets_.SelfAsk(node, call, int64_t{-1});
      }
      tag = lumo::SettledTag(&record, kCopyWriterPauses);
      if (lumo::Writing(tag)) break;  // a long write: wait for it as a reader
    }
    const uint32_t copied = CopySpan(record, offset, static_cast<char*>(out), length, kRacy);
    if (lumo::RecordUnchanged(&record, tag) && lumo::WrapsUnchanged(wraps)) return copied;
  }
  if (brackets_.ReadWithin(node, call) != 0) return -1;  // no room
  const uint32_t copied = CopySpan(record, offset, static_cast<char*>(out), length, kLocked);
  brackets_.UnreadWithin(node);
  return copied;
}

int64_t CLUMOTableExtImpl::CopyOut(const DataRef* key, uint32_t offset, void* out,
                                   uint32_t length) {
  if (lumo::Unusable(key) || out == nullptr) return -1;
  const uint32_t at = nodes_.NodeOf(*key);
  const DataRef* record = nodes_.SearchAny(nodes_.PrefetchNode(at), *key).record;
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
  lumo::RecordsAhead<false>(nodes_, keys, count, [&](uint32_t i, const DataRef* record, uint32_t at) {
    char* place = static_cast<char*>(out) + size_t{i} * stride;
    copied[i] = record == nullptr ? -1 : CopyAt(at, *record, offset, place, length, "CopyMany");
    done += copied[i] >= 0;
  });
  return done;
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
  for (int attempt = 0; attempt < kCopyTries; ++attempt) {
    const uint32_t published = published_.count();
    bool absent = false;
    lumo::Overlapped<false>(nodes_, keys, count, [&](uint32_t i, const DataRef* record, uint32_t /*node*/) {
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
      seen[i] = lumo::SettledTag(record, kCopyWriterPauses);
      settled = !lumo::Writing(seen[i]);
      if (!settled) break;  // a long write (or this thread's own): wait for it as a reader
      copied[i] = CopySpan(*record, offset, to + size_t{i} * stride, length, kRacy);
      ++present;
    }
    if (!settled) break;
    uint32_t i = 0;
    while (i < count && (records[i] == nullptr || lumo::RecordUnchanged(records[i], seen[i]))) ++i;
    if (i == count && lumo::WrapsUnchanged(wraps) &&
        (!absent || published_.count() == published)) {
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
  uint32_t node_of[LUMO_BASKET_MAX_KEYS];  // each key's node, hashed once
  uint32_t nodes[LUMO_BASKET_MAX_KEYS];
  bool taken[LUMO_BASKET_MAX_KEYS];
  uint32_t involved = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (keys[i].data != nullptr) nodes[involved++] = node_of[i] = nodes_.NodeOf(keys[i]);
  }
  std::sort(nodes, nodes + involved);
  involved = static_cast<uint32_t>(std::unique(nodes, nodes + involved) - nodes);
  TAVEX2::CReadWriteLock* locks[LUMO_BASKET_MAX_KEYS];
  for (uint32_t j = 0; j < involved; ++j) {
    locks[j] = &nodes_.Lock(nodes[j]).lock;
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
        key.data == nullptr ? nullptr : nodes_.SearchAny(nodes_.Node(node_of[i]), key).record;
    copied[i] = -1;
    if (record == nullptr) continue;
    const lumo::NodeLock& node = nodes_.Lock(node_of[i]);
    if (node.lock.HeldByMe() && node.updated == record) {
      answer = brackets_.SelfAsk(node, "CopyBasket", -1);
      break;
    }
    copied[i] = CopySpan(*record, offset, out + size_t{i} * stride, length, kLocked);
    ++present;
  }
  LetGo(locks, taken, involved);
  return answer == 0 ? present : answer;
}

