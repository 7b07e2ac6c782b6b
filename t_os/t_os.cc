// The portable slow paths of the lock primitives; the OS is reached only
// through the os:: wait/wake calls of the backend.
#include "t_os/t_os.h"

#include <bit>
#include <cstddef>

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

std::atomic<uint32_t>* CReadWriteLock::WaitWord() {
  static_assert(sizeof(std::atomic<uint64_t>) == 2 * sizeof(uint32_t), "a plain 64-bit word");
  constexpr size_t high = std::endian::native == std::endian::little ? sizeof(uint32_t) : 0;
  return reinterpret_cast<std::atomic<uint32_t>*>(reinterpret_cast<char*>(&state_) + high);
}

void CReadWriteLock::Sleep(uint64_t s) {
  if ((s & kSleepers) == 0) {
    if (!Move(s, s | kSleepers, std::memory_order_relaxed)) return;  // moved on: look again
    s |= kSleepers;
  }
  os::WaitWhileEqual(WaitWord(), static_cast<uint32_t>(s >> 32));
}

int32_t CReadWriteLock::ReadReleaseSlow(uint64_t s) {
  for (;;) {
    if ((s & kReaders) == 0) return kNotHeld;
    uint64_t next = s - kReader;
    // The last reader out wakes the writers waiting for it.
    const bool wake = (next & (kReaders | kSleepers)) == kSleepers && (next & kWaitingWriters) != 0;
    if (wake) next &= ~kSleepers;
    if (Move(s, next, std::memory_order_release)) {
      if (wake) os::WakeAll(WaitWord());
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
    if (Move(s, next, std::memory_order_release)) {
      if (s & kSleepers) os::WakeAll(WaitWord());
      return 0;
    }
  }
}

}  // namespace TAVEX2
