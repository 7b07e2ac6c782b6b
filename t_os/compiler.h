// What the compiler is told about the engine's code: which functions to
// inline and which to keep out of line, which lines to start fetching, and
// whether ThreadSanitizer watches the build (LUMO_TSAN).
#ifndef LUMO_T_OS_COMPILER_H_
#define LUMO_T_OS_COMPILER_H_

#include <atomic>
#include <cstdint>

// A short function on a lookup's path, inlined into every caller: a call
// costs more there than the copies of its code; and one off that path.
#if defined(__GNUC__)
#define LUMO_INLINE_HOT [[gnu::always_inline]] inline
#define LUMO_OUT_OF_LINE [[gnu::noinline]]
#else
#define LUMO_INLINE_HOT inline
#define LUMO_OUT_OF_LINE
#endif

#if defined(__SANITIZE_THREAD__)
#define LUMO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMO_TSAN 1
#endif
#endif

// The write hints can be left out of a build (LUMO_WRITE_HINTS=0).
#if !defined(LUMO_WRITE_HINTS)
#define LUMO_WRITE_HINTS 1
#endif

namespace TAVEX2 {

// An atomic load or store of a plain word that another thread may store or
// load meanwhile (a record's tag, a node's entry count): the word is not
// declared atomic where it lies inside a layout of plain data.
template <class T>
inline T AtomicLoad(const T& word, std::memory_order order) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(order);
}
template <class T>
inline void AtomicStore(T& word, T value, std::memory_order order) {
  std::atomic_ref<T>(word).store(value, order);
}

// The bytes of a word in the other order.
inline uint64_t ByteSwap64(uint64_t word) {
#if defined(__GNUC__)
  return __builtin_bswap64(word);
#else
  uint64_t swapped = 0;
  for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((word >> (8 * i)) & 0xFF);
  return swapped;
#endif
}

// Starts fetching a line that the caller will read soon.
inline void Prefetch(const void* line) {
#if defined(__GNUC__)
  __builtin_prefetch(line);
#else
  (void)line;
#endif
}

// Whether the processor takes PREFETCHW, the hint that fetches a line for
// writing; false until ChooseWriteHints has looked (once for the process).
// Every x86-64 processor that 64-bit Windows 8.1 and later install on
// decodes it, as do all of one maker's since the first; CPUID tells.
extern std::atomic<bool> g_write_hints;
void ChooseWriteHints();

// Starts fetching, for writing, a line that the caller will soon write (a
// lock word, a record's change count): it comes once, in the state a store
// needs, rather than shared first and then again for the store. A read
// prefetch in its place costs a second transfer where others write the line,
// so where the processor lacks the hint nothing is asked for.
inline void PrefetchForWrite(const void* line) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && LUMO_WRITE_HINTS
  if (g_write_hints.load(std::memory_order_relaxed)) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(line)));
  }
#else
  (void)line;
#endif
}

}  // namespace TAVEX2

#endif  // LUMO_T_OS_COMPILER_H_
