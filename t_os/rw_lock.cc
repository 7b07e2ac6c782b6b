// The slow paths of the reader/writer locks; the OS is reached only through
// the os:: calls of the backend.
#include "t_os/rw_lock.h"

namespace TAVEX2 {

namespace {

// The words that sleepers of the locks wait on, one for the locks whose
// addresses hash alike: a lock keeps no word of its own, and a wake of one
// lock only makes a sleeper of another look again.
constexpr int kParkingBits = lumo::tunables::kParkingBits;
constinit std::atomic<uint32_t> g_parking[1 << kParkingBits] = {};

std::atomic<uint32_t>* ParkingWord(const void* lock) {
  const uint64_t at = reinterpret_cast<uintptr_t>(lock) >> 3;
  return &g_parking[(at * 0x9E3779B97F4A7C15u) >> (64 - kParkingBits)];
}

// Readers that hold node locks sleep here rather than on their lock's word:
// a writer that starts to wait for one of the locks they hold wakes them, as
// may now pass, and so does every wake of a lock while any sleeps here.
struct alignas(64) HolderSleep {
  std::atomic<uint32_t> sleeping{0};  // how many sleep here
  std::atomic<uint32_t> wakes{0};     // the word they sleep on
};
constinit HolderSleep g_holders;

void WakeHolders() {
  if (g_holders.sleeping.load(std::memory_order_seq_cst) == 0) return;
  g_holders.wakes.fetch_add(1, std::memory_order_release);
  os::WakeAll(&g_holders.wakes);
}

bool MayPass(PassCheck pass) { return pass != nullptr && pass() == PassState::kMayPass; }

}  // namespace

namespace detail {

template <bool kQueued, class Waits>
int32_t RwState<kQueued, Waits>::ReadAcquireSlow(uint64_t s, PassCheck pass) {
  // The pass check reads the thread's record and the locks it holds: asked
  // where a writer holds this reader back, and again now and then.
  int asked = -1;  // the look at which it was last asked
  bool passes = false;
  const auto may_pass = [&](int look) {
    if (pass == nullptr) return false;
    if (asked < 0 || look - asked >= 64) {
      passes = MayPass(pass);
      asked = look;
    }
    return passes;
  };
  // Sleeping, a reader that holds node locks is woken when a writer starts
  // to wait (it may pass that writer then).
  const auto sleep = [&](uint64_t seen) {
    Sleep(seen, pass != nullptr && pass() != PassState::kHoldsNone ? pass : nullptr);
    asked = -1;
  };
  for (int looks = 0;;) {
    if constexpr (kQueued) {
      if ((s & kWriter) != 0) {
        // No reader passes a writer inside: the queue lets it in at the release.
        if (WaitInQueue(s, pass) == 0) return 0;
        s = word_.load(std::memory_order_relaxed);
        continue;
      }
    }
    if ((s & kHoldsBackReaders) == 0 || ((s & kWriter) == 0 && may_pass(looks))) {
      if ((s & kReaders) == kReaders) return kTooManyReaders;
      if (Move(s, s + kReader, std::memory_order_acquire)) return 0;
      continue;
    }
    if ((s & kWaitingReaders) == kWaitingReaders) {
      // No room to be counted: wait uncounted for a place.
      if (PauseBeforeLook(looks, Waits::kReaders)) sleep(s);
      s = word_.load(std::memory_order_relaxed);
      continue;
    }
    // Held back: wait to be let in by the release of the writer ahead.
    if (Move(s, s + kWaitingReader, std::memory_order_relaxed)) {
      s += kWaitingReader;
      break;
    }
  }
  // That release counts this reader in and flips the admission bit, which
  // cannot flip or clear again before this reader has left.
  const uint64_t admission = s & kAdmitted;
  for (int looks = 0; (s & kAdmitted) == admission;) {
    // A writer may have started to wait for a lock this reader holds: leave
    // the waiting readers and pass the writer ahead.
    if ((s & kWriter) == 0 && (s & kReaders) != kReaders && may_pass(looks)) {
      if (Move(s, s - kWaitingReader + kReader, std::memory_order_acquire)) return 0;
      continue;
    }
    if (PauseBeforeLook(looks, Waits::kReaders)) sleep(s);
    s = word_.load(std::memory_order_acquire);
  }
  // The admission may have been seen by a failed exchange, whose load is
  // relaxed: an acquire load then reads the release that made it, or a later
  // value of its release sequence (while this reader is counted in, only
  // read-modify-writes change the state). A load, not a fence, so that
  // ThreadSanitizer sees it too.
  word_.load(std::memory_order_acquire);
  return 0;
}

template <bool kQueued, class Waits>
int32_t RwState<kQueued, Waits>::WaitInQueue(uint64_t s, PassCheck pass) {
  if constexpr (kQueued) {
    const PassCheck holder = pass != nullptr && pass() != PassState::kHoldsNone ? pass : nullptr;
    uint64_t q = queue_.load(std::memory_order_relaxed);
    for (int looks = 0;;) {
      if ((s & kWriter) == 0) return kBusy;
      if ((q & kQueueFolding) == 0 && (q & kQueuedReaders) != kQueuedReaders) {
        if (queue_.compare_exchange_weak(q, q + kQueuedReader, std::memory_order_relaxed,
                                         std::memory_order_relaxed)) {
          q += kQueuedReader;
          break;
        }
        continue;
      }
      // A release folding the queue in, or no room to be counted: wait.
      if (PauseBeforeLook(looks, Waits::kReaders) && (q & kQueueFolding) == 0) Sleep(s, holder);
      q = queue_.load(std::memory_order_relaxed);
      s = word_.load(std::memory_order_relaxed);
    }
    const uint64_t generation = q / kGeneration;
    for (int looks = 0;;) {
      // Acquire: the fold's release of the queue follows the writer's changes
      // and the state that counts this reader in.
      if (q / kGeneration != generation) return 0;
      s = word_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 && (q & kQueueFolding) == 0) {
        // The writer left with a plain store, before this reader was counted
        // (or it is the next writer's turn to fold): leave the queue.
        if (queue_.compare_exchange_strong(q, q - kQueuedReader, std::memory_order_relaxed,
                                           std::memory_order_acquire)) {
          return kBusy;
        }
        continue;
      }
      if (PauseBeforeLook(looks, Waits::kReaders) && (s & kWriter) != 0) Sleep(s, holder);
      q = queue_.load(std::memory_order_acquire);
    }
  } else {
    (void)s;
    (void)pass;
    return kBusy;
  }
}

template <bool kQueued, class Waits>
int32_t RwState<kQueued, Waits>::TryReadAcquire(PassCheck pass) {
  uint64_t s = word_.load(std::memory_order_relaxed);
  bool passes = false;
  for (bool asked = false;;) {
    if ((s & kWriter) != 0) return kBusy;
    if ((s & kWaitingWriters) != 0) {
      if (!asked) {
        passes = MayPass(pass);
        asked = true;
      }
      if (!passes) return kBusy;
    }
    if ((s & kReaders) == kReaders) return kTooManyReaders;
    if (Move(s, s + kReader, std::memory_order_acquire)) return 0;
  }
}

template <bool kQueued, class Waits>
int32_t RwState<kQueued, Waits>::WriteAcquireSlow(uint64_t s) {
  bool waiting = false;  // counted among the waiting writers
  for (int looks = 0;;) {
    // A writer that comes while others wait joins them before it competes.
    if ((s & (kReaders | kWriter)) == 0 && (waiting || (s & kWaitingWriters) == 0)) {
      if (Move(s, (s | kWriter) - (waiting ? kWaitingWriter : 0), std::memory_order_acquire)) {
        return 0;
      }
      continue;
    }
    // In the queued lock a writer inside is waited for without a word
    // written, so that its release may be a plain store.
    if (!waiting && (s & kWaitingWriters) != kWaitingWriters && (!kQueued || (s & kWriter) == 0)) {
      // Sequentially consistent: a reader that holds one of the readers'
      // locks and sleeps elsewhere either sees this writer's count when it
      // asks whether it may pass, or is seen asleep by WakeHolders.
      if (Move(s, s + kWaitingWriter, std::memory_order_seq_cst)) {
        waiting = true;
        if ((s & kReaders) != 0) WakeHolders();
        s = word_.load(std::memory_order_relaxed);
      }
      continue;
    }
    // Counted, or waiting uncounted for a place, or for a writer inside.
    if (PauseBeforeLook(looks, Waits::kWriters)) Sleep(s, nullptr);
    s = word_.load(std::memory_order_relaxed);
  }
}

template <bool kQueued, class Waits>
void RwState<kQueued, Waits>::Sleep(uint64_t s, PassCheck holder) {
  std::atomic<uint32_t>* parking = holder != nullptr ? &g_holders.wakes : ParkingWord(this);
  if (holder != nullptr) g_holders.sleeping.fetch_add(1, std::memory_order_seq_cst);
  // Read before the mark: a release that sees the mark counts a wake after
  // it, so the wait below cannot miss it.
  const uint32_t wakes = parking->load(std::memory_order_acquire);
  bool marked = false;
  if constexpr (kQueued) {
    if ((s & kWriter) != 0) {
      // Only the writer writes the state: the mark goes into the queue word,
      // and every other thread passes a full barrier before this one looks
      // at the state again, so either the release's load after its store
      // sees the mark, or this look sees the release.
      uint64_t q = queue_.load(std::memory_order_relaxed);
      while ((q & kQueueFolding) == 0 && !marked) {
        marked = (q & kQueueSleepers) != 0 ||
                 queue_.compare_exchange_weak(q, q | kQueueSleepers, std::memory_order_seq_cst,
                                              std::memory_order_relaxed);
      }
      // Where the process cannot make the others pass a barrier, this
      // waiter does not sleep: it yields and looks again.
      if (marked && !os::SerializeOthers()) {
        os::Yield();
        marked = false;
      }
      if (marked) marked = word_.load(std::memory_order_seq_cst) == s;
    }
  }
  if (!marked && (!kQueued || (s & kWriter) == 0)) {
    // The exchange also checks that the state is still the one judged.
    marked = word_.compare_exchange_strong(s, s | kSleepers, std::memory_order_seq_cst,
                                           std::memory_order_relaxed);
  }
  // A holder looks at the writers once more after its mark: a writer that
  // starts to wait counts itself before it looks for sleeping holders.
  if (marked && holder != nullptr && holder() == PassState::kMayPass) marked = false;
  if (marked) os::WaitWhileEqual(parking, wakes);
  if (holder != nullptr) g_holders.sleeping.fetch_sub(1, std::memory_order_relaxed);
}

template <bool kQueued, class Waits>
void RwState<kQueued, Waits>::WakeSleepers() {
  std::atomic<uint32_t>* parking = ParkingWord(this);
  parking->fetch_add(1, std::memory_order_release);
  os::WakeAll(parking);
  WakeHolders();
}

template <bool kQueued, class Waits>
void RwState<kQueued, Waits>::WakeQueueSleepers() {
  if constexpr (kQueued) {
    if ((queue_.fetch_and(~kQueueSleepers, std::memory_order_acq_rel) & kQueueSleepers) != 0) {
      WakeSleepers();
    }
  }
}

template <bool kQueued, class Waits>
int32_t RwState<kQueued, Waits>::ReadReleaseSlow(uint64_t s) {
  for (;;) {
    if ((s & kReaders) == 0) return kNotHeld;
    uint64_t next = s - kReader;
    // The last reader out with none waiting: no one is left to look at the
    // admission bit, so the lock goes back to the state its fast paths guess.
    if ((next & (kReaders | kWaitingReaders)) == 0) next &= ~kAdmitted;
    // The last reader out wakes the writers waiting for it.
    const bool wake = (next & (kReaders | kSleepers)) == kSleepers && (next & kWaitingWriters) != 0;
    if (wake) next &= ~kSleepers;
    if (Move(s, next, std::memory_order_acq_rel)) {
      if (wake) WakeSleepers();
      return 0;
    }
  }
}

template <bool kQueued, class Waits>
int32_t RwState<kQueued, Waits>::WriteReleaseSlow(uint64_t s) {
  if ((s & kWriter) == 0) return kNotHeld;
  // The readers held back get in together (no reader is inside while a
  // writer is); a writer still waiting then waits for them alone. With
  // none held back, no reader is left to look at the admission bit.
  const auto let_in = [](uint64_t state, uint64_t queued) {
    uint64_t next = state & ~(kWriter | kSleepers | kWaitingReaders);
    const uint64_t held_back = (state & kWaitingReaders) / kWaitingReader;
    next = held_back != 0 ? next ^ kAdmitted : next & ~kAdmitted;
    return next + (held_back + queued) * kReader;
  };
  if constexpr (kQueued) {
    // Only this thread writes the state; the queue is frozen while its
    // readers are counted in (the next writer's fold waits for this one).
    uint64_t q = queue_.load(std::memory_order_relaxed);
    for (;;) {
      if ((q & kQueueFolding) == 0 &&
          queue_.compare_exchange_weak(q, q | kQueueFolding, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        break;
      }
      if ((q & kQueueFolding) != 0) {
        CpuRelax();
        q = queue_.load(std::memory_order_relaxed);
      }
    }
    word_.store(let_in(s, q & kQueuedReaders), std::memory_order_release);
    // The readers of the queue are inside from here: release, after the
    // state that counts them.
    queue_.store((q & ~kQueueBusy) + kGeneration, std::memory_order_release);
    if ((s & kSleepers) != 0 || (q & kQueueSleepers) != 0) WakeSleepers();
    return 0;
  } else {
    for (;;) {
      if ((s & kWriter) == 0) return kNotHeld;
      if (Move(s, let_in(s, 0), std::memory_order_acq_rel)) {
        if ((s & kSleepers) != 0) WakeSleepers();
        return 0;
      }
    }
  }
}

template class RwState<true, lumo::tunables::NodeLockWaits>;
template class RwState<false, lumo::tunables::IndexLockWaits>;

}  // namespace detail
}  // namespace TAVEX2
