// The POSIX backend of the platform layer: futex wait/wake on Linux.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "t_os/t_os.h"

namespace TAVEX2 {
namespace os {

namespace {
long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex needs a plain word");
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}
}  // namespace

// The kernel compares the word with value and goes to sleep as one step, so a change and wake just
// before the call are not missed. The result is dropped because the lock loops look at their state
// again after each return.
void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t value) {
  Futex(word, FUTEX_WAIT_PRIVATE, value);
}

// For a wake, the last argument is how many waiters to rouse.
void WakeOne(std::atomic<uint32_t>* word) { Futex(word, FUTEX_WAKE_PRIVATE, 1); }

void WakeAll(std::atomic<uint32_t>* word) { Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX); }

uintptr_t CurrentThreadTag() { return static_cast<uintptr_t>(pthread_self()); }

void Yield() { sched_yield(); }

}  // namespace os
}  // namespace TAVEX2
