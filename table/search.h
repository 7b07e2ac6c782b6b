// The searches of a node set (node_set.h), inlined into every call that
// looks a key up (Find, the brackets, the extension's calls): without the
// node's index lock where the node still keeps its first entries, under it
// where it has grown, and answering only records that readers may see (see
// Thread safety in lumo_table.h).
#ifndef LUMO_TABLE_SEARCH_H_
#define LUMO_TABLE_SEARCH_H_

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "t_os/compiler.h"
#include "t_os/racy_copy.h"
#include "table/index_lock.h"
#include "table/key_hash.h"
#include "table/node_index.h"
#include "table/node_set.h"
#include "table/record_block.h"

namespace lumo {

template <class Order>
LUMO_INLINE_HOT IndexEntry NodeSet::SearchLockedIn(HashNode& node,
                                                  const typename Order::Probe& probe) const {
  IndexEntry found{0, nullptr};
  // The entries' line is fetched while the index lock is taken.
  TAVEX2::Prefetch(EntriesHint(node));
  {
    ReadIndex hold_index(node.index_lock);
    const IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
    const int32_t at = ExactSearch<Order>(entries, node.count, probe);
    if (at >= 0) found = entries[at];
  }
  if (found.record != nullptr && !Published(found.record)) found.record = nullptr;
  return found;
}

template <class Order>
LUMO_INLINE_HOT bool NodeSet::SearchUnlockedIn(const HashNode& node,
                                               const typename Order::Probe& probe,
                                               IndexEntry* found) const
    NO_THREAD_SAFETY_ANALYSIS {
  const uint64_t changes = node.index_lock.ChangeCount();
  const IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
  if ((changes & 1) != 0 || entries != node.first()) return false;
  const int32_t count = TAVEX2::AtomicLoad(node.count, std::memory_order_relaxed);
  if (count < 0 || count > kEntryStep) return false;  // read while it grew
  if constexpr (std::is_same_v<Order, IntKeyOrder>) {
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
    *found = record != nullptr && Published(record) ? IndexEntry{word, record}
                                                    : IndexEntry{0, nullptr};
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
      if (WordPrefix(word) >= prefix) break;
    }
    IndexEntry ties[kEntryStep];
    int32_t tied = 0;
    while (i < count && WordPrefix(word) == prefix) {
      ties[tied++] = IndexEntry{word, TAVEX2::RacyLoad(&entries[i].record)};
      // The record's first line and its key copy's (the line before, for a
      // record that starts one), which the compare below reads; a far
      // copy's place would take a read.
      TAVEX2::Prefetch(ties[tied - 1].record);
      if (WordDistance(word) != kFarKey) TAVEX2::Prefetch(EntryKeyTail(ties[tied - 1]));
      if (++i < count) word = TAVEX2::RacyLoad(&entries[i].key);
    }
    if (!node.index_lock.Unchanged(changes)) return false;
    *found = IndexEntry{0, nullptr};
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
LUMO_INLINE_HOT IndexEntry NodeSet::SearchAnyIn(HashNode& node,
                                               const typename Order::Probe& probe) const {
  IndexEntry found;
  return SearchUnlockedIn<Order>(node, probe, &found) ? found : SearchLockedIn<Order>(node, probe);
}

// The probe is made once, for both tries.
LUMO_INLINE_HOT IndexEntry NodeSet::SearchAny(HashNode& node, const DataRef& key) const {
  return int_keys() ? SearchAnyIn<IntKeyOrder>(node, IntKey(key))
                    : SearchAnyIn<TextKeyOrder>(node, MakeTextProbe(key));
}

// The position of `record`'s entry among entries[0, count), count when there
// is none: entries are in key order, not record order, so a scan. Its loads
// may race Insert, so it serves without the index lock as under it.
LUMO_INLINE_HOT int32_t EntryOfRecord(const IndexEntry* entries, int32_t count,
                                      const DataRef* record) {
  int32_t i = 0;
  while (i < count && TAVEX2::RacyLoad(&entries[i].record) != record) ++i;
  return i;
}

LUMO_INLINE_HOT bool NodeSet::EntryWordOf(HashNode& node, const DataRef* record,
                                          uint64_t* word) const NO_THREAD_SAFETY_ANALYSIS {
  const IndexEntry* first = node.first();
  const uint64_t changes = node.index_lock.ChangeCount();
  const IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
  if ((changes & 1) == 0 && entries == first) {
    const int32_t count = TAVEX2::AtomicLoad(node.count, std::memory_order_relaxed);
    if (count >= 0 && count <= kEntryStep) {
      const int32_t i = EntryOfRecord(entries, count, record);
      const uint64_t key = i < count ? TAVEX2::RacyLoad(&entries[i].key) : 0;
      if (node.index_lock.Unchanged(changes)) {
        *word = key;
        return i < count;
      }
    }
  }
  ReadIndex hold_index(node.index_lock);
  entries = node.entries.load(std::memory_order_relaxed);
  const int32_t i = EntryOfRecord(entries, node.count, record);
  if (i == node.count) return false;
  *word = entries[i].key;
  return true;
}

}  // namespace lumo

#endif  // LUMO_TABLE_SEARCH_H_
