// Runs an operation on a thread of its own, so that a test can tell whether
// it is held back by a lock or gets through, with bounded waits only.
#ifndef LUMO_TESTS_SUPPORT_ATTEMPT_H_
#define LUMO_TESTS_SUPPORT_ATTEMPT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace lumo_test {

// How long an operation that should be held back is given to get through
// anyway, and how long one that should get through may take before the test
// fails.
inline constexpr std::chrono::milliseconds kHeldBack{100};
inline constexpr std::chrono::milliseconds kGetsThrough{10000};

class Attempt {
 public:
  explicit Attempt(std::function<void()> op) : done_(std::async(std::launch::async, std::move(op))) {}
  // Waits for the operation to return when it still runs.
  ~Attempt() = default;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Whether the operation returned within `limit`.
  bool DoneWithin(std::chrono::milliseconds limit) const {
    return done_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::future<void> done_;
};

// Waits, bounded by kGetsThrough, until `done` holds; answers whether it did.
template <class Done>
bool Eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kGetsThrough;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Says that `what` hung and ends the process with a failure, since a test
// cannot wait for a thread that waits for good.
[[noreturn]] inline void StopHung(const char* what) {
  std::fprintf(stderr, "hung: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// Waits for `attempt` to return, or for `done` to be ready; a hang (not
// within kGetsThrough) stops the process.
inline void FinishOrStop(const Attempt& attempt, const char* what) {
  if (!attempt.DoneWithin(kGetsThrough)) StopHung(what);
}
inline void FinishOrStop(const std::future<void>& done, const char* what) {
  if (done.wait_for(kGetsThrough) != std::future_status::ready) StopHung(what);
}

// The timeout of a wait that should run its time out: longer than kHeldBack,
// so that a wait not done within kHeldBack was held back for real.
inline constexpr std::chrono::microseconds kTimesOut{3 * kHeldBack};
static_assert(kTimesOut > kHeldBack && kTimesOut < kGetsThrough);

// Runs wait(kTimesOut) on a thread of its own, expects it not to answer
// within kHeldBack, and waits for it to return (a hang stops the process).
template <class Wait>
void ExpectTimesOut(const char* what, Wait wait) {
  Attempt attempt([&wait] { wait(kTimesOut); });
  EXPECT_FALSE(attempt.DoneWithin(kHeldBack)) << what << ": answered before its time was out";
  FinishOrStop(attempt, what);
}

}  // namespace lumo_test

#endif  // LUMO_TESTS_SUPPORT_ATTEMPT_H_
