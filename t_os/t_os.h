// The lock and OS layer (namespace TAVEX2): everything of the store that
// depends on the platform. This header holds the OS calls each backend
// provides (t_os_posix.cc, t_os_win32.cc), the calling thread's own words,
// and the mutexes; rw_lock.h the reader/writer locks and the change count;
// read_sides.h each thread's record of the read sides it holds;
// compiler.h the inlining, prefetch and sanitizer switches; racy_copy.h the
// reads beside a writer; thread_annotations.h what each lock guards, for
// clang's analysis.
//
// Every primitive is a word or two (plus an owner for the re-entrant mutex)
// with a constexpr constructor and a trivial destructor, so it may sit in a
// constant-initialised global and costs nothing at load or unload. The
// uncontended path of every acquire and release is one atomic
// read-modify-write; only a thread that must wait enters the OS.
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
// WaitWhileEqual for at most about `timeout_us` microseconds (rounded up to
// the OS's granularity: a millisecond on Windows); may return early or
// spuriously, so a caller looks at its word and its clock again.
void WaitWhileEqualFor(std::atomic<uint32_t>* word, uint32_t value, uint32_t timeout_us);
// Wakes one / every thread blocked in WaitWhileEqual on `word`.
void WakeOne(std::atomic<uint32_t>* word);
void WakeAll(std::atomic<uint32_t>* word);
// Gives the processor to other threads for a moment.
void Yield();
// Whether this process can make its other threads pass a full memory
// barrier (SerializeOthers); the first call sets that up where it needs to.
bool CanSerializeOthers();
// Makes every other running thread of the process pass a full memory
// barrier before it returns. REQUIRES: CanSerializeOthers() answered true.
void SerializeOthers();
// Has `fn` called once when the calling thread ends (a second call for the
// thread replaces the first). The library then stays loaded until the thread
// has ended, so that the call finds its code.
void AtThreadEnd(void (*fn)());
// Words of the calling thread, 0 at its start, for the record of its read
// sides (read_sides.h). ThreadWordsKept says whether the OS keeps them: on
// Windows, where TLS slots may run out, writes are dropped without one.
inline constexpr int kThreadWords = 2;
#if defined(_WIN32) && defined(__x86_64__)
// Kept by the OS in TLS slots taken at the first use and never given back
// (MinGW's thread_local costs a call into its emulation on every use, which
// doubled a read bracket). Inline, so that a use of one of the TEB's own 64
// slots is one load from the thread's segment.
uint32_t ThreadWordSlotSlow(int i);  // the slot, taken now if need be; above 1087 when none
uint64_t ThreadWordSlow(uint32_t slot);
void SetThreadWordSlow(uint32_t slot, uint64_t word);
extern std::atomic<uint32_t> g_thread_word_slots[kThreadWords];  // 0xFFFFFFFF before the first use
inline void** TebSlot(uint32_t slot) {
  char* teb;  // the TEB's own address, at gs:0x30
  asm("movq %%gs:0x30, %0" : "=r"(teb));
  return reinterpret_cast<void**>(teb + 0x1480) + slot;
}
inline uint32_t ThreadWordSlot(int i) {
  const uint32_t slot = g_thread_word_slots[i].load(std::memory_order_acquire);
  return slot < 64 ? slot : ThreadWordSlotSlow(i);
}
inline bool ThreadWordsKept() { return ThreadWordSlot(0) < 1088 && ThreadWordSlot(1) < 1088; }
inline uint64_t ThreadWord(int i) {
  const uint32_t slot = ThreadWordSlot(i);
  return slot < 64 ? reinterpret_cast<uintptr_t>(*TebSlot(slot)) : ThreadWordSlow(slot);
}
inline void SetThreadWord(int i, uint64_t word) {
  const uint32_t slot = ThreadWordSlot(i);
  if (slot < 64) {
    *TebSlot(slot) = reinterpret_cast<void*>(static_cast<uintptr_t>(word));
  } else {
    SetThreadWordSlow(slot, word);
  }
}
#else
// Plain data, zero at thread start: no constructor or destructor runs per
// thread. On ELF the initial-exec model makes each use one load from the
// thread pointer (the 16 bytes fit the static TLS that the C library keeps
// for libraries loaded later).
#if defined(__ELF__)
#define LUMO_TLS_MODEL [[gnu::tls_model("initial-exec")]]
#else
#define LUMO_TLS_MODEL
#endif
struct ThreadWords {
  uint64_t word[kThreadWords];
};
LUMO_TLS_MODEL extern constinit thread_local ThreadWords t_thread_words;
inline bool ThreadWordsKept() { return true; }
inline uint64_t ThreadWord(int i) { return t_thread_words.word[i]; }
inline void SetThreadWord(int i, uint64_t word) { t_thread_words.word[i] = word; }
#endif

// A nonzero tag of the calling thread, distinct among live threads: the
// address of its own block (one register read, or one instruction).
#if defined(_WIN32) && defined(__x86_64__)
inline uintptr_t CurrentThreadTag() {
  uintptr_t teb;
  asm("movq %%gs:0x30, %0" : "=r"(teb));
  return teb;
}
#else
inline uintptr_t CurrentThreadTag() { return reinterpret_cast<uintptr_t>(&t_thread_words); }
#endif

// 0 until a waiter first asks; 1 once SerializeOthers serves; 2 where it
// cannot.
extern constinit std::atomic<int> g_serialize_mode;
inline constexpr int kSerializes = 1;
}  // namespace os

// The barrier between a release's store of a lock word and its load of the
// waiters' marks beside it: none (but the compiler's) where a waiter makes
// every other thread pass a barrier before it sleeps, a full one otherwise.
inline void OrderStoreBeforeLoad() {
  if (os::g_serialize_mode.load(std::memory_order_relaxed) == os::kSerializes) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// What a waiter does after it marks its sleep and before it looks at the
// lock word again: every other thread's store before its OrderStoreBeforeLoad
// is then seen, or its load after it sees the mark.
void SerializeOtherThreads();


// The processor's spin-wait hint, between two looks at a word another thread
// will change (some 30 ns here).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How many times a contended acquire looks again before it sleeps.
inline constexpr int kSpinsBeforeSleep = 1000;

// The pause of a contended acquire before its next look (`looks` so far):
// the processor's spin-wait hint (some 30 us over all the looks on this
// machine, one hint a look, so that a waiter sees the lock free within a few
// tens of ns), then, for the last 16 looks before it sleeps, a yield to
// whoever holds the lock.
inline void SpinBackoff(int looks) {
  if (looks >= kSpinsBeforeSleep - 16) {
    os::Yield();
  } else {
    CpuRelax();
  }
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

}  // namespace TAVEX2

#endif  // LUMO_T_OS_T_OS_H_
