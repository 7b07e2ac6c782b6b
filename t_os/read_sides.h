// Each thread's record of the read sides it holds, of any reader/writer lock
// that records them: how many of each lock, and the pass epoch at which the
// thread began holding them (rw_lock.h), which lets its further reads pass
// writers that came after. The record is exact: it names every lock the
// thread holds, however many, so a read side that this thread releases for
// another thread, of a lock it does not itself hold, changes nothing in it.
//
// The thread's word 0 says what it holds: 0 nothing; one lock's address in
// the low 48 bits with its count above them; or, with the low bit set, a
// heap table of every lock it holds, taken when it holds two locks at once
// (or more than 65535 read sides of one) and freed when it holds none again.
// Word 1 is the pass epoch. A thread therefore allocates only while it holds
// two locks or more, and holds no memory once it holds no read side.
#ifndef LUMO_T_OS_READ_SIDES_H_
#define LUMO_T_OS_READ_SIDES_H_

#include <cstddef>
#include <cstdint>

#include "t_os/rw_lock.h"
#include "t_os/t_os.h"

namespace TAVEX2 {

class ReadSides {
 public:
  // Where the heap table comes from.
  struct Heap {
    void* (*alloc)(size_t size);
    void (*free)(void* block);
  };

  // The `since` that CReadWriteLock::ReadAcquire takes for this thread:
  // kHoldsNone when it holds no read side. Where the OS keeps no words for
  // the thread (Windows, out of TLS slots), 0: it then passes every waiting
  // writer, which can starve one but never deadlocks.
  static uint64_t Since() {
    const uint64_t held = os::ThreadWord(kHeld);
    if (held != 0) return os::ThreadWord(kEpoch);
    return os::ThreadWordsKept() ? CReadWriteLock::kHoldsNone : 0;
  }

  // Records one read side of `lock`, just taken. `epoch` is PassEpochNow()
  // as read before it was taken, kept when it is the first read side the
  // thread holds. False, with nothing recorded, when the heap table could not
  // grow: the caller then lets the read side go.
  static bool Add(const void* lock, uint64_t epoch, const Heap& heap) {
    const uint64_t held = os::ThreadWord(kHeld);
    const uint64_t address = reinterpret_cast<uintptr_t>(lock);
    if (held == 0 && (address & ~kAddress) == 0 && (address & kTableBit) == 0) {
      os::SetThreadWord(kHeld, address | kOne);
      os::SetThreadWord(kEpoch, epoch);
      return true;
    }
    if ((held & kTableBit) == 0 && (held & kAddress) == address && held < kCountMask) {
      os::SetThreadWord(kHeld, held + kOne);
      return true;
    }
    return AddSlow(lock, epoch, heap);
  }

  // Forgets one read side of `lock` when the record holds one; otherwise
  // (released for another thread) changes nothing.
  static void Remove(const void* lock, const Heap& heap) {
    const uint64_t held = os::ThreadWord(kHeld);
    if ((held & kTableBit) == 0) {
      if ((held & kAddress) != reinterpret_cast<uintptr_t>(lock) || held == 0) return;
      os::SetThreadWord(kHeld, held - kOne < kOne ? 0 : held - kOne);
      return;
    }
    RemoveSlow(lock, heap);
  }

  // How many read sides of `lock` the record holds, and of all locks: for
  // tests.
  static uint64_t CountOf(const void* lock);
  static uint64_t Total();

 private:
  static constexpr int kHeld = 0;
  static constexpr int kEpoch = 1;
  static constexpr uint64_t kAddress = (uint64_t{1} << 48) - 1;
  static constexpr uint64_t kOne = uint64_t{1} << 48;
  static constexpr uint64_t kCountMask = ~kAddress;
  static constexpr uint64_t kTableBit = 1;
  static_assert(os::kThreadWords >= 2, "the record takes two words of the thread");

  static bool AddSlow(const void* lock, uint64_t epoch, const Heap& heap);
  static void RemoveSlow(const void* lock, const Heap& heap);
};

}  // namespace TAVEX2

#endif  // LUMO_T_OS_READ_SIDES_H_
