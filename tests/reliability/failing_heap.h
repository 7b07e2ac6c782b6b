// A heap for the allocation seam that counts the blocks and bytes it has
// handed out and not got back, and can make the Nth allocation fail: once
// (transient) or every one from the Nth on (persistent). Reallocations count
// as allocations; a failed one leaves its block as it was.
//
// One instance at a time, on one thread: it installs itself on construction
// and puts the previous hooks back on destruction.
#ifndef LUMO_TESTS_RELIABILITY_FAILING_HEAP_H_
#define LUMO_TESTS_RELIABILITY_FAILING_HEAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/heap.h"

namespace lumo_test {

class FailingHeap {
 public:
  enum class Mode { kTransient, kPersistent };

  // What was asked of an allocation that was made to fail.
  struct Failure {
    bool realloc;  // a reallocation (of a block or of null)
    size_t size;
  };

  FailingHeap();
  ~FailingHeap();
  FailingHeap(const FailingHeap&) = delete;
  FailingHeap& operator=(const FailingHeap&) = delete;

  // Counting from now, the nth allocation fails (n >= 1), and in persistent
  // mode every later one too. Clears the record of failures.
  void FailAt(uint64_t n, Mode mode);
  // Lets every allocation through again.
  void Disarm();

  // Allocations asked for since the last FailAt or Disarm.
  uint64_t calls() const;
  const std::vector<Failure>& failures() const;
  size_t outstanding_blocks() const;
  size_t outstanding_bytes() const;

 private:
  const lumo::HeapHooks* previous_;
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_RELIABILITY_FAILING_HEAP_H_
