// The extension's changes: ChangedSince, the records of the nodes changed
// since a caller's cursor of the nodes' change counts; and the second set's
// exact changes (ILUMOTableExt2): polls of a cursor, open cursors read
// through the summary of changed nodes, and the waits, on a cursor or on a
// watch of keys (change_watch.h).
#include <atomic>
#include <cstdint>

#include "t_os/compiler.h"
#include "t_os/racy_copy.h"
#include "table/change_cursor.h"
#include "table/change_watch.h"
#include "table/index_lock.h"
#include "table/lumo_table_ext.h"
#include "table/node_changes.h"
#include "table/node_set.h"
#include "table/publication.h"
#include "table/record_block.h"
#include "table/record_count.h"
#include "table/record_list.h"
#include "table/search.h"
#include "util/tunables.h"

static_assert(LUMO_WAIT_PLACES == lumo::ChangeWatch::kPlaces, "the header's count of places");

namespace {

using lumo::ChangeCursor;
using lumo::KeyWatchWords;
using lumo::kWrapSpan;

// A record's own change count (record_count.h), as a cursor keeps it.
uint16_t RecordCountOf(const DataRef* record) {
  return static_cast<uint16_t>(
      TAVEX2::AtomicLoad(*lumo::CountWord(record), std::memory_order_acquire) >> lumo::kCountShift);
}

// The lines of a record's tag and count word (one line but where the
// DataRef starts one), asked for.
void AskForRecord(const DataRef* record) {
  TAVEX2::Prefetch(lumo::TagWord(record));
  TAVEX2::Prefetch(lumo::CountWord(record));
}

// Node visits are made a batch at a time, in steps that each ask for the
// lines the next one reads (the node's lock line, its last record's, the
// cursor's word of that record), so that the misses of a batch overlap.
constexpr uint32_t kVisitBatch = 64;
// A changed node's records are read under its index lock a chunk at a time
// (util/tunables.h), and reported with no lock held.
using lumo::tunables::kChangedChunk;

}  // namespace

int64_t CLUMOTableExtImpl::ChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                                          void* context) {
  const uint32_t nodes = nodes_.count();
  const uint32_t published = published_.count();
  const uint64_t need = ChangeCursor::Words(nodes, published);
  if (cursor == nullptr) return static_cast<int64_t>(need);
  if (words < ChangeCursor::kHead + uint64_t{nodes}) return -1;
  if (words < need) return LUMO_CURSOR_SHORT;
  if (ChangeCursor(cursor, nodes).seen() > published) return -1;  // not a cursor of this table
  return PollChanges(cursor, published, fn, context);
}

// A poll: the changed nodes (all of them, or those below the summary's
// stamps for an open cursor) and, in each, the records whose own count moved
// since the cursor kept it; then the records inserted since. Node counts are
// read before the records' counts, so a bracket that opens between them is
// seen by the next poll in the node's count (and reported only if the record's
// count moved again since this one read it).
int64_t CLUMOTableExtImpl::PollChanges(uint64_t* words, uint32_t published, LumoChangedFn fn,
                                       void* context) {
  lumo::ChangeWatch& watch = watch_;
  ChangeCursor cursor(words, nodes_.count());
  const uint32_t seen = cursor.seen();
  int64_t reported = 0;
  // A record of the node the cursor knows (a newer one is the inserts'),
  // reported when its count moved, or, with `always`, in any case.
  const auto consider = [&](const DataRef* record, bool always) {
    const uint32_t index = lumo::InsertionIndex(record);
    if (index >= seen) return;
    const uint16_t count = RecordCountOf(record);
    if (!always && count == cursor.record(index)) return;
    cursor.set_record(index, count);
    if (fn != nullptr) fn(context, record);
    ++reported;
  };
  // Every record of node `at` the cursor knows, a chunk at a time, each
  // chunk's records asked for before they are looked at. A node in its first
  // entries is read without its index lock, kept when the lock's count stood
  // still (as the searches read it); a grown one under the lock, where the
  // entries only come in, in key order, so a chunk after an insert starts
  // after the last record read, wherever it went.
  const auto all_of = [&](uint32_t at, bool always) NO_THREAD_SAFETY_ANALYSIS {
    lumo::HashNode& node = nodes_.Node(at);
    const DataRef* chunk[kChangedChunk];
    const auto look = [&](int32_t n) {
      for (int32_t k = 0; k < n; ++k) AskForRecord(chunk[k]);
      for (int32_t k = 0; k < n; ++k) consider(chunk[k], always);
    };
    static_assert(lumo::kEntryStep <= kChangedChunk, "a node's first entries in a chunk");
    const uint64_t changes = node.index_lock.ChangeCount();
    const lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
    if ((changes & 1) == 0 && entries == node.first()) {
      const int32_t n = TAVEX2::AtomicLoad(node.count, std::memory_order_relaxed);
      if (n >= 0 && n <= lumo::kEntryStep) {
        for (int32_t k = 0; k < n; ++k) chunk[k] = TAVEX2::RacyLoad(&entries[k].record);
        if (node.index_lock.Unchanged(changes)) return look(n);
      }
    }
    // The last record read is looked for again only where an insert came
    // between two chunks (the index lock's count moved).
    const DataRef* after = nullptr;
    uint64_t before = 0;
    for (int32_t from = 0;;) {
      int32_t n = 0;
      bool more = false;
      {
        lumo::ReadIndex hold(node.index_lock);
        const uint64_t now = node.index_lock.ChangeCount();
        entries = node.entries.load(std::memory_order_relaxed);
        if (after != nullptr && now != before) from = lumo::EntryOfRecord(entries, node.count, after) + 1;
        before = now;
        const int32_t left = node.count - from;
        n = left < kChangedChunk ? left : kChangedChunk;
        for (int32_t k = 0; k < n; ++k) chunk[k] = entries[from + k].record;
        more = left > n;
      }
      look(n);
      if (!more) break;
      after = chunk[n - 1];
      from += n;
    }
  };
  // The generation the cursor keeps for its next poll, once moved (0 for a
  // cursor that is not open).
  uint64_t next = 0;
  uint64_t visits = 0;
  struct Pending {
    uint32_t at;
    uint64_t now;
    const DataRef* record;
  };
  uint32_t batch[kVisitBatch];
  Pending pending[kVisitBatch];
  uint32_t batched = 0;
  const auto flush = [&] {
    visits += batched;
    uint32_t waiting = 0;
    for (uint32_t b = 0; b < batched; ++b) {
      const uint32_t at = batch[b];
      const lumo::NodeChanges& changes = nodes_.Lock(at).changes;
      uint64_t& kept = cursor.node(at);
      const uint64_t now = changes.Count();
      // A bracket open now closes unstamped: the node is stamped for the
      // next poll, which then sees the close.
      if ((now & 1) != 0 && next != 0) watch.Raise(at, next);
      if (now == kept) continue;
      // Brackets from the one the cursor saw open, or the one after those
      // it saw closed, to the last one opened: one alone is the node's mark.
      const uint64_t first = kept >> 1;
      const uint64_t last = ((now + 1) >> 1) - 1;
      const bool always = now - kept >= kWrapSpan;
      const DataRef* only = first == last && !always ? changes.RecordOf(first) : nullptr;
      if (only != nullptr) {
        AskForRecord(only);
        pending[waiting++] = Pending{at, now, only};
        continue;
      }
      if (seen != 0) all_of(at, always);
      kept = now;
    }
    for (uint32_t p = 0; p < waiting; ++p) {
      const uint32_t index = lumo::InsertionIndex(pending[p].record);
      if (index < seen) TAVEX2::Prefetch(cursor.record_word(index));
    }
    for (uint32_t p = 0; p < waiting; ++p) {
      consider(pending[p].record, false);
      cursor.node(pending[p].at) = pending[p].now;
    }
    batched = 0;
  };
  const auto queue = [&](uint32_t at) {
    TAVEX2::Prefetch(&nodes_.Lock(at));
    batch[batched++] = at;
    if (batched == kVisitBatch) flush();
  };
  const bool open = cursor.opened_on(table_) && watch.CursorOpen(cursor.opening());
  if (open && cursor.since() != 0 && lumo::ChangeWatch::SummaryServes()) {
    if (watch.StampedSince(cursor.since())) {
      next = watch.Advance();
      watch.ForEachStampedSince(cursor.since(), queue);
      flush();
      cursor.set_since(next);
    }
  } else {
    // The generation moves before the nodes are read, so that the summary
    // covers from then on what this reading may miss.
    next = open ? watch.Advance() : 0;
    for (uint32_t at = 0; at < nodes_.count(); ++at) queue(at);
    flush();
    if (open) cursor.set_since(next);
  }
  for (uint32_t index = seen; index < published; ++index) {
    const DataRef* record = *records_.Slot(index);
    cursor.set_record(index, RecordCountOf(record));
    if (fn != nullptr) fn(context, record);
    ++reported;
  }
  cursor.set_seen(published);
  cursor.set_visits(visits);
  return reported;
}

int32_t CLUMOTableExtImpl::OpenChanges(uint64_t* words, uint32_t size) {
  if (words == nullptr || size < ChangeCursor::kHead + uint64_t{nodes_.count()}) return -1;
  ChangeCursor cursor(words, nodes_.count());
  if (cursor.opened_on(table_) && watch_.CursorOpen(cursor.opening())) return -1;
  const uint64_t opening = watch_.OpenCursor();
  if (opening == 0) return LUMO_NO_WAIT_PLACE;
  cursor.set_open(table_, opening);
  cursor.set_since(0);  // its next poll reads every node
  return 0;
}

int32_t CLUMOTableExtImpl::CloseChanges(uint64_t* words, uint32_t size) {
  if (words == nullptr || size < ChangeCursor::kHead + uint64_t{nodes_.count()}) return -1;
  ChangeCursor cursor(words, nodes_.count());
  if (!cursor.opened_on(table_) || !watch_.CloseCursor(cursor.opening())) return -1;
  cursor.set_open(nullptr, 0);
  cursor.set_since(0);
  return 0;
}

int64_t CLUMOTableExtImpl::WaitChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                                              void* context, uint32_t timeout_us) {
  const int64_t first = ChangedRecords(cursor, words, fn, context);
  if (first != 0 || cursor == nullptr) return first;
  lumo::ChangeWatch& watch = watch_;
  const int32_t place = watch.TakePlace();
  if (place < 0) return LUMO_NO_WAIT_PLACE;
  watch.AddWaiter(place, true);
  const int64_t found =
      watch.Wait(place, timeout_us, [&] { return ChangedRecords(cursor, words, fn, context); });
  watch.RemoveWaiter(place, true);
  watch.GivePlace(place);
  return found;
}

// A watch is open here while its place is still its own: a copy of its
// words closed first leaves it not open.
bool CLUMOTableExtImpl::OpenHere(const lumo::KeyWatchWords& watch) const {
  return watch.opened_on(table_) && watch_.Owns(watch.place(), watch.serial());
}

int64_t CLUMOTableExtImpl::OpenWatch(const DataRef* keys, uint32_t count, uint64_t* words,
                                     uint32_t size) {
  if (keys == nullptr || count == 0 || count > LUMO_BASKET_MAX_KEYS) return -1;
  if (words == nullptr) return static_cast<int64_t>(KeyWatchWords::Words(count));
  KeyWatchWords watch(words);
  if (size != KeyWatchWords::Words(count) || OpenHere(watch)) return -1;
  lumo::ChangeWatch& changes = watch_;
  const int32_t place = changes.TakePlace();
  if (place < 0) return LUMO_NO_WAIT_PLACE;
  changes.ClearRecords(place);
  for (uint32_t i = 0; i < count; ++i) {
    const DataRef& key = keys[i];
    watch.set_record(i, nullptr);
    watch.seen(i) = KeyWatchWords::kNeverSeen;
    if (key.data == nullptr) continue;
    const uint32_t at = nodes_.NodeOf(key);
    const DataRef* record = nodes_.SearchAny(nodes_.PrefetchNode(at), key).record;
    watch.set_record(i, record);
    if (record != nullptr) changes.AddRecord(place, record);
    lumo::ChangeWatch::WatchNode(nodes_.Lock(at).changes, place);
  }
  changes.AddWaiter(place, false);
  watch.Open(table_, keys, count, place, changes.Own(place), lumo::WrapsNow());
  return 0;
}

// The records' counts are read between two reads of the process's count of
// wraps: while it stood still since the watch's last look no record's count
// came back, so a count as the watch kept it is of no bracket since; where it
// moved, such a record is judged by its node's count, which the watch keeps
// as read before the record's.
int64_t CLUMOTableExtImpl::LookAtWatch(uint64_t* words, uint32_t count, LumoReadFn fn,
                                       void* context) {
  KeyWatchWords watch(words);
  bool came = false;  // records of absent keys inserted since
  for (uint32_t i = 0; i < count; ++i) {
    if (const DataRef* record = watch.record(i)) {
      AskForRecord(record);
      continue;
    }
    const DataRef& key = watch.keys()[i];
    if (key.data == nullptr) continue;
    const DataRef* record = nodes_.SearchAny(nodes_.PrefetchNode(nodes_.NodeOf(key)), key).record;
    if (record == nullptr) continue;
    watch.set_record(i, record);
    watch_.AddRecord(watch.place(), record);
    came = true;
  }
  const uint64_t wraps = lumo::WrapsNow();
  uint16_t own[LUMO_BASKET_MAX_KEYS];
  for (uint32_t i = 0; i < count; ++i) {
    if (const DataRef* record = watch.record(i)) own[i] = RecordCountOf(record);
  }
  const bool wrapped = wraps != watch.wraps() || lumo::WrapsNow() != wraps;
  int64_t changed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const DataRef* record = watch.record(i);
    if (record == nullptr) continue;
    const lumo::NodeChanges& node = nodes_.LockOfRecord(record)->changes;
    uint64_t& seen = watch.seen(i);
    if (seen != KeyWatchWords::kNeverSeen && KeyWatchWords::RecordCount(seen) == own[i] &&
        !(wrapped && KeyWatchWords::NodeMovedFar(seen, node.Count()))) {
      continue;
    }
    const uint64_t before = node.Count();
    seen = KeyWatchWords::State(before, RecordCountOf(record));
    if (fn != nullptr) fn(context, i, record);
    ++changed;
  }
  watch.set_wraps(wraps);
  // Its brackets signal the watch once every writer sees it in the filter;
  // until then this look reported it (its first), so nothing is missed.
  if (came) lumo::ChangeWatch::Share();
  return changed;
}

int64_t CLUMOTableExtImpl::WaitWatch(uint64_t* words, uint32_t size, LumoReadFn fn, void* context,
                                     uint32_t timeout_us) {
  if (words == nullptr || size < KeyWatchWords::kHead) return -1;
  KeyWatchWords watch(words);
  if (!OpenHere(watch) || size != KeyWatchWords::Words(watch.count())) return -1;
  const uint32_t count = watch.count();
  return watch_.Wait(watch.place(), timeout_us,
                     [&] { return LookAtWatch(words, count, fn, context); });
}

int32_t CLUMOTableExtImpl::CloseWatch(uint64_t* words, uint32_t size) {
  if (words == nullptr || size < KeyWatchWords::kHead) return -1;
  KeyWatchWords watch(words);
  if (!OpenHere(watch) || size != KeyWatchWords::Words(watch.count()) ||
      !watch_.Disown(watch.place(), watch.serial())) {
    return -1;
  }
  const int32_t place = watch.place();
  for (uint32_t i = 0; i < watch.count(); ++i) {
    const DataRef& key = watch.keys()[i];
    if (key.data != nullptr) {
      lumo::ChangeWatch::UnwatchNode(nodes_.Lock(nodes_.NodeOf(key)).changes, place);
    }
  }
  watch_.RemoveWaiter(place, false);
  watch_.GivePlace(place);
  watch.Close();
  return 0;
}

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

