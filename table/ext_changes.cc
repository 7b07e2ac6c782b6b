// The extension's exact changes (ilumo_table_ext.h, ILUMOTableExt2): polls of
// a cursor, open cursors read through the summary of changed nodes, and the
// waits, on a cursor or on a watch of keys (change_watch.h).
#include <atomic>
#include <cstdint>
#include <cstring>

#include "t_os/compiler.h"
#include "table/change_watch.h"
#include "table/index_lock.h"
#include "table/lumo_table.h"
#include "table/lumo_table_ext.h"
#include "table/node_changes.h"
#include "table/record_block.h"
#include "table/search.h"

static_assert(LUMO_WAIT_PLACES == lumo::ChangeWatch::kPlaces, "the header's count of places");

namespace {

// A record's own change count (record_count.h), as a cursor keeps it.
uint16_t RecordCountOf(const DataRef* record) {
  return static_cast<uint16_t>(__atomic_load_n(lumo::TagWord(record), __ATOMIC_ACQUIRE) >>
                               lumo::kTagCountShift);
}

// A node whose count moved this much (2 a bracket) may have a record whose
// own count, of 16 bits and also moved by 2 a bracket, came back to a value
// it had.
constexpr uint64_t kWrapSpan = uint64_t{1} << 16;

// A cursor of ChangedRecords: a head, each node's change count as last seen,
// then each record's, four to a word. The head: the summary's generation
// that the next poll looks from (0: it reads every node), how many records
// there were, and the table the cursor is open on (0 when none).
class Cursor {
 public:
  static constexpr uint32_t kHead = 4;
  static uint64_t Words(uint32_t nodes, uint32_t records) {
    return kHead + uint64_t{nodes} + (uint64_t{records} + 3) / 4;
  }

  Cursor(uint64_t* words, uint32_t nodes) : words_(words), records_(words + kHead + nodes) {}

  uint64_t since() const { return words_[0]; }
  void set_since(uint64_t generation) { words_[0] = generation; }
  uint32_t seen() const { return static_cast<uint32_t>(words_[1]); }
  void set_seen(uint32_t records) { words_[1] = records; }
  bool open_on(const void* table) const { return words_[2] == Address(table); }
  void set_open(const void* table) { words_[2] = Address(table); }
  uint64_t& node(uint32_t at) { return words_[kHead + at]; }
  uint16_t record(uint32_t index) const {
    return static_cast<uint16_t>(records_[index / 4] >> (index % 4 * 16));
  }
  void set_record(uint32_t index, uint16_t count) {
    const uint32_t shift = index % 4 * 16;
    uint64_t& word = records_[index / 4];
    word = (word & ~(uint64_t{0xFFFF} << shift)) | uint64_t{count} << shift;
  }

 private:
  static uint64_t Address(const void* table) { return reinterpret_cast<uintptr_t>(table); }

  uint64_t* const words_;
  uint64_t* const records_;
};

// A watch of OpenWatch: a head (the table it is open on, the keys' address,
// their count and the watch's place), then for each key its record (0 while
// absent) and what the watch last saw of it.
class Watch {
 public:
  static constexpr uint32_t kHead = 3;
  static constexpr uint64_t kNeverSeen = ~uint64_t{0};
  static uint64_t Words(uint32_t count) { return kHead + uint64_t{2} * count; }

  explicit Watch(uint64_t* words) : words_(words) {}

  bool open_on(const void* table) const { return words_[0] == reinterpret_cast<uintptr_t>(table); }
  const DataRef* keys() const { return reinterpret_cast<const DataRef*>(words_[1]); }
  uint32_t count() const { return static_cast<uint32_t>(words_[2]); }
  int32_t place() const { return static_cast<int32_t>(words_[2] >> 32); }
  void Open(const void* table, const DataRef* keys, uint32_t count, int32_t place) {
    words_[0] = reinterpret_cast<uintptr_t>(table);
    words_[1] = reinterpret_cast<uintptr_t>(keys);
    words_[2] = uint64_t{count} | uint64_t{static_cast<uint32_t>(place)} << 32;
  }
  void Close() { words_[0] = 0; }
  const DataRef* record(uint32_t i) const {
    return reinterpret_cast<const DataRef*>(words_[kHead + 2 * i]);
  }
  void set_record(uint32_t i, const DataRef* record) {
    words_[kHead + 2 * i] = reinterpret_cast<uintptr_t>(record);
  }
  uint64_t& seen(uint32_t i) { return words_[kHead + 2 * i + 1]; }

  // What a watch keeps of a record: its count, and its node's read before
  // it, so that a node count moved by kWrapSpan or more since tells that
  // the record's count may have come back.
  static uint64_t State(uint64_t node_count, uint16_t record_count) {
    return node_count << 16 | record_count;
  }
  static bool Changed(uint64_t seen, uint64_t node_after, uint16_t record_count) {
    return seen == kNeverSeen || static_cast<uint16_t>(seen) != record_count ||
           (node_after - (seen >> 16)) % (uint64_t{1} << 48) >= kWrapSpan;
  }

 private:
  uint64_t* const words_;
};

// Node visits are made a few at a time, their lock lines asked for first.
constexpr uint32_t kVisitBatch = 16;
// A grown node's records are read under its index lock this many at a time.
constexpr int32_t kRecordChunk = 64;

}  // namespace

int64_t CLUMOTableExtImpl::ChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                                          void* context) {
  const uint32_t nodes = table_->node_count_;
  const uint32_t published = table_->record_count();
  const uint64_t need = Cursor::Words(nodes, published);
  if (cursor == nullptr) return static_cast<int64_t>(need);
  if (words < Cursor::kHead + uint64_t{nodes}) return -1;
  if (words < need) return LUMO_CURSOR_SHORT;
  if (Cursor(cursor, nodes).seen() > published) return -1;  // not a cursor of this table
  return PollChanges(cursor, words, published, fn, context);
}

// A poll: the changed nodes (all of them, or those below the summary's
// stamps for an open cursor) and, in each, the records whose own count moved
// since the cursor kept it; then the records inserted since. Node counts are
// read before the records' counts, so a bracket that opens between them is
// seen by the next poll in the node's count (and reported only if the record's
// count moved again since this one read it).
int64_t CLUMOTableExtImpl::PollChanges(uint64_t* words, uint32_t /*size*/, uint32_t published,
                                       LumoChangedFn fn, void* context) {
  CLUMOTableImpl& table = *table_;
  lumo::ChangeWatch& watch = table.watch_;
  Cursor cursor(words, table.node_count_);
  const uint32_t seen = cursor.seen();
  int64_t reported = 0;
  const auto report = [&](const DataRef* record) {
    if (fn != nullptr) fn(context, record);
    ++reported;
  };
  // A record of the node the cursor knows (an older one is the inserts'),
  // reported when its count moved, or, with `always`, in any case.
  const auto consider = [&](const DataRef* record, bool always) {
    const uint32_t index = lumo::InsertionIndex(record);
    if (index >= seen) return;
    const uint16_t count = RecordCountOf(record);
    if (!always && count == cursor.record(index)) return;
    cursor.set_record(index, count);
    report(record);
  };
  uint64_t visits = 0;
  // The generation the cursor keeps for its next poll, once moved (0 for a
  // cursor that is not open).
  uint64_t next = 0;
  const auto visit = [&](uint32_t at) NO_THREAD_SAFETY_ANALYSIS {
    ++visits;
    const lumo::NodeChanges& changes = table.locks_[at].changes;
    uint64_t& kept = cursor.node(at);
    const uint64_t now = changes.Count();
    // A bracket open now closes unstamped: the node is stamped for the next
    // poll, which then sees the close.
    if ((now & 1) != 0 && next != 0) watch.Raise(at, next);
    if (now == kept) return;
    // Brackets from the one the cursor saw open, or the one after those it
    // saw closed, to the last one opened.
    const uint64_t first = kept >> 1;
    const uint64_t last = ((now + 1) >> 1) - 1;
    const bool always = now - kept >= kWrapSpan;
    const DataRef* only = first == last && !always ? changes.RecordOf(first) : nullptr;
    if (only != nullptr) {
      consider(only, false);
    } else if (seen != 0) {
      // Entries only come in, in key order: a chunk after an insert starts
      // after the last record read, wherever it went.
      CLUMOTableImpl::HashNode& node = table.Node(at);
      const DataRef* chunk[kRecordChunk];
      const DataRef* after = nullptr;
      for (int32_t from = 0;;) {
        int32_t n = 0;
        bool more = false;
        {
          lumo::ReadIndex hold(node.index_lock);
          const lumo::IndexEntry* entries = node.entries.load(std::memory_order_relaxed);
          if (after != nullptr) from = lumo::EntryOfRecord(entries, node.count, after) + 1;
          const int32_t left = node.count - from;
          n = left < kRecordChunk ? left : kRecordChunk;
          for (int32_t k = 0; k < n; ++k) chunk[k] = entries[from + k].record;
          more = left > n;
        }
        for (int32_t k = 0; k < n; ++k) consider(chunk[k], always);
        if (!more) break;
        after = chunk[n - 1];
      }
    }
    kept = now;
  };
  uint32_t batch[kVisitBatch];
  uint32_t batched = 0;
  const auto flush = [&] {
    for (uint32_t i = 0; i < batched; ++i) visit(batch[i]);
    batched = 0;
  };
  const auto queue = [&](uint32_t at) {
    TAVEX2::Prefetch(&table.locks_[at]);
    batch[batched++] = at;
    if (batched == kVisitBatch) flush();
  };
  const bool open = cursor.open_on(&table);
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
    for (uint32_t at = 0; at < table.node_count_; ++at) queue(at);
    flush();
    if (open) cursor.set_since(next);
  }
  for (uint32_t index = seen; index < published; ++index) {
    const DataRef* record = *table.records_.Slot(index);
    cursor.set_record(index, RecordCountOf(record));
    report(record);
  }
  cursor.set_seen(published);
  watch.CountVisits(visits);
  return reported;
}

int32_t CLUMOTableExtImpl::OpenChanges(uint64_t* words, uint32_t size) {
  if (words == nullptr || size < Cursor::kHead + uint64_t{table_->node_count_}) return -1;
  Cursor cursor(words, table_->node_count_);
  if (cursor.open_on(table_)) return -1;
  table_->watch_.AddPoller();
  cursor.set_open(table_);
  cursor.set_since(0);  // its next poll reads every node
  return 0;
}

int32_t CLUMOTableExtImpl::CloseChanges(uint64_t* words, uint32_t size) {
  if (words == nullptr || size < Cursor::kHead + uint64_t{table_->node_count_}) return -1;
  Cursor cursor(words, table_->node_count_);
  if (!cursor.open_on(table_)) return -1;
  cursor.set_open(nullptr);
  cursor.set_since(0);
  table_->watch_.RemovePoller();
  return 0;
}

int64_t CLUMOTableExtImpl::WaitChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                                              void* context, uint32_t timeout_us) {
  const int64_t first = ChangedRecords(cursor, words, fn, context);
  if (first != 0 || cursor == nullptr) return first;
  lumo::ChangeWatch& watch = table_->watch_;
  const int32_t place = watch.TakePlace();
  if (place < 0) return LUMO_NO_WAIT_PLACE;
  watch.AddWaiter(place, true);
  const int64_t found =
      watch.Wait(place, timeout_us, [&] { return ChangedRecords(cursor, words, fn, context); });
  watch.RemoveWaiter(place, true);
  watch.GivePlace(place);
  return found;
}

int64_t CLUMOTableExtImpl::OpenWatch(const DataRef* keys, uint32_t count, uint64_t* words,
                                     uint32_t size) {
  if (keys == nullptr || count == 0 || count > LUMO_BASKET_MAX_KEYS) return -1;
  if (words == nullptr) return static_cast<int64_t>(Watch::Words(count));
  Watch watch(words);
  if (size != Watch::Words(count) || watch.open_on(table_)) return -1;
  CLUMOTableImpl& table = *table_;
  lumo::ChangeWatch& changes = table.watch_;
  const int32_t place = changes.TakePlace();
  if (place < 0) return LUMO_NO_WAIT_PLACE;
  changes.ClearRecords(place);
  for (uint32_t i = 0; i < count; ++i) {
    const DataRef& key = keys[i];
    watch.set_record(i, nullptr);
    watch.seen(i) = Watch::kNeverSeen;
    if (key.data == nullptr) continue;
    const uint32_t at = table.NodeOf(key);
    const DataRef* record = table.SearchAny(table.PrefetchNode(at), key).record;
    watch.set_record(i, record);
    if (record != nullptr) changes.AddRecord(place, record);
    lumo::ChangeWatch::WatchNode(table.locks_[at].changes, place);
  }
  changes.AddWaiter(place, false);
  watch.Open(table_, keys, count, place);
  return 0;
}

// Reads each record's count between two reads of its node's: the state kept
// is of the node before the record's, and a move is judged by the node after.
int64_t CLUMOTableExtImpl::LookAtWatch(uint64_t* words, uint32_t count, LumoReadFn fn,
                                       void* context) {
  CLUMOTableImpl& table = *table_;
  Watch watch(words);
  int64_t changed = 0;
  bool came = false;  // records of absent keys inserted since
  for (uint32_t i = 0; i < count; ++i) {
    const DataRef* record = watch.record(i);
    if (record == nullptr) {
      const DataRef& key = watch.keys()[i];
      if (key.data == nullptr) continue;
      record = table.SearchAny(table.PrefetchNode(table.NodeOf(key)), key).record;
      if (record == nullptr) continue;
      watch.set_record(i, record);
      table.watch_.AddRecord(watch.place(), record);
      came = true;
    }
    const lumo::NodeChanges& node = table.NodeOfRecord(record)->changes;
    const uint64_t before = node.Count();
    const uint16_t own = RecordCountOf(record);
    if (!Watch::Changed(watch.seen(i), node.Count(), own)) continue;
    watch.seen(i) = Watch::State(before, own);
    if (fn != nullptr) fn(context, i, record);
    ++changed;
  }
  // Its brackets signal the watch once every writer sees it in the filter;
  // until then this look reported it (its first), so nothing is missed.
  if (came) lumo::ChangeWatch::Share();
  return changed;
}

int64_t CLUMOTableExtImpl::WaitWatch(uint64_t* words, uint32_t size, LumoReadFn fn, void* context,
                                     uint32_t timeout_us) {
  if (words == nullptr || size < Watch::kHead) return -1;
  Watch watch(words);
  if (!watch.open_on(table_) || size != Watch::Words(watch.count())) return -1;
  const uint32_t count = watch.count();
  return table_->watch_.Wait(watch.place(), timeout_us,
                             [&] { return LookAtWatch(words, count, fn, context); });
}

int32_t CLUMOTableExtImpl::CloseWatch(uint64_t* words, uint32_t size) {
  if (words == nullptr || size < Watch::kHead) return -1;
  Watch watch(words);
  if (!watch.open_on(table_) || size != Watch::Words(watch.count())) return -1;
  CLUMOTableImpl& table = *table_;
  const int32_t place = watch.place();
  for (uint32_t i = 0; i < watch.count(); ++i) {
    const DataRef& key = watch.keys()[i];
    if (key.data != nullptr) {
      lumo::ChangeWatch::UnwatchNode(table.locks_[table.NodeOf(key)].changes, place);
    }
  }
  table.watch_.RemoveWaiter(place, false);
  table.watch_.GivePlace(place);
  watch.Close();
  return 0;
}
