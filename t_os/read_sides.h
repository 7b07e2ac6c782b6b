// Each thread's record of the node locks it holds: how many read sides of
// each lock, and how many write sides in all. The record is exact, so it
// tells a release of the thread's own read side from a stray one (a side
// belongs to the thread that took it), and it answers the locks' pass check
// (rw_lock.h): whether a writer waits for a lock this thread holds.
//
// The thread's word 0 says which read sides it holds: 0 none; one lock's
// address in the low 48 bits with its count above them; or, with the low bit
// set, a heap table of every lock it holds, taken when it holds two locks at
// once (or more than 65535 read sides of one) and freed when it holds none
// again, or when the thread ends. Word 1 counts its write sides. A thread
// therefore allocates only while it holds two locks or more.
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

  // Whether the OS keeps this thread's record. Where it does not (Windows,
  // out of TLS slots) no read side may be taken: it could not be told from
  // a stray release.
  static bool Kept() { return os::ThreadWordsKept(); }

  // The pass check of CReadWriteLock::ReadAcquire for the calling thread.
  static PassState Passing();

  // Records one read side of `lock`, just taken. False, with nothing
  // recorded, when the heap table could not grow: the caller then lets the
  // read side go.
  static bool Add(const CReadWriteLock* lock, const Heap& heap) {
    const uint64_t held = os::ThreadWord(kHeld);
    const uint64_t address = reinterpret_cast<uintptr_t>(lock);
    if (held == 0 && (address & ~kAddress) == 0 && (address & kTableBit) == 0) {
      os::SetThreadWord(kHeld, address | kOne);
      return true;
    }
    if ((held & kTableBit) == 0 && (held & kAddress) == address && held < kCountMask) {
      os::SetThreadWord(kHeld, held + kOne);
      return true;
    }
    return AddSlow(lock, heap);
  }

  // Forgets one read side of `lock` and answers true when the thread holds
  // one; otherwise (a stray release, or one for another thread) answers
  // false and changes nothing.
  static bool Remove(const CReadWriteLock* lock, const Heap& heap) {
    const uint64_t held = os::ThreadWord(kHeld);
    if ((held & kTableBit) == 0) {
      if (held == 0 || (held & kAddress) != reinterpret_cast<uintptr_t>(lock)) return false;
      os::SetThreadWord(kHeld, held - kOne < kOne ? 0 : held - kOne);
      return true;
    }
    return RemoveSlow(lock, heap);
  }

  // The write sides the thread holds, counted by whoever takes and releases
  // them. A count the OS does not keep reads 0 and never goes below it.
  static void AddWrite() { os::SetThreadWord(kWrites, os::ThreadWord(kWrites) + 1); }
  static void RemoveWrite() {
    const uint64_t writes = os::ThreadWord(kWrites);
    if (writes != 0) os::SetThreadWord(kWrites, writes - 1);
  }

  // Forgets the read sides of every lock in [begin, end) and `writes` write
  // sides: a table that goes while the thread still holds some of its
  // locks leaves no trace of them in the record.
  static void Forget(const void* begin, const void* end, uint64_t writes, const Heap& heap);

  // How many read sides of `lock` the record holds, and of all locks; how
  // many write sides.
  static uint64_t CountOf(const void* lock);
  static uint64_t Total();
  static uint64_t Writes() { return os::ThreadWord(kWrites); }

 private:
  static constexpr int kHeld = 0;
  static constexpr int kWrites = 1;
  static constexpr uint64_t kAddress = (uint64_t{1} << 48) - 1;
  static constexpr uint64_t kOne = uint64_t{1} << 48;
  static constexpr uint64_t kCountMask = ~kAddress;
  static constexpr uint64_t kTableBit = 1;
  static_assert(os::kThreadWords >= 2, "the record takes two words of the thread");

  static bool AddSlow(const CReadWriteLock* lock, const Heap& heap);
  static bool RemoveSlow(const CReadWriteLock* lock, const Heap& heap);
  // Frees the heap table of a thread that ends.
  static void ThreadEnds();
};

}  // namespace TAVEX2

#endif  // LUMO_T_OS_READ_SIDES_H_
