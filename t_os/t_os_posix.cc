// The POSIX backend of the platform layer: futex wait/wake and the
// process-wide barrier on Linux.
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

#include "t_os/t_os.h"

namespace TAVEX2 {
namespace os {

LUMO_TLS_MODEL constinit thread_local ThreadWords t_thread_words{};

namespace {
long Futex(std::atomic<uint32_t>* word, int op, uint32_t value,
           const struct timespec* timeout = nullptr) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex needs a plain word");
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}
}  // namespace

// The kernel compares the word with value and goes to sleep as one step, so a change and wake just
// before the call are not missed. The result is dropped because the lock loops look at their state
// again after each return.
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

// For a wake, the last argument is how many waiters to rouse.
void WakeOne(std::atomic<uint32_t>* word) { Futex(word, FUTEX_WAKE_PRIVATE, 1); }

void WakeAll(std::atomic<uint32_t>* word) { Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX); }

void Yield() { sched_yield(); }

namespace {
// How SerializeOthers serves: not known yet, the private expedited barrier
// (it interrupts only the cores that run a thread of this process; it must
// be registered for once), or a page whose protection it changes, which
// makes the kernel interrupt those cores to drop it from their TLBs (where
// the barrier call is missing, as on old kernels and under valgrind).
enum : int { kUnknown, kBarrier, kPage, kNone };
constinit std::atomic<int> g_serialize{kUnknown};

// The page of the page way, mapped once; its two protection changes are one
// step under the mutex, or one caller's PROT_NONE would fault another's write.
struct SerializePage {
  std::atomic<void*> at{nullptr};
  size_t bytes = 0;
  pthread_mutex_t changing = PTHREAD_MUTEX_INITIALIZER;
};
constinit SerializePage g_page;

// Maps the page if no caller has; answers whether it is there.
bool MapSerializePage() {
  if (g_page.at.load(std::memory_order_acquire) != nullptr) return true;
  pthread_mutex_lock(&g_page.changing);
  if (g_page.at.load(std::memory_order_relaxed) == nullptr) {
    const auto bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
      g_page.bytes = bytes;
      g_page.at.store(page, std::memory_order_release);
    }
  }
  pthread_mutex_unlock(&g_page.changing);
  return g_page.at.load(std::memory_order_acquire) != nullptr;
}

int SerializeWay() {
  int way = g_serialize.load(std::memory_order_acquire);
  if (way != kUnknown) return way;
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) {
    way = kBarrier;
  } else {
    way = MapSerializePage() ? kPage : kNone;
  }
  g_serialize.store(way, std::memory_order_release);
  return way;
}
}  // namespace

bool CanSerializeOthers() { return SerializeWay() != kNone; }

bool SerializeByPage() {
  if (!MapSerializePage()) return false;
  // The page must be mapped in (written) for the protection change to need
  // the other cores' TLBs flushed.
  auto* page = static_cast<volatile char*>(g_page.at.load(std::memory_order_acquire));
  void* at = const_cast<char*>(page);
  pthread_mutex_lock(&g_page.changing);
  bool done = mprotect(at, g_page.bytes, PROT_READ | PROT_WRITE) == 0;
  if (done) {
    page[0] = 1;
    done = mprotect(at, g_page.bytes, PROT_NONE) == 0;
  }
  pthread_mutex_unlock(&g_page.changing);
  return done;
}

bool SerializeOthers() {
  switch (SerializeWay()) {
    case kBarrier:
      return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
    case kPage:
      return SerializeByPage();
    default:
      return false;
  }
}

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
