// The POSIX backend of the platform layer: futex wait/wake and the
// process-wide barrier on Linux.
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "t_os/t_os.h"

namespace TAVEX2 {
namespace os {

namespace {
long Futex(std::atomic<uint32_t>* word, int op, uint32_t value,
           const struct timespec* timeout = nullptr) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex needs a plain word");
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}
}  // namespace

void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t value) {
  Futex(word, FUTEX_WAIT_PRIVATE, value);
}

// FUTEX_WAIT's timeout is relative, on the monotonic clock.
void WaitWhileEqualFor(std::atomic<uint32_t>* word, uint32_t value, uint32_t timeout_us) {
  struct timespec timeout;
  timeout.tv_sec = static_cast<time_t>(timeout_us / 1000000u);
  timeout.tv_nsec = static_cast<long>(timeout_us % 1000000u) * 1000;
  Futex(word, FUTEX_WAIT_PRIVATE, value, &timeout);
}

void WakeOne(std::atomic<uint32_t>* word) { Futex(word, FUTEX_WAKE_PRIVATE, 1); }

void WakeAll(std::atomic<uint32_t>* word) { Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX); }

void Yield() { sched_yield(); }

// The private expedited barrier interrupts only the cores that run a thread
// of this process; it must be registered for once (registering again is
// harmless).
bool CanSerializeOthers() {
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void SerializeOthers() { syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0); }

namespace {
// The C++ runtime runs a thread's destructors when it ends, and keeps the
// library that registered them loaded until then.
struct ThreadEnd {
  void (*fn)() = nullptr;
  ~ThreadEnd() {
    if (fn != nullptr) fn();
  }
};
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#pragma clang diagnostic ignored "-Wglobal-constructors"
#endif
constinit thread_local ThreadEnd t_thread_end;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}  // namespace

void AtThreadEnd(void (*fn)()) { t_thread_end.fn = fn; }

}  // namespace os
}  // namespace TAVEX2
