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
        TAVEX2::CAutoMutex again(&mutex);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(long{kThreads} * kRounds, counter);
}

}  // namespace
