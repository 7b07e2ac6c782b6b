// The portable slow path of the mutex, and the thread's own words where
// the C++ runtime keeps them; the OS is reached only through the os:: calls
// of the backend.
#include "t_os/t_os.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "t_os/compiler.h"

namespace TAVEX2 {


constinit std::atomic<bool> g_write_hints{false};

void ChooseWriteHints() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Extended leaf 1, ECX bit 8: PREFETCHW.
  const bool takes = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
  g_write_hints.store(takes, std::memory_order_relaxed);
#endif
}

void CWordMutex::LockSlow() {
  for (int i = 0; i < kSpinsBeforeSleep; ++i) {
    uint32_t free_word = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(free_word, 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
    SpinBackoff(i);
  }
  // From here on the word says 2 while held, so the holder's Unlock wakes us.
  while (word_.exchange(2, std::memory_order_acquire) != 0) {
    os::WaitWhileEqual(&word_, 2);
  }
}

}  // namespace TAVEX2
