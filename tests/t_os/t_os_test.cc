#include "t_os/t_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kHeldBack{100};
constexpr milliseconds kGetsThrough{10000};

// Waits, bounded, until `flag` is set; answers whether it was.
bool WaitFor(const std::atomic<bool>& flag, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(ThreadMutex, IsReentrantAndHeldUntilFullyReleased) {
  TAVEX2::CThreadMutex mutex;
  mutex.Lock();
  mutex.Lock();
  std::atomic<bool> got{false};
  std::thread other([&] {
    TAVEX2::CAutoMutex hold(&mutex);
    got = true;
  });
  EXPECT_FALSE(WaitFor(got, kHeldBack));
  mutex.Unlock();
  EXPECT_FALSE(WaitFor(got, kHeldBack)) << "still held once";
  mutex.Unlock();
  EXPECT_TRUE(WaitFor(got, kGetsThrough));
  other.join();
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
  EXPECT_NE(0, lock.ReadRelease());
  EXPECT_NE(0, lock.WriteRelease());
  EXPECT_EQ(0, lock.ReadAcquire());
  EXPECT_NE(0, lock.WriteRelease()) << "the write side is not held";
  EXPECT_EQ(0, lock.ReadAcquire());
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_EQ(0, lock.ReadRelease());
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
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_EQ(0, lock.ReadAcquire());
    read = true;
  });
  EXPECT_FALSE(WaitFor(read, kHeldBack));
  std::thread releaser([&] { EXPECT_EQ(0, lock.WriteRelease()); });
  releaser.join();
  EXPECT_TRUE(WaitFor(read, kGetsThrough));
  reader.join();
  // The reader's thread is gone; this one releases its read side.
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_EQ(0, lock.WriteAcquire());
  EXPECT_EQ(0, lock.WriteRelease());
}

TEST(ReadWriteLock, ReadSideTakenAgainWhileAWriterWaitsGetsThrough) {
  TAVEX2::CReadWriteLock lock;
  ASSERT_EQ(0, lock.ReadAcquire());
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    EXPECT_EQ(0, lock.WriteAcquire());
    wrote = true;
    EXPECT_EQ(0, lock.WriteRelease());
  });
  EXPECT_FALSE(WaitFor(wrote, kHeldBack));  // the writer now waits for this reader
  // A reader that already holds the read side and takes it again must not
  // wait for the writer, which waits for it.
  std::atomic<bool> read_again{false};
  std::thread again([&] {
    EXPECT_EQ(0, lock.ReadAcquire());
    read_again = true;
  });
  EXPECT_TRUE(WaitFor(read_again, kGetsThrough));
  again.join();
  EXPECT_FALSE(wrote.load());
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_TRUE(WaitFor(wrote, kGetsThrough));
  writer.join();
  EXPECT_NE(0, lock.ReadRelease());
  EXPECT_NE(0, lock.WriteRelease());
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
        if ((i + t) % 3 == 0) {
          ASSERT_EQ(0, lock.WriteAcquire());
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

}  // namespace
