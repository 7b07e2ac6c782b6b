// The portable slow paths of the lock primitives; the OS is reached only
// through the os:: wait/wake calls of the backend.
#include "t_os/t_os.h"

namespace TAVEX2 {

namespace {
// The pause of a contended acquire before its next look: a plain retry in the
// first half of its spins, then a yield to whoever holds the lock.
void Backoff(int spins) {
  if (spins >= kSpinsBeforeSleep / 2) os::Yield();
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

int32_t CReadWriteLock::ReadAcquireSlow() {
  for (int spins = 0;; ++spins) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    // A waiting writer goes first, unless this reader has deferred long
    // enough: it may itself hold the read side the writer waits for.
    const bool defer = (s & kPending) != 0 && spins < kReaderPatience;
    if ((s & kWriter) == 0 && !defer) {
      if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return 0;
      }
      continue;
    }
    Backoff(spins);
    // Sleep only behind a writer that holds the lock: its release wakes us.
    if (spins >= kSpinsBeforeSleep && (s & kWriter) != 0) Sleep(s);
  }
}

int32_t CReadWriteLock::WriteAcquireSlow() {
  for (int spins = 0;; ++spins) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & ~(kSleepers | kPending)) == 0) {
      // Keep the sleepers bit: our release must wake whoever still waits.
      // Another waiting writer sets the pending bit again on its next look.
      if (state_.compare_exchange_weak(s, (s | kWriter) & ~kPending, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return 0;
      }
      continue;
    }
    if ((s & kPending) == 0) {
      state_.compare_exchange_weak(s, s | kPending, std::memory_order_relaxed,
                                   std::memory_order_relaxed);
      continue;
    }
    if (spins < kSpinsBeforeSleep) {
      Backoff(spins);
      continue;
    }
    Sleep(s);
  }
}

void CReadWriteLock::Sleep(uint32_t s) {
  if ((s & kSleepers) == 0 &&
      !state_.compare_exchange_strong(s, s | kSleepers, std::memory_order_relaxed,
                                      std::memory_order_relaxed)) {
    return;  // The state moved on; look again.
  }
  os::WaitWhileEqual(&state_, s | kSleepers);
}

int32_t CReadWriteLock::ReadReleaseSlow(uint32_t s) {
  for (;;) {
    if (s < kReader) return kNotHeld;
    uint32_t next = s - kReader;
    // Last reader out while someone sleeps; a waiting writer stays marked.
    const bool wake = (next & ~kPending) == kSleepers;
    if (wake) next &= ~kSleepers;
    if (state_.compare_exchange_weak(s, next, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      if (wake) os::WakeAll(&state_);
      return 0;
    }
  }
}

int32_t CReadWriteLock::WriteReleaseSlow(uint32_t s) {
  for (;;) {
    if ((s & kWriter) == 0) return kNotHeld;
    // A writer that started waiting meanwhile stays marked.
    if (state_.compare_exchange_weak(s, s & kPending, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      if (s & kSleepers) os::WakeAll(&state_);
      return 0;
    }
  }
}

}  // namespace TAVEX2
