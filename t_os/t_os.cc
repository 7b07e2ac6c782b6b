// The portable slow paths of the lock primitives; the OS is reached only
// through the os:: wait/wake calls of the backend.
#include "t_os/t_os.h"

namespace TAVEX2 {

namespace {

// The last looks of a contended acquire before it sleeps yield the processor
// to whoever holds the lock; the looks before them spin.
constexpr int kYieldingLooks = 16;

// The pause of a contended acquire before its next look: the processor's
// spin-wait hint (some 30 us over all the looks on this machine), then a few
// yields. One hint a look, so that a waiter sees the lock free within a few
// tens of ns.
void Backoff(int spins) {
  if (spins >= kSpinsBeforeSleep - kYieldingLooks) {
    os::Yield();
  } else {
    CpuRelax();
  }
}

}  // namespace

void CWordMutex::LockSlow() {
  for (int i = 0; i < kSpinsBeforeSleep; ++i) {
    uint32_t free_word = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(free_word, 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
    Backoff(i);
  }
  // From here on the word says 2 while held, so the holder's Unlock wakes us.
  while (word_.exchange(2, std::memory_order_acquire) != 0) {
    os::WaitWhileEqual(&word_, 2);
  }
}

int32_t CReadWriteLock::ReadAcquireSlow(bool again) {
  uint64_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    // A reader that holds a read side already passes waiting writers; with
    // no reader inside at all, the caller's belief is stale.
    const bool passes = again && (s & kReaders) != 0;
    if ((s & kWriter) == 0 && ((s & kWaitingWriters) == 0 || passes)) {
      if (Move(s, s + kReader, std::memory_order_acquire)) return 0;
      continue;
    }
    // Held back: wait to be let in by the release of the writer ahead.
    if (Move(s, s + kWaitingReader, std::memory_order_relaxed)) {
      s += kWaitingReader;
      break;
    }
  }
  // That release counts this reader in and flips the admission bit, which
  // cannot flip again before this reader has left.
  const uint64_t admission = s & kAdmitted;
  for (int spins = 0; (s & kAdmitted) == admission; ++spins) {
    Backoff(spins);
    if (spins >= kSpinsBeforeSleep) Sleep(s);
    s = state_.load(std::memory_order_acquire);
  }
  return 0;
}

int32_t CReadWriteLock::WriteAcquireSlow() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  bool waiting = false;  // counted among the waiting writers
  for (int spins = 0;;) {
    // A writer that comes while others wait joins them before it competes.
    if ((s & (kReaders | kWriter)) == 0 && (waiting || (s & kWaitingWriters) == 0)) {
      if (Move(s, (s | kWriter) - (waiting ? kWaitingWriter : 0), std::memory_order_acquire)) {
        return 0;
      }
      continue;
    }
    if (!waiting) {
      if (Move(s, s + kWaitingWriter, std::memory_order_relaxed)) {
        waiting = true;
        s += kWaitingWriter;
      }
      continue;
    }
    Backoff(spins);
    if (++spins > kSpinsBeforeSleep) Sleep(s);
    s = state_.load(std::memory_order_relaxed);
  }
}

void CReadWriteLock::Sleep(uint64_t s) {
  // Read before the mark: a release that sees the mark counts a wake after
  // it, so the wait below cannot miss it. The compare-exchange also checks
  // that the state is still the one the caller judged.
  const uint32_t wakes = wakes_.load(std::memory_order_acquire);
  if (!state_.compare_exchange_strong(s, s | kSleepers, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
    return;  // moved on: look again
  }
  os::WaitWhileEqual(&wakes_, wakes);
}

void CReadWriteLock::WakeSleepers() {
  wakes_.fetch_add(1, std::memory_order_release);
  os::WakeAll(&wakes_);
}

int32_t CReadWriteLock::ReadReleaseSlow(uint64_t s) {
  for (;;) {
    if ((s & kReaders) == 0) return kNotHeld;
    uint64_t next = s - kReader;
    // The last reader out wakes the writers waiting for it.
    const bool wake = (next & (kReaders | kSleepers)) == kSleepers && (next & kWaitingWriters) != 0;
    if (wake) next &= ~kSleepers;
    if (Move(s, next, std::memory_order_acq_rel)) {
      if (wake) WakeSleepers();
      return 0;
    }
  }
}

int32_t CReadWriteLock::WriteReleaseSlow(uint64_t s) {
  for (;;) {
    if ((s & kWriter) == 0) return kNotHeld;
    // The readers held back get in together (no reader is inside while a
    // writer is); a writer still waiting then waits for them alone.
    uint64_t next = s & ~(kWriter | kSleepers);
    const uint64_t held_back = (s & kWaitingReaders) / kWaitingReader;
    if (held_back != 0) next = ((next & ~kWaitingReaders) + held_back * kReader) ^ kAdmitted;
    if (Move(s, next, std::memory_order_acq_rel)) {
      if (s & kSleepers) WakeSleepers();
      return 0;
    }
  }
}

}  // namespace TAVEX2
