// The allocation seam: every piece of storage the store takes from the
// process heap (table arrays, records, directory entries) goes through these
// calls, so a test can count what is outstanding and make any allocation fail.
#ifndef LUMO_UTIL_HEAP_H_
#define LUMO_UTIL_HEAP_H_

#include <cstddef>
#include <cstdint>

namespace lumo {

// A cache line: blocks whose parts must start on one are asked for with
// kLine - 1 bytes more, and aligned by AlignToLine.
inline constexpr size_t kLine = 64;
inline void* AlignToLine(void* block) {
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + kLine - 1) & ~(kLine - 1));
}

void* HeapAlloc(size_t size);
void* HeapRealloc(void* block, size_t size);
void HeapFree(void* block);

// Replacements that a test installs; production leaves none installed.
struct HeapHooks {
  void* (*alloc)(size_t size);
  void* (*realloc)(void* block, size_t size);
  void (*free)(void* block);
};

// Installs `hooks` (null restores the process heap) and answers the previous.
// Call only while no table operation runs.
const HeapHooks* SetHeapHooksForTesting(const HeapHooks* hooks);

}  // namespace lumo

#endif  // LUMO_UTIL_HEAP_H_
