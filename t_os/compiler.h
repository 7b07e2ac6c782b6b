// What the compiler is told about the engine's code: which functions to
// inline and which to keep out of line, which lines to start fetching, and
// whether ThreadSanitizer watches the build (LUMO_TSAN).
#ifndef LUMO_T_OS_COMPILER_H_
#define LUMO_T_OS_COMPILER_H_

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

namespace TAVEX2 {

// Starts fetching a line that the caller will read soon.
inline void Prefetch(const void* line) {
#if defined(__GNUC__)
  __builtin_prefetch(line);
#else
  (void)line;
#endif
}

// Starts fetching a line that the caller will soon write (a lock word).
inline void PrefetchForWrite(const void* line) {
#if defined(__GNUC__)
  __builtin_prefetch(line, 1);
#else
  (void)line;
#endif
}

}  // namespace TAVEX2

#endif  // LUMO_T_OS_COMPILER_H_
