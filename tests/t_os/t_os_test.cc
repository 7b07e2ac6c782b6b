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

#if LUMO_T_OS_POSIX
// The page way of the process-wide barrier (where the kernel has no barrier
// call) from several threads at once: each caller's two protection changes
// are one step, so none writes the page while another has closed it.
TEST(SerializeOthers, ThePageWayServesCallersAtOnce) {
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!TAVEX2::os::SerializeByPage()) failed.fetch_add(1);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(0, failed.load());
}
#endif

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

}  // namespace
