// The searches of a table's hash nodes, inlined into every call that looks a
// key up (Find, the brackets, the extension's calls): without the node's
// index lock where the node still keeps its first entries, under it where
// it has grown, and answering only records that readers may see (see Thread
// safety in lumo_table.h).
#ifndef LUMO_TABLE_SEARCH_H_
#define LUMO_TABLE_SEARCH_H_

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "t_os/compiler.h"
#include "t_os/racy_copy.h"
#include "table/index_lock.h"
#include "table/key_hash.h"
#include "table/lumo_table.h"
#include "table/node_index.h"
#include "table/record_block.h"

bool CLUMOTableImpl::Published(const DataRef* record) const {
  // Acquire pairs with Insert's release stores: seeing another value than
  // this record means its count was stored before. A search rarely meets the
  // one record in flight, so its look at the index stays off the hot path.
  if (in_flight_.load(std::memory_order_acquire) != record) [[likely]] return true;
  return lumo::InsertionIndex(record) < record_count_.load(std::memory_order_acquire);
}


template <class Order>
LUMO_INLINE_HOT lumo::IndexEntry CLUMOTableImpl::SearchLockedIn(
    HashNode& node, const typename Order::Probe& probe) {
  lumo::IndexEntry found{0, nullptr};
  // The entries' line is fetched while the index lock is taken.
  TAVEX2::Prefetch(EntriesHint(node));
  {
    lumo::ReadIndex hold_index(node.index_lock);
    const lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
    const int32_t at = lumo::ExactSearch<Order>(entries, node.count, probe);
    if (at >= 0) found = entries[at];
  }
  if (found.record != nullptr && !Published(found.record)) found.record = nullptr;
  return found;
}

template <class Order>
LUMO_INLINE_HOT bool CLUMOTableImpl::SearchUnlockedIn(const HashNode& node,
                                                      const typename Order::Probe& probe,
                                                      lumo::IndexEntry* found) const
    NO_THREAD_SAFETY_ANALYSIS {
  const uint64_t changes = node.index_lock.ChangeCount();
  const lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
  if ((changes & 1) != 0 || entries != node.first()) return false;
  const int32_t count = __atomic_load_n(&node.count, __ATOMIC_RELAXED);
  if (count < 0 || count > kEntryStep) return false;  // read while it grew
  if constexpr (std::is_same_v<Order, lumo::IntKeyOrder>) {
    // An integer key is compared in place, the ascending keys one by one
    // (fewer instructions than a binary search over a node's few entries).
    int32_t i = 0;
    uint32_t key = 0;
    for (; i < count; ++i) {
      key = static_cast<uint32_t>(TAVEX2::RacyLoad(&entries[i].key));
      if (key >= probe) break;
    }
    const uint64_t word = key;
    DataRef* record = i < count && key == probe ? TAVEX2::RacyLoad(&entries[i].record) : nullptr;
    // The record's first line comes while the search validates, for the
    // callers that read it (a prefetch never faults, so a torn read is harmless).
    TAVEX2::Prefetch(record);
    if (!node.index_lock.Unchanged(changes)) return false;
    *found = record != nullptr && Published(record) ? lumo::IndexEntry{word, record}
                                                    : lumo::IndexEntry{0, nullptr};
    return true;
  } else {
    // A text key's prefix is compared in place; the entries whose prefix ties
    // are copied, and their key copies read once the count shows the copy
    // whole (an entry read while it moved may name another record).
    const uint64_t prefix = probe.prefix;
    int32_t i = 0;
    uint64_t word = 0;
    for (; i < count; ++i) {
      word = TAVEX2::RacyLoad(&entries[i].key);
      if (lumo::WordPrefix(word) >= prefix) break;
    }
    lumo::IndexEntry ties[kEntryStep];
    int32_t tied = 0;
    while (i < count && lumo::WordPrefix(word) == prefix) {
      ties[tied++] = lumo::IndexEntry{word, TAVEX2::RacyLoad(&entries[i].record)};
      // The record's first line and its key copy's (the line before, for a
      // record that starts one), which the compare below reads; a far
      // copy's place would take a read.
      TAVEX2::Prefetch(ties[tied - 1].record);
      if (lumo::WordDistance(word) != lumo::kFarKey) TAVEX2::Prefetch(lumo::EntryKeyTail(ties[tied - 1]));
      if (++i < count) word = TAVEX2::RacyLoad(&entries[i].key);
    }
    if (!node.index_lock.Unchanged(changes)) return false;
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
  return SearchUnlockedIn<Order>(node, probe, &found) ? found : SearchLockedIn<Order>(node, probe);
}

// The probe is made once, for both tries.
LUMO_INLINE_HOT lumo::IndexEntry CLUMOTableImpl::SearchAny(HashNode& node, const DataRef& key) {
  return int_keys() ? SearchAnyIn<lumo::IntKeyOrder>(node, lumo::IntKey(key))
                    : SearchAnyIn<lumo::TextKeyOrder>(node, lumo::MakeTextProbe(key));
}

namespace lumo {
// The position of `record`'s entry among entries[0, count), count when there
// is none: entries are in key order, not record order, so a scan. Its loads
// may race Insert, so it serves without the index lock as under it.
LUMO_INLINE_HOT int32_t EntryOfRecord(const IndexEntry* entries, int32_t count,
                                      const DataRef* record) {
  int32_t i = 0;
  while (i < count && TAVEX2::RacyLoad(&entries[i].record) != record) ++i;
  return i;
}
}  // namespace lumo

LUMO_INLINE_HOT bool CLUMOTableImpl::EntryWordOf(HashNode& node, const DataRef* record,
                                                 uint64_t* word) NO_THREAD_SAFETY_ANALYSIS {
  const lumo::IndexEntry* first = node.first();
  const uint64_t changes = node.index_lock.ChangeCount();
  const lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
  if ((changes & 1) == 0 && entries == first) {
    const int32_t count = __atomic_load_n(&node.count, __ATOMIC_RELAXED);
    if (count >= 0 && count <= kEntryStep) {
      const int32_t i = lumo::EntryOfRecord(entries, count, record);
      const uint64_t key = i < count ? TAVEX2::RacyLoad(&entries[i].key) : 0;
      if (node.index_lock.Unchanged(changes)) {
        *word = key;
        return i < count;
      }
    }
  }
  lumo::ReadIndex hold_index(node.index_lock);
  entries = node.entries.load(std::memory_order_relaxed);
  const int32_t i = lumo::EntryOfRecord(entries, node.count, record);
  if (i == node.count) return false;
  *word = entries[i].key;
  return true;
}

#endif  // LUMO_TABLE_SEARCH_H_
