// The reader/writer locks of the platform layer and the change count that
// readers without a lock validate against.
//
// Both locks keep one 64-bit state word and a queue word beside it. Only a
// thread that must wait writes the queue word, and only while a writer is
// inside, so that the writer's release is a plain store when no one waits:
// an uncontended update costs one compare-exchange (its acquire), and a
// reader one on each side. Only a thread that must wait enters the OS
// (through a parking word shared by the locks whose addresses hash alike,
// so that a lock keeps no word of its own for sleepers).
//
// Typical use, a node of the table:
//   lock.ReadAcquire(&TAVEX2::ReadSides::Passing);  ...   lock.ReadRelease();
#ifndef LUMO_T_OS_RW_LOCK_H_
#define LUMO_T_OS_RW_LOCK_H_

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "t_os/t_os.h"
#include "t_os/thread_annotations.h"
#include "util/tunables.h"

namespace TAVEX2 {

// What a reader that a waiting writer holds back may do: the answer of a
// pass check (see CReadWriteLock).
enum class PassState : uint32_t {
  kHoldsNone,  // the thread holds no node lock: it waits
  kHolds,      // it holds some, but no writer waits for them: it waits
  kMayPass,    // a writer waits for a lock it holds, or it holds a write side
};
using PassCheck = PassState (*)();
class CReadWriteLock;
// Whether the calling thread holds a read side of a lock: its taker's record
// tells (read_sides.h), the lock only counts its readers.
using ReadsHeldCheck = bool (*)(const CReadWriteLock* lock);

namespace detail {

class RwStateTestPeer;

struct NoQueue {};

// The state machine shared by both locks; kQueued gives it the queue word
// (the node lock), without which a waiter that finds a writer inside counts
// itself in the state word and the writer's release is a compare-exchange
// (the index lock, which keeps to one word).
//
// State word, low half: readers inside. High half: the writer bit; the
// admission bit, flipped when a writer's release lets in the readers that
// waited in the state word (held back by a waiting writer before it got in)
// and cleared once none is left to look at it; the sleepers bit; writers
// waiting (13 bits); readers waiting (16 bits).
//
// Queue word (kQueued): readers that came while a writer was inside (16 bits), the
// bit of sleepers that came then, the bit of a release folding the queue
// in, and a generation that each fold moves on.
//
// While the writer bit is set, only the writer writes the state word: a
// thread that finds a writer inside only reads it, and counts itself (to be
// let in with the held-back readers) or marks its sleep in the queue word.
// So the writer's release can tell from the two words, which lie on its own
// line, whether anyone waits; when no one does it stores the state with no
// read-modify-write. A waiter that marks its sleep in the queue word makes
// every other thread pass a full barrier before it looks at the state again
// (os::SerializeOthers), so either the releaser's load after its store
// sees the mark and wakes it, or the waiter sees the released state.
template <bool kQueued, class Waits>
class RwState {
 public:
  static constexpr int32_t kNotHeld = 1;
  static constexpr int32_t kTooManyReaders = 2;
  static constexpr int32_t kBusy = 3;

  constexpr RwState() = default;
  RwState(const RwState&) = delete;
  RwState& operator=(const RwState&) = delete;

  // Each fast path guesses the usual state (free, or held by just the
  // caller) and tries one compare-exchange from it, with no load before it:
  // a lock word not in this core's cache is then fetched once, for writing.
  int32_t ReadAcquire(PassCheck pass) {
    uint64_t s = 0;
    if (Move(s, kReader, std::memory_order_acquire)) return 0;
    if ((s & kHoldsBackReaders) == 0 && (s & kReaders) != kReaders &&
        Move(s, s + kReader, std::memory_order_acquire)) {
      return 0;
    }
    return ReadAcquireSlow(s, pass);
  }
  // The fast paths alone: 0 with the side taken, or kBusy where the slow
  // path must look (the matching ReadAcquire or WriteAcquire then takes it).
  int32_t ReadAcquireGuess() {
    uint64_t s = 0;
    if (Move(s, kReader, std::memory_order_acquire)) return 0;
    return (s & kHoldsBackReaders) == 0 && (s & kReaders) != kReaders &&
                   Move(s, s + kReader, std::memory_order_acquire)
               ? 0
               : kBusy;
  }
  int32_t WriteAcquireGuess() {
    uint64_t s = 0;
    return Move(s, kWriter, std::memory_order_acquire) ? 0 : kBusy;
  }
  int32_t ReadAcquireContended(PassCheck pass) {
    return ReadAcquireSlow(word_.load(std::memory_order_relaxed), pass);
  }
  int32_t WriteAcquireContended() { return WriteAcquireSlow(word_.load(std::memory_order_relaxed)); }
  // ReadAcquire that never waits: kBusy, taking nothing, where it would.
  int32_t TryReadAcquire(PassCheck pass);
  int32_t ReadRelease() {
    uint64_t s = kReader;
    return Move(s, 0, std::memory_order_release) ? 0 : ReadReleaseSlow(s);
  }
  int32_t WriteAcquire() {
    uint64_t s = 0;
    return Move(s, kWriter, std::memory_order_acquire) ? 0 : WriteAcquireSlow(s);
  }
  // REQUIRES: the calling thread holds the write side (a call from any other
  // thread may hand the lock on while its holder is inside).
  int32_t WriteRelease() {
    if constexpr (kQueued) {
      const uint64_t s = word_.load(std::memory_order_relaxed);
      if (s == kWriter && (queue_.load(std::memory_order_relaxed) & kQueueBusy) == 0) {
        word_.store(0, std::memory_order_release);
        OrderStoreBeforeLoad();
        // A waiter that marked its sleep after the load above.
        if ((queue_.load(std::memory_order_relaxed) & kQueueSleepers) != 0) WakeQueueSleepers();
        return 0;
      }
      return WriteReleaseSlow(s);
    } else {
      uint64_t s = kWriter;
      return Move(s, 0, std::memory_order_release) ? 0 : WriteReleaseSlow(s);
    }
  }

  // Whether a writer waits for the readers inside (or for a place among
  // them). Sequentially consistent: a writer that starts to wait counts
  // itself, then looks for readers asleep that may now pass it.
  bool WritersWaiting() const {
    return (word_.load(std::memory_order_seq_cst) & kWaitingWriters) != 0;
  }
  bool WriterWaitingOrInside() const {
    return (word_.load(std::memory_order_relaxed) & kHoldsBackReaders) != 0;
  }
  bool WriterInside() const { return (word_.load(std::memory_order_relaxed) & kWriter) != 0; }
  bool Taken() const { return (word_.load(std::memory_order_relaxed) & (kReaders | kWriter)) != 0; }
  uint64_t Word() const { return word_.load(std::memory_order_relaxed); }
  uint64_t Queue() const {
    if constexpr (kQueued) {
      return queue_.load(std::memory_order_relaxed);
    } else {
      return 0;
    }
  }

  // The widths of the counts, for the tests of their limits.
  static constexpr uint64_t kMostReaders = 0xFFFFFFFFu;
  static constexpr uint64_t kMostWaitingWriters = 0x1FFF;
  static constexpr uint64_t kMostWaitingReaders = 0xFFFF;
  static constexpr uint64_t kMostQueuedReaders = 0xFFFF;

 private:
  friend class RwStateTestPeer;

  static constexpr uint64_t kReader = 1;
  static constexpr uint64_t kReaders = kMostReaders;
  static constexpr uint64_t kWriter = uint64_t{1} << 32;
  static constexpr uint64_t kAdmitted = uint64_t{1} << 33;
  static constexpr uint64_t kSleepers = uint64_t{1} << 34;
  static constexpr uint64_t kWaitingWriter = uint64_t{1} << 35;
  static constexpr uint64_t kWaitingWriters = kMostWaitingWriters << 35;
  static constexpr uint64_t kWaitingReader = uint64_t{1} << 48;
  static constexpr uint64_t kWaitingReaders = kMostWaitingReaders << 48;
  static constexpr uint64_t kHoldsBackReaders = kWriter | kWaitingWriters;

  static constexpr uint64_t kQueuedReader = 1;
  static constexpr uint64_t kQueuedReaders = kMostQueuedReaders;
  static constexpr uint64_t kQueueSleepers = uint64_t{1} << 16;
  static constexpr uint64_t kQueueFolding = uint64_t{1} << 17;
  static constexpr uint64_t kQueueBusy = kQueuedReaders | kQueueSleepers | kQueueFolding;
  static constexpr uint64_t kGeneration = uint64_t{1} << 32;

  // One compare-exchange of the state from `seen` to `next`; on failure
  // `seen` holds the state found instead.
  bool Move(uint64_t& seen, uint64_t next, std::memory_order order) {
    return word_.compare_exchange_strong(seen, next, order, std::memory_order_relaxed);
  }
  int32_t ReadAcquireSlow(uint64_t s, PassCheck pass);
  int32_t WriteAcquireSlow(uint64_t s);
  // Release from `s`, the state last seen.
  int32_t ReadReleaseSlow(uint64_t s);
  int32_t WriteReleaseSlow(uint64_t s);
  // A reader that found a writer inside in `s`: counts itself in the queue
  // and waits for the writer's release. 0 when that release let it in (it is
  // inside), kBusy when the writer left without counting it (it looks again).
  int32_t WaitInQueue(uint64_t s, PassCheck pass);
  // Sleeps until a release or a writer's wait that may concern this waiter,
  // which saw the state `s`; returns at once when the state has moved on.
  // `holder`, where given, is the pass check of a waiter that holds node
  // locks: a writer that starts to wait for one of them also wakes it, as it
  // may pass then.
  void Sleep(uint64_t s, PassCheck holder);
  // Wakes the sleepers of this lock.
  void WakeSleepers();
  void WakeQueueSleepers();

  std::atomic<uint64_t> word_{0};
  [[no_unique_address]] std::conditional_t<kQueued, std::atomic<uint64_t>, NoQueue> queue_{};
};
using NodeLockState = RwState<true, lumo::tunables::NodeLockWaits>;
using IndexLockState = RwState<false, lumo::tunables::IndexLockWaits>;
extern template class RwState<true, lumo::tunables::NodeLockWaits>;
extern template class RwState<false, lumo::tunables::IndexLockWaits>;

}  // namespace detail

// The node lock: a phase-fair reader/writer lock whose reads in any order
// never deadlock, and whose sides belong to the thread that took them. Each
// operation answers 0 on success. The write side knows its holder: only that
// thread releases it, and that thread asking for the lock again (or a reader
// asking for the write side, where its record is asked) is answered
// kSelfHeld at once instead of waiting for itself. The read sides are only
// counted: their takers keep the record that tells whose they are
// (read_sides.h) and release only their own.
//
// What it guarantees:
// - A writer that starts waiting holds back every reader that comes after it
//   (but those that pass, below); it gets in once the readers inside when it
//   came have left, after the writers that get in before it (waiting writers
//   get in one at a time, in no fixed order) and the readers each of them
//   lets in, and once no reader passes it.
// - Readers held back by a writer get in together when it releases, ahead of
//   any writer still waiting, which then waits only for them.
// - Passing: ReadAcquire(pass) asks `pass` whether the calling thread holds
//   any node lock and whether a writer waits for one it holds (or it holds a
//   write side). A reader held back by a waiting writer passes it while the
//   answer is kMayPass, looking again whenever a writer starts to wait for
//   readers; it never passes a writer inside. So readers that hold read
//   sides and take more, in any order, of any number of locks, never wait
//   for a writer that waits for one of them, and a writer is passed only by
//   readers that some writer waits for: its wait is bounded by the readers
//   inside and by those they keep out, not by how long unrelated read sides
//   are held. A null `pass` (or kHoldsNone) never passes.
// - A waiter spins briefly (its side's Spin of NodeLockWaits, some tens of
//   microseconds, the last few looks yielding), then sleeps in the OS until
//   a release or a writer's wait that concerns it wakes it.
// Limits: a lock holds at most 2^32 - 1 read sides at once; past that
// ReadAcquire answers kTooManyReaders and takes nothing. Beyond 65535 waiting
// readers or 8191 waiting writers, a further waiter waits uncounted until a
// place is free, then as any other.
class CAPABILITY("reader/writer lock") CReadWriteLock {
 public:
  static constexpr int32_t kNotHeld = detail::NodeLockState::kNotHeld;
  static constexpr int32_t kTooManyReaders = detail::NodeLockState::kTooManyReaders;
  static constexpr int32_t kBusy = detail::NodeLockState::kBusy;
  static constexpr int32_t kSelfHeld = 4;

  constexpr CReadWriteLock() = default;
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  // The usual state is guessed first: the holder is looked for only where
  // the guess fails, so an uncontended acquire reads no more of the line.
  int32_t ReadAcquire(PassCheck pass = nullptr) ACQUIRE_SHARED() {
    if (state_.ReadAcquireGuess() == 0) return 0;
    return HeldByMe() ? kSelfHeld : state_.ReadAcquireContended(pass);
  }
  // Takes the read side only where ReadAcquire(pass) would not wait: 0, or
  // kBusy (a writer inside, or waiting and not passed), kTooManyReaders or
  // kSelfHeld with nothing taken.
  int32_t TryReadAcquire(PassCheck pass = nullptr) NO_THREAD_SAFETY_ANALYSIS {
    const int32_t answer = state_.TryReadAcquire(pass);
    return answer == kBusy && HeldByMe() ? kSelfHeld : answer;
  }
  // REQUIRES: this thread holds a read side. Answers kNotHeld, releasing
  // nothing, when no reader is inside.
  int32_t ReadRelease() RELEASE_SHARED() { return state_.ReadRelease(); }
  // A thread that holds a read side (told by `reads_held`, asked only when
  // the lock is not free) is answered kSelfHeld too, with nothing taken.
  int32_t WriteAcquire(ReadsHeldCheck reads_held = nullptr) ACQUIRE() {
    if (state_.WriteAcquireGuess() != 0) {
      if (HeldByMe() || (reads_held != nullptr && reads_held(this))) return kSelfHeld;
      state_.WriteAcquireContended();
    }
    owner_.store(os::CurrentThreadTag(), std::memory_order_relaxed);
    return 0;
  }
  // Answers kNotHeld, releasing nothing, when this thread does not hold the
  // write side.
  int32_t WriteRelease() RELEASE() {
    if (!HeldByMe()) return kNotHeld;
    owner_.store(0, std::memory_order_relaxed);
    return state_.WriteRelease();
  }
  // Whether this thread holds the write side. Only the holder stores its
  // own tag, so a relaxed load that sees this thread's is its own store.
  bool HeldByMe() const {
    return owner_.load(std::memory_order_relaxed) == os::CurrentThreadTag();
  }

  // Whether a writer waits for this lock's readers: for the pass checks.
  bool WritersWaiting() const { return state_.WritersWaiting(); }
  // Whether a writer waits or holds: for tests, which must tell when a
  // writer they started has begun to wait.
  bool WriterWaitingOrInside() const { return state_.WriterWaitingOrInside(); }
  bool WriterInside() const { return state_.WriterInside(); }
  // Whether any thread holds a side: a table freed so is its caller's fault.
  bool Taken() const { return state_.Taken(); }

 private:
  friend class detail::RwStateTestPeer;

  detail::NodeLockState state_;
  std::atomic<uintptr_t> owner_{0};  // the write side's holder, 0 when none
};
static_assert(sizeof(CReadWriteLock) == 24, "a node lock is three words");

// A reader/writer lock for short holds that never nest and never wait for
// another lock inside (a node's index): the node lock's order of readers and
// writers, with no passing.
class CAPABILITY("reader/writer lock") CBriefReadWriteLock {
 public:
  static constexpr int32_t kNotHeld = detail::NodeLockState::kNotHeld;

  constexpr CBriefReadWriteLock() = default;
  CBriefReadWriteLock(const CBriefReadWriteLock&) = delete;
  CBriefReadWriteLock& operator=(const CBriefReadWriteLock&) = delete;

  int32_t ReadAcquire() ACQUIRE_SHARED() { return state_.ReadAcquire(nullptr); }
  int32_t ReadRelease() RELEASE_SHARED() { return state_.ReadRelease(); }
  int32_t WriteAcquire() ACQUIRE() { return state_.WriteAcquire(); }
  int32_t WriteRelease() RELEASE() { return state_.WriteRelease(); }

 private:
  detail::IndexLockState state_;
};
static_assert(sizeof(CBriefReadWriteLock) == 8, "an index lock is one word");

// A change count, for readers that read what a lock guards without taking
// it (a sequence lock): a writer that holds the write side calls Begin
// before it changes anything and End when it is done, so the count is odd in
// between and moves with every writer. A reader keeps what it read only if
// Count() was even before and Unchanged(that count) after. Only the holder
// of the write side calls Begin and End. 64 bits: it does not come back to a
// value within any stall of a reader.
class CChangeCount {
 public:
  constexpr CChangeCount() = default;
  CChangeCount(const CChangeCount&) = delete;
  CChangeCount& operator=(const CChangeCount&) = delete;

  // Release: a reader that sees the odd count also sees what came before
  // the write side was taken.
  void Begin() { BeginAt(OwnCount()); }
  // Begin for a holder that has read the count already (OwnCount).
  void BeginAt(uint64_t own) {
    count_.store(own | 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);  // the count before the changes
  }
  void End() {
    count_.store((count_.load(std::memory_order_relaxed) | 1) + 1, std::memory_order_release);
  }
  uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  // The count as the holder of the write side, its only writer, reads it.
  uint64_t OwnCount() const { return count_.load(std::memory_order_relaxed); }
  bool Unchanged(uint64_t seen) const {
    std::atomic_thread_fence(std::memory_order_acquire);  // the reads before the count
    return count_.load(std::memory_order_relaxed) == seen;
  }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace TAVEX2

#endif  // LUMO_T_OS_RW_LOCK_H_
