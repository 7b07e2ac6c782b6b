/*
 * Checks CThreadMutex and CReadWriteLock by running competing calls on other threads and observing
 * which ones wait. A call expected to block runs in an Attempt: it must still be pending after
 * kHeldBack, then finish within kGetsThrough once the holder lets go. Every Attempt is declared
 * after the lock it uses, because its destructor waits for the thread and the lock must outlive
 * that. The release that unblocks it therefore has to come before the Attempt goes out of scope.
 * The contention tests instead use plain threads with counters that expose an overlap or a lost
 * increment.
 */
#include "t_os/t_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/attempt.h"

namespace {

using lumo_test::Attempt;
using lumo_test::kGetsThrough;
using lumo_test::kHeldBack;

TEST(ThreadMutex, IsReentrantAndHeldUntilFullyReleased) {
  TAVEX2::CThreadMutex mutex;
  mutex.Lock();
  mutex.Lock();
  Attempt other([&] { TAVEX2::CAutoMutex hold(&mutex); });
  EXPECT_FALSE(other.DoneWithin(kHeldBack));
  mutex.Unlock();
  // Two Lock calls need two Unlock calls: the first only lowers the depth from 2 to 1, so the
  // other thread must still wait.
  EXPECT_FALSE(other.DoneWithin(kHeldBack)) << "still held once";
  mutex.Unlock();
  EXPECT_TRUE(other.DoneWithin(kGetsThrough));
}

TEST(ThreadMutex, ExcludesUnderContention) {
  TAVEX2::CThreadMutex mutex;
  long counter = 0;  // guarded by mutex; a race shows as a lost increment
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TAVEX2::CAutoMutex hold(&mutex);
        // The nested guard is destroyed first, so its unlock must leave the mutex held for the
        // outer guard. The total of 8 * 20000 = 160000 is reached only if no increment is lost.
        TAVEX2::CAutoMutex again(&mutex);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(long{kThreads} * kRounds, counter);
}

TEST(ReadWriteLock, AnswersAndUnheldReleases) {
  TAVEX2::CReadWriteLock lock;
  // Releasing a side that is not held must answer nonzero at once and leave the state alone; the
  // acquires further down would hang or fail if a stray release upset the count.
  EXPECT_NE(0, lock.ReadRelease());
  EXPECT_NE(0, lock.WriteRelease());
  EXPECT_EQ(0, lock.ReadAcquire());
  EXPECT_NE(0, lock.WriteRelease()) << "the write side is not held";
  EXPECT_EQ(0, lock.ReadAcquire());
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_EQ(0, lock.ReadRelease());
  // Two reads were taken and two released, so a third release has nothing left to give back.
  EXPECT_NE(0, lock.ReadRelease());
  EXPECT_EQ(0, lock.WriteAcquire());
  EXPECT_NE(0, lock.ReadRelease()) << "the read side is not held";
  EXPECT_EQ(0, lock.WriteRelease());
  EXPECT_EQ(0, lock.WriteAcquire());  // still usable after every misuse
  EXPECT_EQ(0, lock.WriteRelease());
}

TEST(ReadWriteLock, WriterExcludesReadersAndAnyThreadMayRelease) {
  TAVEX2::CReadWriteLock lock;
  ASSERT_EQ(0, lock.WriteAcquire());
  {
    Attempt reader([&] { EXPECT_EQ(0, lock.ReadAcquire()); });
    EXPECT_FALSE(reader.DoneWithin(kHeldBack));
    // This thread did not take the write side, which shows that ownership is not tied to the
    // acquiring thread.
    std::thread releaser([&] { EXPECT_EQ(0, lock.WriteRelease()); });
    releaser.join();
    EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
  }
  // The reader's thread is gone; this one releases its read side.
  EXPECT_EQ(0, lock.ReadRelease());
  // Succeeds only if the release above brought the reader count back to zero; a leftover read side
  // would block here.
  EXPECT_EQ(0, lock.WriteAcquire());
  EXPECT_EQ(0, lock.WriteRelease());
}

// Waits, bounded, until a writer started on another thread waits for `lock`.
bool WriterWaits(const TAVEX2::CReadWriteLock& lock) {
  const auto until = std::chrono::steady_clock::now() + kGetsThrough;
  // The condition is also true for a writer already inside, so it proves waiting only while the
  // caller keeps a read side held.
  while (!lock.WriterWaitingOrInside()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ReadWriteLock, AWaitingWriterHoldsBackNewReadersButNotOneReadingAgain) {
  TAVEX2::CReadWriteLock lock;
  ASSERT_EQ(0, lock.ReadAcquire());
  Attempt writer([&] {
    EXPECT_EQ(0, lock.WriteAcquire());
    EXPECT_EQ(0, lock.WriteRelease());
  });
  // The newcomer may start only after this; otherwise it could get in ahead of the writer and the
  // check below would fail by chance.
  ASSERT_TRUE(WriterWaits(lock));
  Attempt newcomer([&] {
    EXPECT_EQ(0, lock.ReadAcquire());
    EXPECT_EQ(0, lock.ReadRelease());
  });
  EXPECT_FALSE(newcomer.DoneWithin(kHeldBack)) << "a reader came after a waiting writer";
  // A caller that already holds a read side must not wait for the writer,
  // which waits for it.
  {
    // The callable's answer of true stands for "this caller already reads". The new thread itself
    // holds nothing, so the answer alone lets it past the writer. Two read sides are held
    // afterwards, and both are released below.
    Attempt again([&] { EXPECT_EQ(0, lock.ReadAcquire([] { return true; })); });
    EXPECT_TRUE(again.DoneWithin(kGetsThrough));
  }
  EXPECT_FALSE(writer.DoneWithin(std::chrono::milliseconds(0)));
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "one read side is still held";
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  EXPECT_TRUE(newcomer.DoneWithin(kGetsThrough));
  EXPECT_NE(0, lock.ReadRelease());
  EXPECT_NE(0, lock.WriteRelease());
}

// The readers a writer held back get in together when it leaves, before a
// writer that waits behind them; that writer waits for them alone.
TEST(ReadWriteLock, HeldBackReadersGetInTogetherBeforeTheNextWriter) {
  TAVEX2::CReadWriteLock lock;
  ASSERT_EQ(0, lock.WriteAcquire());
  std::atomic<int> inside{0};
  std::atomic<bool> leave{false};
  auto reader = [&] {
    EXPECT_EQ(0, lock.ReadAcquire());
    inside.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + kGetsThrough;
    while (!leave.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    inside.fetch_sub(1);
    EXPECT_EQ(0, lock.ReadRelease());
  };
  Attempt first(reader), second(reader);
  EXPECT_FALSE(first.DoneWithin(kHeldBack));
  std::atomic<bool> second_writer_in{false};
  Attempt writer([&] {
    EXPECT_EQ(0, lock.WriteAcquire());
    second_writer_in = true;
    // Readers lower the count before they release, so a writer that was admitted correctly finds 0
    // here.
    EXPECT_EQ(0, inside.load()) << "a writer got in beside readers";
    EXPECT_EQ(0, lock.WriteRelease());
  });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack));
  EXPECT_EQ(0, lock.WriteRelease());
  const auto until = std::chrono::steady_clock::now() + kGetsThrough;
  while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(2, inside.load()) << "both held-back readers are inside at once";
  // Both readers stay inside until leave is set, so the writer cannot have entered yet.
  EXPECT_FALSE(second_writer_in.load());
  leave = true;
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  EXPECT_TRUE(first.DoneWithin(kGetsThrough));
  EXPECT_TRUE(second.DoneWithin(kGetsThrough));
}

TEST(ReadWriteLock, WritersAndReadersNeverOverlap) {
  TAVEX2::CReadWriteLock lock;
  std::atomic<int> readers_in{0};
  std::atomic<int> writers_in{0};
  std::atomic<int> overlaps{0};
  long written = 0;  // guarded by the write side
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Shifting by t mixes the roles: at i = 0, threads 0 and 3 write while the other four
        // read. A third of the 120000 rounds are writes, so 40000 are expected in written.
        if ((i + t) % 3 == 0) {
          ASSERT_EQ(0, lock.WriteAcquire());
          // fetch_add returns the earlier value, so nonzero means another writer is inside.
          // Writers and readers each count themselves before looking at the other side, so when
          // both are counted at once at least one of them notices.
          if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) ++overlaps;
          ++written;
          writers_in.fetch_sub(1);
          ASSERT_EQ(0, lock.WriteRelease());
        } else {
          ASSERT_EQ(0, lock.ReadAcquire());
          readers_in.fetch_add(1);
          if (writers_in.load() != 0) ++overlaps;
          readers_in.fetch_sub(1);
          ASSERT_EQ(0, lock.ReadRelease());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, overlaps.load());
  long expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) expected += (i + t) % 3 == 0;
  }
  EXPECT_EQ(expected, written);
}

// One writer and many readers of one lock, the readers outnumbering the
// cores' spare time so that waiters go to sleep: every one of them must be
// woken, so the run ends.
TEST(ReadWriteLock, EveryWaiterIsWokenUnderContention) {
  TAVEX2::CReadWriteLock lock;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 12; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ASSERT_EQ(0, lock.ReadAcquire());
        // Relaxed order is enough, as the total is read only after the joins.
        reads.fetch_add(1, std::memory_order_relaxed);
        ASSERT_EQ(0, lock.ReadRelease());
      }
    });
  }
  {
    Attempt writer([&] {
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(0, lock.WriteAcquire());
        ASSERT_EQ(0, lock.WriteRelease());
      }
    });
    EXPECT_TRUE(writer.DoneWithin(std::chrono::milliseconds(60000)));
    // Set before the Attempt's destructor waits, so that a writer which missed the limit is no
    // longer competing with looping readers.
    done = true;
  }
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
