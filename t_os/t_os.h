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
#include "util/tunables.h"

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
// Makes every other thread of the process pass a full memory barrier (or
// have no store of its own pending) before it returns, and answers true;
// false, with nothing done, where the process cannot (the first call sets up
// what the later ones use).
bool SerializeOthers();
// Whether SerializeOthers serves in this process (the first call sets up
// what the later ones use); a load once it is known.
bool CanSerializeOthers();
// Has `fn` called once when the calling thread ends (a second call for the
// thread replaces the first). The library then stays loaded until the thread
// has ended, so that the call finds its code.
void AtThreadEnd(void (*fn)());
// Words of the calling thread, 0 at its start, for the record of its read
// sides (read_sides.h), and a tag of the thread; inline in each backend's
// header (t_os_posix.h, t_os_win32.h, which port.h picks), since a read
// bracket uses them:
//   bool ThreadWordsKept();  // whether the OS keeps them; a write is dropped where not
//   uint64_t ThreadWord(int i);
//   void SetThreadWord(int i, uint64_t word);
//   uintptr_t CurrentThreadTag();  // nonzero, never another thread's
// The tag is a number the thread takes at its first ask (NewThreadTag) and
// keeps in its third word, not an address of the thread's: a thread that
// comes after one that ended gets that one's addresses, and would be taken
// for the holder of the locks it left held.
inline constexpr int kThreadWords = 3;
inline constexpr int kTagWord = 2;
uintptr_t NewThreadTag();
}  // namespace os

}  // namespace TAVEX2

#include "t_os/port.h"  // the backend's inline part of the calls above

namespace TAVEX2 {

// The barrier between a release's store of a lock word and its load of the
// waiters' marks beside it: the compiler's alone, since a waiter makes every
// other thread pass a full barrier (os::SerializeOthers) before it looks at
// the lock word again and sleeps; so either the release's load sees its
// mark, or its look sees the release.
inline void OrderStoreBeforeLoad() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// The processor's spin-wait hint, between two looks at a word another thread
// will change (some 30 ns here).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The pause of a contended acquire before its next look (`looks` so far),
// as its lock kind's `spin` says (util/tunables.h): the processor's spin-wait
// hint, one a look, so that a waiter sees the lock free within a few tens of
// ns; then, for the last looks before it sleeps, a yield to whoever holds the
// lock. Answers whether the waiter has looked enough to sleep.
inline bool PauseBeforeLook(int& looks, const lumo::tunables::Spin& spin) {
  if (looks >= spin.looks - spin.yields) {
    os::Yield();
  } else {
    CpuRelax();
  }
  return ++looks >= spin.looks;
}

// A plain, non-re-entrant mutex in one word: 0 free, 1 held, 2 held with
// sleepers. Relocking on the holding thread deadlocks. Waits waits as its
// lock kind's tunables say (a kWaiters Spin).
template <class Waits>
class CAPABILITY("mutex") CWordMutexT {
 public:
  constexpr CWordMutexT() = default;
  CWordMutexT(const CWordMutexT&) = delete;
  CWordMutexT& operator=(const CWordMutexT&) = delete;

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
  void LockSlow() {
    for (int looks = 0;;) {
      uint32_t free_word = 0;
      if (word_.load(std::memory_order_relaxed) == 0 &&
          word_.compare_exchange_weak(free_word, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return;
      }
      if (PauseBeforeLook(looks, Waits::kWaiters)) break;
    }
    // From here on the word says 2 while held, so the holder's Unlock wakes us.
    while (word_.exchange(2, std::memory_order_acquire) != 0) {
      os::WaitWhileEqual(&word_, 2);
    }
  }

  std::atomic<uint32_t> word_{0};
};

// A re-entrant mutex: the holding thread may take it again and holds it
// until it has released it as often as it took it: the table mutex.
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
  CWordMutexT<lumo::tunables::TableMutexWaits> word_;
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
