// The extension's ChangedSince: the records changed since a caller's
// cursor of the nodes' change counts.
#include <cstdint>

#include "table/index_lock.h"
#include "table/lumo_table_ext.h"
#include "table/node_set.h"
#include "table/publication.h"
#include "table/record_block.h"
#include "table/search.h"
#include "util/tunables.h"

namespace {
// A changed node's records are read under its index lock a chunk at a time
// (util/tunables.h), and reported with no lock held.
using lumo::tunables::kChangedChunk;
}  // namespace

// Reports every record of `node` that was published when the report began,
// once each, and answers the index count to keep: the one read then, or,
// when an entry of a record not yet published was passed over, one that no
// later count equals (odd, below it), so that the next call reports the
// node again. Entries are only ever added, in key order, so when Insert
// moved them between two chunks the next chunk starts after the last entry
// read, wherever it went; records added meanwhile are left to the next call
// (the count moved), which also bounds the report when fn itself inserts.
uint64_t CLUMOTableExtImpl::ReportNode(uint32_t at, LumoChangedFn fn, void* context,
                                       int64_t& reported) {
  lumo::HashNode& node = nodes_.Node(at);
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
        published = published_.count();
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
      if (moved ? lumo::InsertionIndex(chunk[k]) >= published : !nodes_.Published(chunk[k])) {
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
  const uint64_t need = uint64_t{2} * nodes_.count();
  if (cursor == nullptr) return static_cast<int64_t>(need);
  if (words != need) return -1;
  int64_t reported = 0;
  for (uint32_t at = 0; at < nodes_.count(); ++at) {
    lumo::HashNode& node = nodes_.Node(at);
    uint64_t* seen = cursor + size_t{2} * at;
    const uint64_t written = nodes_.Lock(at).changes.Count();
    const uint64_t inserted = node.index_lock.ChangeCount();
    if (written == seen[0] && inserted == seen[1]) continue;
    seen[0] = written;
    seen[1] = fn == nullptr ? inserted : ReportNode(at, fn, context, reported);
  }
  return reported;
}

