// The window of keys in flight of the extension's batched calls (FindMany,
// ReadMany, CopyMany, CopyBasket): a key is hashed and its node's line and
// first entries are asked for kNodeAhead keys before it is searched, a grown
// node's entries kEntriesAhead keys before, so each search finds its lines
// arriving and the misses of different keys overlap (the distances are
// tunables, util/tunables.h).
#ifndef LUMO_TABLE_BATCH_WINDOW_H_
#define LUMO_TABLE_BATCH_WINDOW_H_

#include <cstdint>

#include "lumo_types.h"
#include "t_os/compiler.h"
#include "table/node_set.h"
#include "table/search.h"
#include "util/tunables.h"

namespace lumo {

using tunables::kEntriesAhead;
using tunables::kNodeAhead;
using tunables::kRecordAhead;
inline constexpr uint32_t kWindow = 2 * kNodeAhead;  // a power of two above kNodeAhead
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;
static_assert((kWindow & (kWindow - 1)) == 0 && kWindow > kNodeAhead, "window ring");

// Searches keys[0, count) of `nodes` with their misses overlapped and calls
// found(i, record or null, node) for each in order. kWritesNode: each node's
// lock line is asked for too, for writing (a read side is taken there); else
// that line is not touched, so that a writer of the node keeps it.
template <bool kWritesNode, class Found>
LUMO_INLINE_HOT void Overlapped(const NodeSet& nodes, const DataRef* keys, uint32_t count,
                                Found&& found) {
  uint32_t node_of[kWindow];
  const auto start = [&](uint32_t j) {
    const DataRef& key = keys[j];
    uint32_t at = kNoNode;
    if (key.data != nullptr) {
      at = nodes.NodeOf(key);
      nodes.PrefetchNode(at);
      if constexpr (kWritesNode) TAVEX2::PrefetchForWrite(&nodes.Lock(at));
    }
    node_of[j % kWindow] = at;
  };
  const auto follow = [&](uint32_t j) {
    const uint32_t at = node_of[j % kWindow];
    if (at == kNoNode) return;
    const auto* entries = static_cast<const IndexEntry*>(NodeSet::EntriesHint(nodes.Node(at)));
    if (entries != nodes.Node(at).first()) {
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
    const DataRef* record = at == kNoNode ? nullptr : nodes.SearchAny(nodes.Node(at), keys[i]).record;
    found(i, record, at);
  }
}

// Overlapped, with each found record's first lines asked for when its key is
// searched and deliver(i, record or null, node) called kRecordAhead keys
// later, so that the records' misses overlap too and no lock taken for one
// is held while the next keys are searched.
template <bool kWritesNode, class Deliver>
LUMO_INLINE_HOT void RecordsAhead(const NodeSet& nodes, const DataRef* keys, uint32_t count,
                                  Deliver&& deliver) {
  struct Pending {
    const DataRef* record;
    uint32_t node;
  };
  Pending pending[kRecordAhead];
  const auto send = [&](uint32_t i) {
    const Pending& p = pending[i % kRecordAhead];
    deliver(i, p.record, p.node);
  };
  Overlapped<kWritesNode>(nodes, keys, count, [&](uint32_t i, const DataRef* record, uint32_t node) {
    if (record != nullptr) {
      TAVEX2::Prefetch(record);
      TAVEX2::Prefetch(reinterpret_cast<const char*>(record) + 64);
    }
    if (i >= kRecordAhead) send(i - kRecordAhead);
    pending[i % kRecordAhead] = Pending{record, node};
  });
  for (uint32_t i = count > kRecordAhead ? count - kRecordAhead : 0; i < count; ++i) send(i);
}

}  // namespace lumo

#endif  // LUMO_TABLE_BATCH_WINDOW_H_
