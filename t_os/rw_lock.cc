// The slow paths of the reader/writer locks; the OS is reached only through
// the os:: wait/wake calls of the backend.
#include "t_os/rw_lock.h"

namespace TAVEX2 {

namespace {

// On a line of its own: readers read it, waiting writers move it on.
struct alignas(64) PassEpoch {
  std::atomic<uint64_t> now{0};
};
constinit PassEpoch g_pass_epoch;

// The words that sleepers of the locks wait on, one for the locks whose
// addresses hash alike: a lock keeps no word of its own, and a wake of one
// lock only makes a sleeper of another look again.
constexpr int kParkingBits = 8;
constinit std::atomic<uint32_t> g_parking[1 << kParkingBits] = {};

std::atomic<uint32_t>* ParkingWord(const void* lock) {
  const uint64_t at = reinterpret_cast<uintptr_t>(lock) >> 3;
  return &g_parking[(at * 0x9E3779B97F4A7C15u) >> (64 - kParkingBits)];
}

bool Passes(uint64_t since, const std::atomic<uint64_t>* pass,
            std::memory_order order = std::memory_order_acquire) {
  return pass != nullptr && since != detail::RwState::kHoldsNone && since < pass->load(order);
}

}  // namespace

uint64_t PassEpochNow() { return g_pass_epoch.now.load(std::memory_order_acquire); }

namespace detail {

int32_t RwState::ReadAcquireSlow(uint64_t since, std::atomic<uint64_t>* pass) {
  uint64_t s = word_.load(std::memory_order_relaxed);
  for (int spins = 0;;) {
    if ((s & kWriter) == 0 && ((s & kWaitingWriters) == 0 || Passes(since, pass))) {
      if ((s & kReaders) == kReaders) return kTooManyReaders;
      if (Move(s, s + kReader, std::memory_order_acquire)) return 0;
      continue;
    }
    if ((s & kWaitingReaders) == kWaitingReaders) {
      // No room to be counted: wait uncounted for a place.
      SpinBackoff(spins);
      if (++spins > kSpinsBeforeSleep) Sleep(s, since, pass);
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
  for (int spins = 0; (s & kAdmitted) == admission; ++spins) {
    // A writer that came after this reader began holding may have moved the
    // pass epoch on only now: leave the waiting readers and pass it.
    if ((s & kWriter) == 0 && (s & kReaders) != kReaders && Passes(since, pass)) {
      if (Move(s, s - kWaitingReader + kReader, std::memory_order_acquire)) return 0;
      continue;
    }
    SpinBackoff(spins);
    if (spins >= kSpinsBeforeSleep) Sleep(s, since, pass);
    s = word_.load(std::memory_order_acquire);
  }
  return 0;
}

int32_t RwState::WriteAcquireSlow(std::atomic<uint64_t>* pass) {
  uint64_t s = word_.load(std::memory_order_relaxed);
  bool waiting = false;  // counted among the waiting writers
  for (int spins = 0;;) {
    // A writer that comes while others wait joins them before it competes.
    if ((s & (kReaders | kWriter)) == 0 && (waiting || (s & kWaitingWriters) == 0)) {
      if (Move(s, (s | kWriter) - (waiting ? kWaitingWriter : 0), std::memory_order_acquire)) {
        return 0;
      }
      continue;
    }
    if (!waiting && (s & kWaitingWriters) != kWaitingWriters) {
      if (Move(s, s + kWaitingWriter, std::memory_order_acq_rel)) {
        waiting = true;
        // The first writer to wait for readers moves the pass epoch past
        // every reader inside, so that those of them that read on pass it.
        if (pass != nullptr && (s & kWaitingWriters) == 0 && (s & kReaders) != 0) {
          RaisePass(pass);
        }
        s = word_.load(std::memory_order_relaxed);
      }
      continue;
    }
    // Counted, or waiting uncounted for a place.
    SpinBackoff(spins);
    if (++spins > kSpinsBeforeSleep) Sleep(s);
    s = word_.load(std::memory_order_relaxed);
  }
}

void RwState::RaisePass(std::atomic<uint64_t>* pass) {
  const uint64_t epoch = g_pass_epoch.now.fetch_add(1, std::memory_order_acq_rel) + 1;
  uint64_t seen = pass->load(std::memory_order_relaxed);
  while (seen < epoch &&
         !pass->compare_exchange_weak(seen, epoch, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
  }
  WakeSleepersIfMarked();
}

void RwState::Sleep(uint64_t s, uint64_t since, const std::atomic<uint64_t>* pass) {
  // Read before the mark: a release that sees the mark counts a wake after
  // it, so the wait below cannot miss it. The compare-exchange also checks
  // that the state is still the one the caller judged.
  std::atomic<uint32_t>* parking = ParkingWord(this);
  const uint32_t wakes = parking->load(std::memory_order_acquire);
  if (!word_.compare_exchange_strong(s, s | kSleepers, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
    return;  // moved on: look again
  }
  // A reader that may pass looks at the pass epoch once more after its mark:
  // RaisePass moves the epoch before it looks for the mark, so either it
  // sees the mark and wakes this reader, or this reader sees the epoch.
  if (Passes(since, pass, std::memory_order_seq_cst)) return;
  os::WaitWhileEqual(parking, wakes);
}

void RwState::WakeSleepers() {
  std::atomic<uint32_t>* parking = ParkingWord(this);
  parking->fetch_add(1, std::memory_order_release);
  os::WakeAll(parking);
}

void RwState::WakeSleepersIfMarked() {
  uint64_t s = word_.load(std::memory_order_seq_cst);
  while ((s & kSleepers) != 0) {
    if (Move(s, s & ~kSleepers, std::memory_order_acq_rel)) {
      WakeSleepers();
      return;
    }
  }
}

int32_t RwState::ReadReleaseSlow(uint64_t s) {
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

int32_t RwState::WriteReleaseSlow(uint64_t s, std::atomic<uint64_t>* pass) {
  for (;;) {
    if ((s & kWriter) == 0) return kNotHeld;
    // The readers held back get in together (no reader is inside while a
    // writer is); a writer still waiting then waits for them alone. With
    // none held back, no reader is left to look at the admission bit.
    uint64_t next = s & ~(kWriter | kSleepers);
    const uint64_t held_back = (s & kWaitingReaders) / kWaitingReader;
    if (held_back != 0) {
      next = ((next & ~kWaitingReaders) + held_back * kReader) ^ kAdmitted;
    } else {
      next &= ~kAdmitted;
    }
    if (Move(s, next, std::memory_order_acq_rel)) {
      if (s & kSleepers) WakeSleepers();
      // The readers let in are inside while writers wait: the pass epoch
      // moves past them, as when a writer first waits for readers.
      if (pass != nullptr && held_back != 0 && (next & kWaitingWriters) != 0) RaisePass(pass);
      return 0;
    }
  }
}

}  // namespace detail
}  // namespace TAVEX2
