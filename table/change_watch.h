// What a table keeps for those who follow its changes: the summary of changed
// nodes, which lets a poll of an open cursor cost what changed rather than a
// look at every node, and the places where waiters sleep until a change.
//
// The summary is a tree of generation stamps: one per node, one per 64 of
// those, and so on up to a top of at most 64. A stamp holds the generation
// in which a bracket of a node below it last opened. A poll that finds
// changes moves the generation on; the next poll of its cursor looks only
// below stamps of the generation it moved to or later. The stamps only grow
// and no poll clears one, so any number of cursors follow the same summary,
// each from its own generation. An unchanged stamp is only read, so its line
// stays in every writer's cache; a writer stores one only when it is older
// than the generation, once per node and generation.
//
// Thread safety
// -------------
// Writers take no lock here and fence nothing: the pollers and waiters, who
// are few and slower, make every other thread pass a full barrier
// (Share) where the argument needs one.
// 1. A writer opens a bracket (NodeChanges::Begin, count odd), then, while a
//    cursor is open, loads the generation, stamps its node top-down when its
//    node's stamp is older, and loads the generation again, all over while
//    the two loads differ. Its last round read one generation G twice.
// 2. A poll that finds a stamp at its cursor's generation or later moves the
//    generation on (from X to X + 1, a read-modify-write), makes every thread
//    pass a barrier, and only then reads the stamps and the nodes; its cursor
//    keeps X + 1.
// 3. So for a writer's last round (G) and the first poll P of a cursor whose
//    move read X >= G: the writer's second load read G before P's move, so it
//    came before the barrier P made the writer pass, and the writer's count
//    and stamps before it are seen by P's reads. P's cursor kept from its
//    previous move some X' + 1 <= G (that move read X' < G), so P looks below
//    the writer's stamps, and finds the node. A poll of the cursor that sees
//    no stamp at its generation or later (and moves nothing) is one that the
//    writer's stamps did not yet reach: it started before the bracket had
//    opened, as the caller tells it (the writer's call had not returned).
// 4. Stamps are raised top-down, so a writer that finds its node's stamp new
//    enough knows the stamps above it are too.
// 5. A bracket's close stamps nothing: a poll that sees a node's bracket
//    open stamps the node at the generation its cursor keeps, so that the
//    cursor's next poll looks at the node again (and sees the close).
// 6. The feed stamps only while a cursor is open (`pollers`); a cursor that
//    opens makes every thread pass a barrier and then reads every node once,
//    so a writer that did not see it open has its count seen by that read.
//    Where the process cannot make other threads pass a barrier, open cursors
//    read every node at each poll instead.
//
// Waiting: a waiter takes a place (one of kPlaces), whose word it sleeps on.
// A watch of keys fills its place's filter of its records, sets the place's
// bit in each watched node's marks (NodeChanges::watches), and a waiter on
// the whole table its bit in `waiting`; then it makes every thread pass a
// barrier: a writer whose bracket closes after that sees the bits and the
// filter, and the changes before it are seen by the waiter's look at its
// records. A writer that closes a bracket of a watched node, of a record the
// place's filter may hold (or an insert, or with a waiter on the whole
// table), fences, then signals each such place that is armed: it moves the
// place's word and clears its armed bit (one waker per arming), and wakes
// the waiter where it had gone to sleep (set its asleep bit): a waiter that
// is still looking finds its word moved when it would sleep, and looks again.
// A waiter arms its word (a read-modify-write and a fence), looks at its
// records, and sleeps only while the word is as it left it armed; so either
// the writer sees it armed, or the waiter's look sees the change.
#ifndef LUMO_TABLE_CHANGE_WATCH_H_
#define LUMO_TABLE_CHANGE_WATCH_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "t_os/t_os.h"
#include "table/node_changes.h"
#include "util/tunables.h"

class CLUMOTableTestPeer;

namespace lumo {

class ChangeWatch {
 public:
  // Watches of keys and waiters on the whole table, at once.
  static constexpr uint32_t kPlaces = 64;
  // A waiter's longest sleep where the process cannot make other threads
  // pass a barrier: it then looks again at least this often.
  static constexpr uint32_t kUnservedSleepUs = 1000;
  // How often a waiter looks at its word before it sleeps (util/tunables.h).
  static constexpr int kSpinsBeforeSleep = tunables::kWaiterSpins;

  ChangeWatch() = default;
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Takes the summary and the places for `nodes` nodes, one heap block of
  // BlockBytes(nodes); false, holding nothing, when the heap has no room.
  bool Start(uint32_t nodes);
  static size_t BlockBytes(uint32_t nodes);

  // The feed's side: after a bracket of node `at` opened.
  void Opened(uint32_t at) {
    if ((followers_.load(std::memory_order_relaxed) & kPollers) != 0) Stamp(at);
  }
  // After a bracket of `record` in `node` closed (its write side let go),
  // or, with a null record, after a record was inserted into the node.
  void Changed(const NodeChanges& node, const DataRef* record) {
    if ((followers_.load(std::memory_order_relaxed) & kWaiters) == 0) return;
    const uint64_t places = node.watches().load(std::memory_order_relaxed) |
                            hot_->waiting.load(std::memory_order_relaxed);
    if (places != 0) Signal(places, record);
  }

  // Openings: what an open cursor or watch keeps of its claim on the table,
  // a slot and a serial. A copy of the caller's words carries the same
  // opening; the first of them closed ends it and the others then read as
  // not open, so that no count of the table is taken off twice.
  // Cursors (while any is open the feed stamps the summary): OpenCursor
  // answers a nonzero opening, or 0 when kPlaces cursors are open.
  uint64_t OpenCursor();
  bool CloseCursor(uint64_t opening);
  bool CursorOpen(uint64_t opening) const {
    const uint64_t slot = opening & kSlotMask;
    const auto serial = static_cast<uint32_t>(opening >> kSerialShift);
    return serial != 0 && slot < kPlaces &&
           openings_->cursor[slot].load(std::memory_order_acquire) == serial;
  }
  // Watches: the holder of a taken place owns it by a serial (Own answers
  // it); Disown ends the ownership once, answering whether it did.
  uint32_t Own(int32_t place);
  bool Owns(int32_t place, uint32_t serial) const {
    return serial != 0 && place >= 0 && static_cast<uint32_t>(place) < kPlaces &&
           places_[place].owner.load(std::memory_order_acquire) == serial;
  }
  bool Disown(int32_t place, uint32_t serial);
  // Whether an open cursor's polls may read the summary.
  static bool SummaryServes() { return TAVEX2::os::CanSerializeOthers(); }
  // Moves the generation on and makes every thread pass a barrier; answers
  // the generation that the next poll of the cursor looks from.
  uint64_t Advance();
  // Whether a node's stamp is at generation `since` or later.
  bool StampedSince(uint64_t since) const;
  // Raises node `at`'s stamps to `generation` where they are older, top-down.
  void Raise(uint32_t at, uint64_t generation);
  // Calls visit(node) for each node stamped at `since` or later, in order.
  template <class Visit>
  void ForEachStampedSince(uint64_t since, Visit&& visit) const {
    Descend(levels_ - 1, 0, size_[levels_ - 1], since, visit);
  }

  // Places: the index of a free one, taken, or -1 when all are taken.
  int32_t TakePlace();
  void GivePlace(int32_t place);
  // A watch of keys looks at `node` from `place`, or stops (a node a watch
  // names twice is watched once: the bit is the watch's).
  static void WatchNode(NodeChanges& node, int32_t place) {
    node.watches().fetch_or(uint64_t{1} << place, std::memory_order_relaxed);
  }
  static void UnwatchNode(NodeChanges& node, int32_t place) {
    node.watches().fetch_and(~(uint64_t{1} << place), std::memory_order_relaxed);
  }
  // A waiter (a watch of keys, or one on the whole table with `whole` set)
  // begins to be signalled at `place`, with every thread made to pass a
  // barrier; or ends.
  void AddWaiter(int32_t place, bool whole);
  void RemoveWaiter(int32_t place, bool whole);
  // A watch's records: a bracket of another record of a watched node then
  // signals the watch only where the place's filter of its records mistakes
  // it for one (a few in a hundred for 64 records). ClearRecords, then
  // AddRecord each, before AddWaiter; a record added later (an absent key
  // come present) is signalled once every thread passed a barrier (Share).
  void ClearRecords(int32_t place);
  void AddRecord(int32_t place, const DataRef* record);
  // Makes every other thread pass a barrier; where the process cannot, only
  // this one (the summary then serves no poll, and a waiter sleeps at most
  // kUnservedSleepUs between its looks).
  static void Share() {
    if (!TAVEX2::os::SerializeOthers()) std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  // Runs look() (the count it found, or a negative code) until it answers
  // anything but 0, sleeping at `place` between its looks until a signal or
  // until `timeout_us` microseconds have passed since the call; answers what
  // look() last answered (0 on time out). REQUIRES: the caller holds `place`.
  template <class Look>
  int64_t Wait(int32_t place, uint32_t timeout_us, Look&& look);

 private:
  friend class ::CLUMOTableTestPeer;  // the tests' look at a waiter's sleep

  struct alignas(64) Hot {
    std::atomic<uint64_t> waiting{0};  // the places of the waiters on the table
  };
  // followers_: the open cursors in its low half, the watches of keys and
  // waiters on the table in its high half.
  static constexpr uint64_t kPoller = 1;
  static constexpr uint64_t kPollers = 0xFFFFFFFFu;
  static constexpr uint64_t kWaiter = uint64_t{1} << 32;
  static constexpr uint64_t kWaiters = ~kPollers;
  struct alignas(64) Generation {
    std::atomic<uint64_t> value{1};
  };
  struct alignas(64) Taken {
    std::atomic<uint64_t> places{0};   // the places in use
    std::atomic<uint64_t> cursors{0};  // the slots of open cursors in use
    std::atomic<uint32_t> serial{0};   // the last opening's serial
  };
  // Each open cursor's serial, by slot (0: none).
  struct alignas(64) Openings {
    std::atomic<uint32_t> cursor[kPlaces] = {};
  };
  static constexpr uint64_t kSlotMask = 0xFF;
  static constexpr int kSerialShift = 8;
  // A place of a waiter: its word, and a filter of its records (two bits a
  // record, of kFilterBits).
  static constexpr uint32_t kFilterWords = 15;
  static constexpr uint32_t kFilterBits = kFilterWords * 64;
  struct alignas(64) Place {
    // kArmed, kAsleep, and above them a count that moves with each signal.
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> owner{0};  // the serial of the watch that holds it (0: none)
    std::atomic<uint64_t> filter[kFilterWords] = {};
  };
  static uint64_t FilterHash(const DataRef* record) {
    return (reinterpret_cast<uintptr_t>(record) >> 4) * 0x9E3779B97F4A7C15u;
  }
  static uint32_t FilterBit(uint64_t half) {
    return static_cast<uint32_t>(((half & 0xFFFFFFFFu) * kFilterBits) >> 32);
  }
  bool MayWatch(const Place& place, const DataRef* record) const {
    const uint64_t hash = FilterHash(record);
    const uint32_t a = FilterBit(hash), b = FilterBit(hash >> 32);
    return (place.filter[a / 64].load(std::memory_order_relaxed) >> (a % 64) & 1) != 0 &&
           (place.filter[b / 64].load(std::memory_order_relaxed) >> (b % 64) & 1) != 0;
  }
  static constexpr uint32_t kArmed = 1;   // the waiter looks, and sleeps after
  static constexpr uint32_t kAsleep = 2;  // it sleeps: a signal wakes it
  static constexpr uint32_t kSignal = 4;
  static constexpr int kFanOut = 6;      // 64 stamps below each
  static constexpr int kMostLevels = 6;  // 2^32 nodes
  static constexpr size_t kHeadBytes =
      sizeof(Hot) + sizeof(Generation) + sizeof(Taken) + sizeof(Openings) + kPlaces * sizeof(Place);

  // The number of stamps at each level for `nodes` nodes, the nodes' first;
  // answers the levels.
  static int Levels(uint32_t nodes, uint32_t* size);

  void AddPoller();
  void RemovePoller();
  uint32_t NextSerial();
  // Takes a clear bit of `bits`: its index, or -1 when all are set.
  static int32_t TakeBit(std::atomic<uint64_t>& bits);

  // The writer's rounds (1. above).
  void Stamp(uint32_t at);
  void Signal(uint64_t places, const DataRef* record);
  std::atomic<uint64_t>& StampAt(int level, uint32_t at) const { return stamps_[level][at]; }
  template <class Visit>
  void Descend(int level, uint32_t from, uint32_t to, uint64_t since, Visit& visit) const {
    for (uint32_t i = from; i < to; ++i) {
      if (StampAt(level, i).load(std::memory_order_acquire) < since) continue;
      if (level == 0) {
        visit(i);
      } else {
        const uint32_t below = i << kFanOut;
        const uint32_t end = below + (uint32_t{1} << kFanOut);
        Descend(level - 1, below, end < size_[level - 1] ? end : size_[level - 1], since, visit);
      }
    }
  }

  // The one word every bracket reads, on a line that only those who follow
  // the changes write, when they come and go; it and the pointers after it
  // stay in every writer's cache. The pads keep the table's other members
  // off its line.
  [[maybe_unused]] char pad_before_[64];
  std::atomic<uint64_t> followers_{0};
  // Set by Start, and read only after: what the lines of the block hold,
  // each line written by those who follow the changes, never by the feed
  // but where it stamps or signals.
  void* block_ = nullptr;
  Hot* hot_ = nullptr;
  Generation* generation_ = nullptr;
  Taken* taken_ = nullptr;
  Openings* openings_ = nullptr;
  Place* places_ = nullptr;
  std::atomic<uint64_t>* stamps_[kMostLevels] = {};
  uint32_t size_[kMostLevels] = {};
  int levels_ = 0;
  [[maybe_unused]] char pad_after_[64];
};

template <class Look>
int64_t ChangeWatch::Wait(int32_t place, uint32_t timeout_us, Look&& look) {
  std::atomic<uint32_t>& word = places_[place].word;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Armed before the look, so that a writer that closes a bracket after
    // the look either finds the place armed or changed what the look saw.
    word.fetch_and(~kAsleep, std::memory_order_relaxed);
    word.fetch_or(kArmed, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int64_t found = look();
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (found != 0 || waited >= static_cast<int64_t>(timeout_us)) {
      word.fetch_and(~(kArmed | kAsleep), std::memory_order_relaxed);
      return found;
    }
    uint32_t left = timeout_us - static_cast<uint32_t>(waited);
    if (!SummaryServes() && left > kUnservedSleepUs) left = kUnservedSleepUs;
    // Asleep only while no signal came since the look: a signal moves the word.
    uint32_t armed = word.load(std::memory_order_relaxed);
    bool late = false;  // the time ran out while it spun
    for (int spin = 1; spin <= kSpinsBeforeSleep && (armed & kArmed) != 0 && !late; ++spin) {
      TAVEX2::CpuRelax();
      armed = word.load(std::memory_order_relaxed);
      if (spin % 64 == 0) {
        late = std::chrono::steady_clock::now() - start >= std::chrono::microseconds(timeout_us);
      }
    }
    if (!late && (armed & kArmed) != 0 &&
        word.compare_exchange_strong(armed, armed | kAsleep, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
      TAVEX2::os::WaitWhileEqualFor(&word, armed | kAsleep, left);
    }
  }
}

}  // namespace lumo

#endif  // LUMO_TABLE_CHANGE_WATCH_H_
