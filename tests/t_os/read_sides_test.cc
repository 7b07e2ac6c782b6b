// Each thread's record of its node locks: exact for any number of locks,
// refusing releases of locks the thread does not hold, answering the pass
// check, and holding no memory once the thread holds nothing or has ended.
#include "t_os/read_sides.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/attempt.h"

namespace {

using TAVEX2::CReadWriteLock;
using TAVEX2::PassState;
using TAVEX2::ReadSides;

// The process heap, counting what is outstanding; `fail` refuses every
// allocation.
struct CountingHeap {
  static inline long outstanding = 0;
  static inline bool fail = false;
  static void* Alloc(size_t size) {
    if (fail) return nullptr;
    ++outstanding;
    return std::malloc(size);
  }
  static void Free(void* block) {
    --outstanding;
    std::free(block);
  }
};
constexpr ReadSides::Heap kHeap{CountingHeap::Alloc, CountingHeap::Free};

// Locks that the record names; only the pass check looks at them.
struct Locks {
  explicit Locks(size_t n) : locks(new CReadWriteLock[n]) {}
  CReadWriteLock* at(size_t i) const { return &locks[i]; }
  std::unique_ptr<CReadWriteLock[]> locks;
};

// Each case runs on a thread of its own, whose record starts empty.
template <class Case>
void OnFreshThread(Case run) {
  std::thread(run).join();
  EXPECT_EQ(0, CountingHeap::outstanding);
}

TEST(ReadSides, CountsEveryLockExactlyAndForgetsAllOnceReleased) {
  for (const size_t distinct : {1, 2, 7, 64, 1000}) {
    SCOPED_TRACE(distinct);
    OnFreshThread([distinct] {
      Locks locks(distinct);
      EXPECT_EQ(PassState::kHoldsNone, ReadSides::Passing());
      for (size_t i = 0; i < distinct; ++i) {
        for (size_t n = 0; n <= i % 3; ++n) ASSERT_TRUE(ReadSides::Add(locks.at(i), kHeap));
      }
      EXPECT_EQ(PassState::kHolds, ReadSides::Passing());
      uint64_t total = 0;
      for (size_t i = 0; i < distinct; ++i) {
        EXPECT_EQ(i % 3 + 1, ReadSides::CountOf(locks.at(i)));
        total += i % 3 + 1;
      }
      EXPECT_EQ(total, ReadSides::Total());
      // Released in the order taken, each as often as taken.
      for (size_t i = 0; i < distinct; ++i) {
        for (size_t n = 0; n <= i % 3; ++n) EXPECT_TRUE(ReadSides::Remove(locks.at(i), kHeap));
        EXPECT_FALSE(ReadSides::Remove(locks.at(i), kHeap)) << "one release more than taken";
        EXPECT_EQ(0u, ReadSides::CountOf(locks.at(i)));
      }
      EXPECT_EQ(0u, ReadSides::Total());
      EXPECT_EQ(PassState::kHoldsNone, ReadSides::Passing());
      EXPECT_EQ(0, CountingHeap::outstanding) << "no memory once nothing is held";
    });
  }
}

// A release of a lock the thread does not hold (a stray one, or one for
// another thread) is refused and keeps the record whole, however many it
// holds.
TEST(ReadSides, AReleaseOfALockNotHeldChangesNothing) {
  for (const size_t distinct : {1, 7, 64}) {
    SCOPED_TRACE(distinct);
    OnFreshThread([distinct] {
      Locks locks(distinct + 1);
      for (size_t i = 0; i < distinct; ++i) ASSERT_TRUE(ReadSides::Add(locks.at(i), kHeap));
      EXPECT_FALSE(ReadSides::Remove(locks.at(distinct), kHeap));
      EXPECT_EQ(distinct, ReadSides::Total());
      for (size_t i = 0; i < distinct; ++i) EXPECT_EQ(1u, ReadSides::CountOf(locks.at(i)));
      for (size_t i = 0; i < distinct; ++i) ReadSides::Remove(locks.at(i), kHeap);
    });
  }
}

TEST(ReadSides, ManyReadSidesOfOneLockAreCountedPastTheOneWordForm) {
  OnFreshThread([] {
    Locks locks(1);
    constexpr uint64_t kMany = 70000;  // past the one-word form's 65535
    for (uint64_t n = 0; n < kMany; ++n) ASSERT_TRUE(ReadSides::Add(locks.at(0), kHeap));
    EXPECT_EQ(kMany, ReadSides::CountOf(locks.at(0)));
    for (uint64_t n = 0; n < kMany; ++n) ReadSides::Remove(locks.at(0), kHeap);
    EXPECT_EQ(0u, ReadSides::Total());
  });
}

// The pass check: nothing held, held with no writer waiting for it, a
// writer waiting for one of the held locks (of many), a write side held.
TEST(ReadSides, PassingAsksWhetherAWriterWaitsForAHeldLock) {
  OnFreshThread([] {
    Locks locks(3);
    EXPECT_EQ(PassState::kHoldsNone, ReadSides::Passing());
    ReadSides::AddWrite();
    EXPECT_EQ(PassState::kMayPass, ReadSides::Passing()) << "a write side held";
    ReadSides::RemoveWrite();
    ReadSides::RemoveWrite();  // one more than added: the count stays at none
    EXPECT_EQ(0u, ReadSides::Writes());
    for (const size_t held : {1, 3}) {
      SCOPED_TRACE(held);
      for (size_t i = 0; i < held; ++i) ASSERT_EQ(0, locks.at(i)->ReadAcquire());
      for (size_t i = 0; i < held; ++i) ASSERT_TRUE(ReadSides::Add(locks.at(i), kHeap));
      EXPECT_EQ(PassState::kHolds, ReadSides::Passing());
      lumo_test::Attempt writer([&] {
        EXPECT_EQ(0, locks.at(held - 1)->WriteAcquire());
        EXPECT_EQ(0, locks.at(held - 1)->WriteRelease());
      });
      EXPECT_TRUE(lumo_test::Eventually([] { return ReadSides::Passing() == PassState::kMayPass; }));
      for (size_t i = 0; i < held; ++i) {
        EXPECT_TRUE(ReadSides::Remove(locks.at(i), kHeap));
        EXPECT_EQ(0, locks.at(i)->ReadRelease());
      }
      EXPECT_TRUE(writer.DoneWithin(lumo_test::kGetsThrough));
    }
  });
}

// A thread that ends holding read sides of several locks (the record's heap
// table) leaves no memory behind; OnFreshThread counts what is outstanding.
TEST(ReadSides, AThreadThatEndsHoldingLeavesNoMemory) {
  Locks locks(4);
  OnFreshThread([&] {
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(ReadSides::Add(locks.at(i), kHeap));
    EXPECT_EQ(1, CountingHeap::outstanding);
  });
}

// Forgetting a range (a table that goes) drops its locks and the given
// write sides and keeps the others; the table goes once nothing is left.
TEST(ReadSides, ForgetDropsTheLocksOfARange) {
  OnFreshThread([] {
    Locks locks(12);
    for (size_t i = 0; i < 12; ++i) {
      for (size_t n = 0; n <= i % 2; ++n) ASSERT_TRUE(ReadSides::Add(locks.at(i), kHeap));
    }
    ReadSides::AddWrite();
    ReadSides::AddWrite();
    ReadSides::Forget(locks.at(3), locks.at(9), 1, kHeap);
    EXPECT_EQ(1u, ReadSides::Writes());
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(i >= 3 && i < 9 ? 0u : i % 2 + 1, ReadSides::CountOf(locks.at(i))) << i;
    }
    ReadSides::Forget(locks.at(0), locks.at(12), 1, kHeap);
    EXPECT_EQ(0u, ReadSides::Total());
    EXPECT_EQ(0u, ReadSides::Writes());
    EXPECT_EQ(0, CountingHeap::outstanding);
    ASSERT_TRUE(ReadSides::Add(locks.at(5), kHeap));  // the one-word form
    ReadSides::Forget(locks.at(5), locks.at(6), 0, kHeap);
    EXPECT_EQ(0u, ReadSides::Total());
  });
}

TEST(ReadSides, NoMemoryForTheTableRecordsNothing) {
  OnFreshThread([] {
    Locks locks(10);
    ASSERT_TRUE(ReadSides::Add(locks.at(0), kHeap));
    CountingHeap::fail = true;
    EXPECT_FALSE(ReadSides::Add(locks.at(1), kHeap)) << "a second lock needs the table";
    EXPECT_EQ(1u, ReadSides::Total());
    EXPECT_EQ(0u, ReadSides::CountOf(locks.at(1)));
    CountingHeap::fail = false;
    for (size_t i = 1; i < 6; ++i) ASSERT_TRUE(ReadSides::Add(locks.at(i), kHeap));
    CountingHeap::fail = true;
    EXPECT_FALSE(ReadSides::Add(locks.at(6), kHeap)) << "the table must grow";
    EXPECT_TRUE(ReadSides::Add(locks.at(3), kHeap)) << "a lock held already needs no room";
    CountingHeap::fail = false;
    EXPECT_EQ(7u, ReadSides::Total());
    EXPECT_TRUE(ReadSides::Remove(locks.at(3), kHeap));
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(ReadSides::Remove(locks.at(i), kHeap));
    EXPECT_EQ(0u, ReadSides::Total());
  });
}

}  // namespace
