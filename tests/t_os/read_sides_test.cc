// Each thread's record of its read sides: exact for any number of locks,
// blind to releases of locks the thread does not hold, and holding no memory
// once the thread holds nothing.
#include "t_os/read_sides.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using TAVEX2::CReadWriteLock;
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

// Stand-ins for locks: only their addresses are recorded.
struct Locks {
  explicit Locks(size_t n) : words(n) {}
  const void* at(size_t i) const { return &words[i]; }
  std::vector<uint64_t> words;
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
      EXPECT_EQ(CReadWriteLock::kHoldsNone, ReadSides::Since());
      for (size_t i = 0; i < distinct; ++i) {
        for (size_t n = 0; n <= i % 3; ++n) ASSERT_TRUE(ReadSides::Add(locks.at(i), 5 + i, kHeap));
      }
      EXPECT_EQ(5u, ReadSides::Since()) << "the epoch of the first read side";
      uint64_t total = 0;
      for (size_t i = 0; i < distinct; ++i) {
        EXPECT_EQ(i % 3 + 1, ReadSides::CountOf(locks.at(i)));
        total += i % 3 + 1;
      }
      EXPECT_EQ(total, ReadSides::Total());
      // Released in the order taken, each as often as taken.
      for (size_t i = 0; i < distinct; ++i) {
        for (size_t n = 0; n <= i % 3; ++n) ReadSides::Remove(locks.at(i), kHeap);
        EXPECT_EQ(0u, ReadSides::CountOf(locks.at(i)));
        if (i + 1 < distinct) {
          EXPECT_EQ(5u, ReadSides::Since());
        }
      }
      EXPECT_EQ(0u, ReadSides::Total());
      EXPECT_EQ(CReadWriteLock::kHoldsNone, ReadSides::Since());
      EXPECT_EQ(0, CountingHeap::outstanding) << "no memory once nothing is held";
    });
  }
}

// A thread that releases a read side for another thread, of a lock it does
// not hold itself, keeps its own record whole, however many it holds.
TEST(ReadSides, AReleaseOfALockNotHeldChangesNothing) {
  for (const size_t distinct : {1, 7, 64}) {
    SCOPED_TRACE(distinct);
    OnFreshThread([distinct] {
      Locks locks(distinct + 1);
      for (size_t i = 0; i < distinct; ++i) ASSERT_TRUE(ReadSides::Add(locks.at(i), 9, kHeap));
      ReadSides::Remove(locks.at(distinct), kHeap);
      EXPECT_EQ(distinct, ReadSides::Total());
      EXPECT_EQ(9u, ReadSides::Since());
      for (size_t i = 0; i < distinct; ++i) EXPECT_EQ(1u, ReadSides::CountOf(locks.at(i)));
      for (size_t i = 0; i < distinct; ++i) ReadSides::Remove(locks.at(i), kHeap);
    });
  }
}

TEST(ReadSides, ManyReadSidesOfOneLockAreCountedPastTheOneWordForm) {
  OnFreshThread([] {
    Locks locks(1);
    constexpr uint64_t kMany = 70000;  // past the one-word form's 65535
    for (uint64_t n = 0; n < kMany; ++n) ASSERT_TRUE(ReadSides::Add(locks.at(0), 1, kHeap));
    EXPECT_EQ(kMany, ReadSides::CountOf(locks.at(0)));
    for (uint64_t n = 0; n < kMany; ++n) ReadSides::Remove(locks.at(0), kHeap);
    EXPECT_EQ(0u, ReadSides::Total());
  });
}

TEST(ReadSides, ANewEpochIsKeptOnlyWhenNothingIsHeld) {
  OnFreshThread([] {
    Locks locks(2);
    ASSERT_TRUE(ReadSides::Add(locks.at(0), 3, kHeap));
    ASSERT_TRUE(ReadSides::Add(locks.at(1), 8, kHeap));
    EXPECT_EQ(3u, ReadSides::Since());
    ReadSides::Remove(locks.at(0), kHeap);
    EXPECT_EQ(3u, ReadSides::Since()) << "still holding without a break";
    ReadSides::Remove(locks.at(1), kHeap);
    ASSERT_TRUE(ReadSides::Add(locks.at(1), 8, kHeap));
    EXPECT_EQ(8u, ReadSides::Since());
    ReadSides::Remove(locks.at(1), kHeap);
  });
}

TEST(ReadSides, NoMemoryForTheTableRecordsNothing) {
  OnFreshThread([] {
    Locks locks(10);
    ASSERT_TRUE(ReadSides::Add(locks.at(0), 1, kHeap));
    CountingHeap::fail = true;
    EXPECT_FALSE(ReadSides::Add(locks.at(1), 1, kHeap)) << "a second lock needs the table";
    EXPECT_EQ(1u, ReadSides::Total());
    EXPECT_EQ(0u, ReadSides::CountOf(locks.at(1)));
    CountingHeap::fail = false;
    for (size_t i = 1; i < 6; ++i) ASSERT_TRUE(ReadSides::Add(locks.at(i), 1, kHeap));
    CountingHeap::fail = true;
    EXPECT_FALSE(ReadSides::Add(locks.at(6), 1, kHeap)) << "the table must grow";
    EXPECT_TRUE(ReadSides::Add(locks.at(3), 1, kHeap)) << "a lock held already needs no room";
    CountingHeap::fail = false;
    EXPECT_EQ(7u, ReadSides::Total());
    ReadSides::Remove(locks.at(3), kHeap);
    for (size_t i = 0; i < 6; ++i) ReadSides::Remove(locks.at(i), kHeap);
    EXPECT_EQ(0u, ReadSides::Total());
  });
}

}  // namespace
