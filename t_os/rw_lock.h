// The reader/writer locks of the platform layer and the change count that
// readers without a lock validate against.
//
// Both locks keep one 64-bit state word; the uncontended path of every
// acquire and release is one compare-exchange on it, and only a thread that
// must wait enters the OS (through a parking word shared by the locks whose
// addresses hash alike, so that a lock keeps no word of its own for sleepers).
//
// Typical use, a node of the table:
//   const uint64_t since = TAVEX2::ReadSides::Since();  // what this thread holds
//   lock.ReadAcquire(since);   ...   lock.ReadRelease();
#ifndef LUMO_T_OS_RW_LOCK_H_
#define LUMO_T_OS_RW_LOCK_H_

#include <atomic>
#include <cstdint>

#include "t_os/t_os.h"
#include "t_os/thread_annotations.h"

namespace TAVEX2 {

// The pass epoch: a process-wide count that a waiting writer moves on (only
// when it must wait for readers) and that a thread reads when it goes from
// holding no read side to holding one. A thread's reading of it then tells
// which writers came after the thread began holding what it holds.
// Acquire: read before the lock it is taken for, so that a writer that then
// finds the reader inside moves the epoch past what the reader read.
uint64_t PassEpochNow();

namespace detail {

class RwStateTestPeer;

// The state machine shared by both locks. Low half of the word: readers
// inside. High half: the writer bit; the admission bit, flipped when a writer
// lets in the readers it held back and cleared once none is left to look at
// it; the sleepers bit; writers waiting (13 bits); readers waiting (16 bits).
// `pass`, where given, is the lock's pass epoch (see CReadWriteLock).
class RwState {
 public:
  static constexpr int32_t kNotHeld = 1;
  static constexpr int32_t kTooManyReaders = 2;
  static constexpr uint64_t kHoldsNone = ~uint64_t{0};

  constexpr RwState() = default;
  RwState(const RwState&) = delete;
  RwState& operator=(const RwState&) = delete;

  // Each fast path guesses the usual state (free, or held by just the
  // caller) and tries one compare-exchange from it, with no load before it:
  // a lock word not in this core's cache is then fetched once, for writing.
  int32_t ReadAcquire(uint64_t since, std::atomic<uint64_t>* pass) {
    uint64_t s = 0;
    if (Move(s, kReader, std::memory_order_acquire)) return 0;
    if ((s & kHoldsBackReaders) == 0 && (s & kReaders) != kReaders &&
        Move(s, s + kReader, std::memory_order_acquire)) {
      return 0;
    }
    return ReadAcquireSlow(since, pass);
  }
  int32_t ReadRelease() {
    uint64_t s = kReader;
    return Move(s, 0, std::memory_order_release) ? 0 : ReadReleaseSlow(s);
  }
  int32_t WriteAcquire(std::atomic<uint64_t>* pass) {
    uint64_t s = 0;
    return Move(s, kWriter, std::memory_order_acquire) ? 0 : WriteAcquireSlow(pass);
  }
  int32_t WriteRelease(std::atomic<uint64_t>* pass) {
    uint64_t s = kWriter;
    return Move(s, 0, std::memory_order_release) ? 0 : WriteReleaseSlow(s, pass);
  }

  bool WriterWaitingOrInside() const {
    return (word_.load(std::memory_order_relaxed) & kHoldsBackReaders) != 0;
  }
  uint64_t Word() const { return word_.load(std::memory_order_relaxed); }

  // The widths of the counts, for the tests of their limits.
  static constexpr uint64_t kMostReaders = 0xFFFFFFFFu;
  static constexpr uint64_t kMostWaitingWriters = 0x1FFF;
  static constexpr uint64_t kMostWaitingReaders = 0xFFFF;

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

  // One compare-exchange of the state from `seen` to `next`; on failure
  // `seen` holds the state found instead.
  bool Move(uint64_t& seen, uint64_t next, std::memory_order order) {
    return word_.compare_exchange_strong(seen, next, order, std::memory_order_relaxed);
  }
  int32_t ReadAcquireSlow(uint64_t since, std::atomic<uint64_t>* pass);
  int32_t WriteAcquireSlow(std::atomic<uint64_t>* pass);
  // Release from `s`, the state last seen.
  int32_t ReadReleaseSlow(uint64_t s);
  int32_t WriteReleaseSlow(uint64_t s, std::atomic<uint64_t>* pass);
  // Moves the lock's pass epoch on, then wakes sleeping readers that may
  // now pass.
  void RaisePass(std::atomic<uint64_t>* pass);
  // Marks a sleeper in `s` (the state last seen; nothing when the state has
  // moved on) and sleeps until a release that sees the mark wakes it; a
  // reader holding since `since` does not sleep once the lock's pass epoch
  // lets it pass.
  void Sleep(uint64_t s, uint64_t since = kHoldsNone, const std::atomic<uint64_t>* pass = nullptr);
  void WakeSleepers();
  // Clears the sleepers bit and wakes them, when it is set.
  void WakeSleepersIfMarked();

  std::atomic<uint64_t> word_{0};
};

}  // namespace detail

// The node lock: a phase-fair reader/writer lock whose reads in any order
// never deadlock. Each operation answers 0 on success; releasing a side that
// is not held answers kNotHeld and changes nothing. Any thread may release
// either side, not only the one that took it: the lock knows how many hold
// it, never who.
//
// What it guarantees:
// - A writer that starts waiting holds back every reader that comes after it
//   and holds no read side; it gets in once the readers inside when it came
//   have left, after the writers that get in before it (waiting writers get
//   in one at a time, in no fixed order) and the readers each of them lets
//   in, and once no reader passes it (below).
// - Readers held back by a writer get in together when it releases, ahead of
//   any writer still waiting, which then waits only for them.
// - Passing: ReadAcquire(since) with `since` the pass epoch (PassEpochNow)
//   at which the caller began holding the read sides it holds now, of any
//   lock, passes a writer that began waiting (or that last let readers in)
//   after that epoch, and waits only while a writer is inside. So readers
//   that hold read sides and take more, in any order, of any number of
//   locks, never wait for a writer that waits for one of them, and a writer
//   is passed only by threads that have held some read side without a break
//   since it came or since the last readers were let in ahead of it: each
//   such thread passes it no more once it has held none. kHoldsNone (no read
//   side held) never passes.
// - A waiter spins briefly (kSpinsBeforeSleep looks with the processor's
//   pause hint, some tens of microseconds, the last few yielding), then
//   sleeps in the OS until a release or a pass that concerns it wakes it.
// Limits: a lock holds at most 2^32 - 1 read sides at once; past that
// ReadAcquire answers kTooManyReaders and takes nothing. Beyond 65535 waiting
// readers or 8191 waiting writers, a further waiter waits uncounted until a
// place is free, then as any other.
class CAPABILITY("reader/writer lock") CReadWriteLock {
 public:
  static constexpr int32_t kNotHeld = detail::RwState::kNotHeld;
  static constexpr int32_t kTooManyReaders = detail::RwState::kTooManyReaders;
  static constexpr uint64_t kHoldsNone = detail::RwState::kHoldsNone;

  constexpr CReadWriteLock() = default;
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  int32_t ReadAcquire(uint64_t since = kHoldsNone) ACQUIRE_SHARED() {
    return state_.ReadAcquire(since, &pass_);
  }
  int32_t ReadRelease() RELEASE_SHARED() { return state_.ReadRelease(); }
  int32_t WriteAcquire() ACQUIRE() { return state_.WriteAcquire(&pass_); }
  int32_t WriteRelease() RELEASE() { return state_.WriteRelease(&pass_); }

  // Whether a writer waits or holds: for tests, which must tell when a
  // writer they started has begun to wait.
  bool WriterWaitingOrInside() const { return state_.WriterWaitingOrInside(); }
  // The state word, 0 when the lock is free and no one waits: for tests.
  uint64_t StateForTesting() const { return state_.Word(); }

 private:
  friend class detail::RwStateTestPeer;

  detail::RwState state_;
  // Readers whose `since` is below this pass waiting writers. Only grows.
  std::atomic<uint64_t> pass_{0};
};
static_assert(sizeof(CReadWriteLock) == 16, "a node lock is two words");

// A reader/writer lock for short holds that never nest and never wait for
// another lock inside (a node's index): the node lock's order of readers and
// writers, with no passing, in one word.
class CAPABILITY("reader/writer lock") CBriefReadWriteLock {
 public:
  static constexpr int32_t kNotHeld = detail::RwState::kNotHeld;

  constexpr CBriefReadWriteLock() = default;
  CBriefReadWriteLock(const CBriefReadWriteLock&) = delete;
  CBriefReadWriteLock& operator=(const CBriefReadWriteLock&) = delete;

  int32_t ReadAcquire() ACQUIRE_SHARED() {
    return state_.ReadAcquire(detail::RwState::kHoldsNone, nullptr);
  }
  int32_t ReadRelease() RELEASE_SHARED() { return state_.ReadRelease(); }
  int32_t WriteAcquire() ACQUIRE() { return state_.WriteAcquire(nullptr); }
  int32_t WriteRelease() RELEASE() { return state_.WriteRelease(nullptr); }

 private:
  detail::RwState state_;
};
static_assert(sizeof(CBriefReadWriteLock) == 8, "an index lock is one word");

// A change count, for readers that read what a lock guards without taking
// it (a sequence lock): a writer that holds the write side calls Begin
// before it changes anything and End when it is done, so the count is odd in
// between and moves with every writer. A reader keeps what it read only if
// Count() was even before and Unchanged(that count) after. Any thread may
// call End for the holder (as it may release for it) once it has seen the
// holder's Begin; the count is even again after it either way. 64 bits: it
// does not come back to a value within any stall of a reader.
class CChangeCount {
 public:
  constexpr CChangeCount() = default;
  CChangeCount(const CChangeCount&) = delete;
  CChangeCount& operator=(const CChangeCount&) = delete;

  // Release: a reader that sees the odd count also sees what came before
  // the write side was taken.
  void Begin() {
    count_.store(count_.load(std::memory_order_relaxed) | 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);  // the count before the changes
  }
  void End() {
    count_.store((count_.load(std::memory_order_relaxed) | 1) + 1, std::memory_order_release);
  }
  uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  bool Unchanged(uint64_t seen) const {
    std::atomic_thread_fence(std::memory_order_acquire);  // the reads before the count
    return count_.load(std::memory_order_relaxed) == seen;
  }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace TAVEX2

#endif  // LUMO_T_OS_RW_LOCK_H_
