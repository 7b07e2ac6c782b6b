// The portable parts of the platform layer that are not inline: the look at
// the processor for the write hints, the threads' tags.
#include "t_os/t_os.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "t_os/compiler.h"

namespace TAVEX2 {

constinit std::atomic<bool> g_write_hints{false};

namespace os {
namespace {
constinit std::atomic<uint64_t> g_thread_tags{0};
}  // namespace

// Above every address a thread's block may have, so that the fallback of a
// backend (an address) is never a number.
uintptr_t NewThreadTag() {
  const uint64_t tag = uint64_t{1} << 63 | (g_thread_tags.fetch_add(1, std::memory_order_relaxed) + 1);
  SetThreadWord(kTagWord, tag);
  return static_cast<uintptr_t>(tag);
}
}  // namespace os

namespace {
constinit std::atomic<bool> g_write_hints_chosen{false};
}  // namespace

// A plain flag rather than a static's guard: the guard may take a TLS slot
// where none is free. Two first tables may both look; they find the same.
void ChooseWriteHints() {
  if (g_write_hints_chosen.load(std::memory_order_relaxed)) return;
  g_write_hints_chosen.store(true, std::memory_order_relaxed);
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Extended leaf 1, ECX bit 8: PREFETCHW.
  const bool takes = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
  g_write_hints.store(takes, std::memory_order_relaxed);
#endif
}

}  // namespace TAVEX2
