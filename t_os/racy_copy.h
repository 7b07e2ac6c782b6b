// Reads of memory that a writer may be changing meanwhile, for readers that
// keep what they read only when a change count shows no writer was at work
// (a sequence lock, CReadWriteLock's change count). Each load is a relaxed
// atomic load of a word or less (under ThreadSanitizer a volatile load that
// it does not watch), so a read beside a writer only yields a value that the
// caller drops.
#ifndef LUMO_T_OS_RACY_COPY_H_
#define LUMO_T_OS_RACY_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "t_os/compiler.h"

#if defined(LUMO_TSAN)
// Loads of what a writer may be changing meanwhile, kept only when a change
// count shows no writer was at work. The sanitizer cannot see that check, so
// it does not watch them (plain reads are not instrumented here).
#define LUMO_RACY_READS __attribute__((no_sanitize("thread")))
#else
#define LUMO_RACY_READS
#endif

namespace TAVEX2 {

#if defined(LUMO_TSAN)
// Out of line: inlined into a watched function, a load would be watched.
template <class T>
LUMO_OUT_OF_LINE LUMO_RACY_READS T RacyLoad(const T* at) {
  return *static_cast<const volatile T*>(at);
}
#else
template <class T>
LUMO_INLINE_HOT T RacyLoad(const T* at) {
  return __atomic_load_n(at, __ATOMIC_RELAXED);
}
#endif

// Copies `n` bytes that a writer may be changing meanwhile, in word-sized
// atomic loads where they are aligned; the caller keeps the copy only when
// the change count shows no writer was at work.
LUMO_RACY_READS inline void CopyRacy(char* out, const char* from, size_t n) {
  if (n == 8 && (reinterpret_cast<uintptr_t>(from) & 7) == 0) {  // one aligned word, the most asked
    const uint64_t word = RacyLoad(reinterpret_cast<const uint64_t*>(from));
    std::memcpy(out, &word, sizeof word);
    return;
  }
  for (; n != 0 && (reinterpret_cast<uintptr_t>(from) & 7) != 0; --n) *out++ = RacyLoad(from++);
  for (; n >= 8; n -= 8, from += 8, out += 8) {
    const uint64_t word = RacyLoad(reinterpret_cast<const uint64_t*>(from));
    std::memcpy(out, &word, sizeof word);
  }
  for (; n != 0; --n) *out++ = RacyLoad(from++);
}

}  // namespace TAVEX2

#endif  // LUMO_T_OS_RACY_COPY_H_
