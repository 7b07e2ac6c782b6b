// The lock and OS layer (namespace TAVEX2). This header: the lock
// primitives and what each OS backend provides; compiler.h: the inlining,
// prefetch and sanitizer switches; racy_copy.h: the reads beside a writer;
// thread_annotations.h: what each lock guards, for clang's analysis.
//
// Every lock primitive is a word or two (plus an owner for the re-entrant mutex) with a
// constexpr constructor and a trivial destructor, so it may sit in a
// constant-initialised global and costs nothing at load or unload. The
// uncontended path of every acquire and release is one atomic
// read-modify-write; only a thread that must wait enters the OS, through the
// wait/wake calls of the backend (t_os_posix.cc or t_os_win32.cc).
//
// Typical use:
//   TAVEX2::CAutoMutex hold_table(&mutex_);   // held to the end of the block
#ifndef LUMO_T_OS_T_OS_H_
#define LUMO_T_OS_T_OS_H_

#include <atomic>
#include <cstdint>

#include "t_os/thread_annotations.h"

namespace TAVEX2 {

// What each OS backend provides.
namespace os {
// Blocks while *word holds `value`; may return early or spuriously.
void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t value);
// Wakes one / every thread blocked in WaitWhileEqual on `word`.
void WakeOne(std::atomic<uint32_t>* word);
void WakeAll(std::atomic<uint32_t>* word);
// A nonzero tag of the calling thread, distinct among live threads.
uintptr_t CurrentThreadTag();
// Gives the processor to other threads for a moment.
void Yield();
#if defined(_WIN32) && defined(__x86_64__)
// A word of the calling thread, 0 at its start, kept by the OS in a TLS slot
// taken at the first use and never given back. When no slot can be had it
// reads as all ones and keeps nothing. Inline, so that a use in one of the
// TEB's own 64 slots is one load from the thread's segment.
uint32_t ThreadWordSlotSlow();  // the slot, taken now if need be; above 1087 when none
uint64_t ThreadWordSlow(uint32_t slot);
void SetThreadWordSlow(uint32_t slot, uint64_t word);
extern std::atomic<uint32_t> g_thread_word_slot;  // 0xFFFFFFFF before the first use
inline void** TebSlot(uint32_t slot) {
  char* teb;  // the TEB's own address, at gs:0x30
  asm("movq %%gs:0x30, %0" : "=r"(teb));
  return reinterpret_cast<void**>(teb + 0x1480) + slot;
}
inline uint32_t ThreadWordSlot() {
  const uint32_t slot = g_thread_word_slot.load(std::memory_order_acquire);
  return slot < 64 ? slot : ThreadWordSlotSlow();
}
inline uint64_t ThreadWord() {
  const uint32_t slot = ThreadWordSlot();
  return slot < 64 ? reinterpret_cast<uintptr_t>(*TebSlot(slot)) : ThreadWordSlow(slot);
}
inline void SetThreadWord(uint64_t word) {
  const uint32_t slot = ThreadWordSlot();
  if (slot < 64) {
    *TebSlot(slot) = reinterpret_cast<void*>(static_cast<uintptr_t>(word));
  } else {
    SetThreadWordSlow(slot, word);
  }
}
#endif
}  // namespace os

// How many times a contended acquire looks again before it sleeps.
inline constexpr int kSpinsBeforeSleep = 1000;

// The processor's spin-wait hint, between two looks at a word another thread
// will change (some 30 ns here).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A plain, non-re-entrant mutex in one word: 0 free, 1 held, 2 held with
// sleepers. Relocking on the holding thread deadlocks.
class CAPABILITY("mutex") CWordMutex {
 public:
  constexpr CWordMutex() = default;
  CWordMutex(const CWordMutex&) = delete;
  CWordMutex& operator=(const CWordMutex&) = delete;

  void Lock() ACQUIRE() {
    uint32_t free_word = 0;
    if (!word_.compare_exchange_strong(free_word, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      LockSlow();
    }
  }
  // REQUIRES: held (by any thread).
  void Unlock() RELEASE() {
    if (word_.exchange(0, std::memory_order_release) == 2) os::WakeOne(&word_);
  }

 private:
  void LockSlow();

  std::atomic<uint32_t> word_{0};
};

// A re-entrant mutex: the holding thread may take it again and holds it
// until it has released it as often as it took it.
class CAPABILITY("mutex") CThreadMutex {
 public:
  constexpr CThreadMutex() = default;
  CThreadMutex(const CThreadMutex&) = delete;
  CThreadMutex& operator=(const CThreadMutex&) = delete;

  void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    const uintptr_t me = os::CurrentThreadTag();
    // Only this thread can have stored its own tag, so a relaxed read suffices.
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    word_.Lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  // REQUIRES: held by the calling thread.
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    word_.Unlock();
  }

 private:
  CWordMutex word_;
  uint32_t depth_ = 0;               // Written only by the holder.
  std::atomic<uintptr_t> owner_{0};  // The holder's tag, 0 when free.
};

// Holds a CThreadMutex for the extent of a scope.
class SCOPED_CAPABILITY CAutoMutex {
 public:
  explicit CAutoMutex(CThreadMutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~CAutoMutex() RELEASE() { mutex_->Unlock(); }
  CAutoMutex(const CAutoMutex&) = delete;
  CAutoMutex& operator=(const CAutoMutex&) = delete;

 private:
  CThreadMutex* const mutex_;
};

// A phase-fair reader/writer lock: a 64-bit state word and a word that
// sleepers wait on. Each operation answers
// 0 on success; releasing a side that is not held answers kNotHeld and
// changes nothing. Any thread may release either side, not only the one that
// took it: the lock knows how many hold it, never who.
//
// What it guarantees:
// - A writer that starts waiting holds back every reader that comes after
//   it; it gets in as soon as the readers that were inside when it came have
//   left (and, when other writers wait too, after them and the readers each
//   of them let in), however long they hold and however many readers arrive
//   meanwhile. Waiting writers get in one at a time, in no fixed order.
// - Readers held back by a writer get in together when it releases, ahead of
//   any writer still waiting, which then waits only for them: neither side
//   starves the other.
// - ReadAcquire(again) with again() true (the caller already holds a read
//   side of this lock) passes waiting writers and waits only while a writer
//   is inside, so a nested read never waits for a writer that waits for it.
//   again() is asked only when the lock is contended.
// - A waiter spins briefly (kSpinsBeforeSleep looks with the processor's
//   pause hint, some tens of microseconds, the last few yielding), then
//   sleeps in the OS until a release that concerns it wakes it.
// Limits: 2^32 - 1 read sides held, 65535 readers and 8191 writers waiting
// at once.
class CAPABILITY("reader/writer lock") CReadWriteLock {
 public:
  static constexpr int32_t kNotHeld = 1;

  constexpr CReadWriteLock() = default;
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  // Each fast path guesses the usual state (free, or held by just the
  // caller) and tries one compare-exchange from it, with no load before it:
  // a lock word not in this core's cache is then fetched once, for writing.
  int32_t ReadAcquire() ACQUIRE_SHARED() { return ReadAcquire([] { return false; }); }
  template <class Again>
  int32_t ReadAcquire(Again again) ACQUIRE_SHARED() {
    uint64_t s = 0;
    if (Move(s, kReader, std::memory_order_acquire)) return 0;
    if ((s & kHoldsBackReaders) == 0 && Move(s, s + kReader, std::memory_order_acquire)) {
      return 0;
    }
    return ReadAcquireSlow(again());
  }
  int32_t ReadRelease() RELEASE_SHARED() {
    uint64_t s = kReader;
    return Move(s, 0, std::memory_order_release) ? 0 : ReadReleaseSlow(s);
  }
  int32_t WriteAcquire() ACQUIRE() {
    uint64_t s = 0;
    return Move(s, kWriter, std::memory_order_acquire) ? 0 : WriteAcquireSlow();
  }
  int32_t WriteRelease() RELEASE() {
    uint64_t s = kWriter;
    return Move(s, 0, std::memory_order_release) ? 0 : WriteReleaseSlow(s);
  }

  // A change count beside the lock, for readers that read what it guards
  // without taking it (a sequence lock): a writer that holds the write side
  // calls BeginChanges before it changes anything and EndChanges when it is
  // done, so the count is odd in between and moves with every writer. A
  // reader keeps what it read only if ChangeCount() was even before and
  // Unchanged(that count) after. Any thread may call EndChanges for the
  // holder (as it may release for it) once it has seen the holder's
  // BeginChanges; the count is even again after it either way.
  void BeginChanges() {
    changes_.store(changes_.load(std::memory_order_relaxed) | 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);  // the count before the changes
  }
  void EndChanges() {
    changes_.store((changes_.load(std::memory_order_relaxed) | 1) + 1, std::memory_order_release);
  }
  uint32_t ChangeCount() const { return changes_.load(std::memory_order_acquire); }
  // ChangeCount once it is even, looking at most `looks` times (odd if it
  // stayed odd), for a reader that would rather wait out a short write.
  uint32_t SettledChangeCount(int looks) const {
    uint32_t seen = ChangeCount();
    for (int i = 0; (seen & 1) != 0 && i < looks; ++i) {
      CpuRelax();
      seen = ChangeCount();
    }
    return seen;
  }
  bool Unchanged(uint32_t seen) const {
    std::atomic_thread_fence(std::memory_order_acquire);  // the reads before the count
    return changes_.load(std::memory_order_relaxed) == seen;
  }

  // Whether a writer waits or holds: for tests, which must tell when a
  // writer they started has begun to wait.
  bool WriterWaitingOrInside() const {
    return (state_.load(std::memory_order_relaxed) & kHoldsBackReaders) != 0;
  }

 private:
  // The state word. Low half: readers inside. High half: the writer bit, the
  // admission bit (flipped when a writer lets in the readers it held back),
  // the sleepers bit, writers waiting and readers waiting.
  static constexpr uint64_t kReader = 1;
  static constexpr uint64_t kReaders = 0xFFFFFFFFu;
  static constexpr uint64_t kWriter = uint64_t{1} << 32;
  static constexpr uint64_t kAdmitted = uint64_t{1} << 33;
  static constexpr uint64_t kSleepers = uint64_t{1} << 34;
  static constexpr uint64_t kWaitingWriter = uint64_t{1} << 35;
  static constexpr uint64_t kWaitingWriters = uint64_t{0x1FFF} << 35;
  static constexpr uint64_t kWaitingReader = uint64_t{1} << 48;
  static constexpr uint64_t kWaitingReaders = uint64_t{0xFFFF} << 48;
  static constexpr uint64_t kHoldsBackReaders = kWriter | kWaitingWriters;

  // One compare-exchange of the state from `seen` to `next`; on failure
  // `seen` holds the state found instead.
  bool Move(uint64_t& seen, uint64_t next, std::memory_order order) {
    return state_.compare_exchange_strong(seen, next, order, std::memory_order_relaxed);
  }
  int32_t ReadAcquireSlow(bool again);
  int32_t WriteAcquireSlow();
  // Release from `s`, the state last seen.
  int32_t ReadReleaseSlow(uint64_t s);
  int32_t WriteReleaseSlow(uint64_t s);
  // Marks a sleeper in `s` (the state last seen; nothing when the state has
  // moved on) and sleeps until a release that sees the mark wakes it.
  void Sleep(uint64_t s);
  // Counts the wakes of sleepers; a sleeper waits while it has not changed.
  void WakeSleepers();

  std::atomic<uint64_t> state_{0};
  std::atomic<uint32_t> wakes_{0};
  std::atomic<uint32_t> changes_{0};  // in what was padding: the lock stays 16 bytes
};
static_assert(sizeof(CReadWriteLock) == 16, "a reader/writer lock is two words");

}  // namespace TAVEX2

#endif  // LUMO_T_OS_T_OS_H_
