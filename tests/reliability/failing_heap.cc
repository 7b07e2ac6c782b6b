/*
 * Puts counting hooks in front of malloc and free, so that a test can make a chosen allocation
 * return null and then check that all memory came back. The hooks are plain functions, so the
 * counts live in one shared state, which the class arms and reads. A request first passes the
 * failure decision; the block table changes only once memory has been obtained. Arming and
 * disarming restart the call count but leave the outstanding blocks alone.
 */
#include "reliability/failing_heap.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace lumo_test {

namespace {

struct State {
  uint64_t calls = 0;
  uint64_t fail_at = 0;  // 0: nothing fails
  bool persistent = false;
  std::vector<FailingHeap::Failure> failures;
  std::unordered_map<void*, size_t> blocks;  // outstanding block -> size
  size_t bytes = 0;
};

State& state() {
  static State* s = new State();  // outlives every test; never destroyed
  return *s;
}

// Counts the call and answers whether it must fail.
bool Fails(bool realloc, size_t size) {
  State& s = state();
  ++s.calls;
  // With fail_at 3, transient mode fails call 3 alone, while persistent mode fails 3, 4, 5 and so
  // on.
  const bool fail =
      s.fail_at != 0 && (s.calls == s.fail_at || (s.persistent && s.calls > s.fail_at));
  if (fail) s.failures.push_back(FailingHeap::Failure{realloc, size});
  return fail;
}

void Forget(void* block) {
  State& s = state();
  const auto found = s.blocks.find(block);
  if (found == s.blocks.end()) return;  // taken before the heap was installed
  s.bytes -= found->second;
  s.blocks.erase(found);
}

void Remember(void* block, size_t size) {
  State& s = state();
  s.blocks[block] = size;
  s.bytes += size;
}

void* Alloc(size_t size) {
  if (Fails(false, size)) return nullptr;
  // malloc(0) may return null, which would look like a failure, so one byte is requested while the
  // recorded size stays 0.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr) Remember(block, size);
  return block;
}

void* Realloc(void* block, size_t size) {
  if (Fails(true, size)) return nullptr;
  // A fresh block and a copy, so that the old one is forgotten before free.
  void* grown = std::malloc(size != 0 ? size : 1);
  if (grown == nullptr) return nullptr;
  if (block != nullptr) {
    const size_t old = state().blocks.count(block) ? state().blocks[block] : 0;
    // Copies the smaller size: growing 100 bytes to 200 copies 100, shrinking 200 to 100 also
    // copies 100.
    std::memcpy(grown, block, old < size ? old : size);
    Forget(block);
    std::free(block);
  }
  Remember(grown, size);
  return grown;
}

void Free(void* block) {
  if (block == nullptr) return;
  Forget(block);
  std::free(block);
}

constexpr lumo::HeapHooks kHooks{Alloc, Realloc, Free};

}  // namespace

FailingHeap::FailingHeap() : previous_(lumo::SetHeapHooksForTesting(&kHooks)) { Disarm(); }

FailingHeap::~FailingHeap() { lumo::SetHeapHooksForTesting(previous_); }

void FailingHeap::FailAt(uint64_t n, Mode mode) {
  State& s = state();
  s.calls = 0;
  s.fail_at = n;
  s.persistent = mode == Mode::kPersistent;
  s.failures.clear();
}

// The list of failures is kept, so it can still be read after disarming.
void FailingHeap::Disarm() {
  State& s = state();
  s.calls = 0;
  s.fail_at = 0;
  s.persistent = false;
}

uint64_t FailingHeap::calls() const { return state().calls; }

const std::vector<FailingHeap::Failure>& FailingHeap::failures() const {
  return state().failures;
}

size_t FailingHeap::outstanding_blocks() const { return state().blocks.size(); }

size_t FailingHeap::outstanding_bytes() const { return state().bytes; }

}  // namespace lumo_test
