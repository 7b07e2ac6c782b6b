#include "util/heap.h"

#include <cstdlib>

namespace lumo {

namespace {
constinit const HeapHooks* g_hooks = nullptr;
}  // namespace

void* HeapAlloc(size_t size) { return g_hooks ? g_hooks->alloc(size) : std::malloc(size); }

void* HeapRealloc(void* block, size_t size) {
  return g_hooks ? g_hooks->realloc(block, size) : std::realloc(block, size);
}

void HeapFree(void* block) {
  if (g_hooks) {
    g_hooks->free(block);
  } else {
    std::free(block);
  }
}

const HeapHooks* SetHeapHooksForTesting(const HeapHooks* hooks) {
  const HeapHooks* previous = g_hooks;
  g_hooks = hooks;
  return previous;
}

}  // namespace lumo
