// A hash node's index lock, the lock over the node's entry array, with the
// change count that searches without it validate against, and its scoped
// holders (see Thread safety in lumo_table.h).
//
// Typical use:
//   lumo::ChangeIndex change_index(node.index_lock);  // Insert, to the end of the block
#ifndef LUMO_TABLE_INDEX_LOCK_H_
#define LUMO_TABLE_INDEX_LOCK_H_

#include <cstdint>

#include "t_os/rw_lock.h"
#include "t_os/thread_annotations.h"

namespace lumo {

// Held for reading by searches of a grown node, for writing by Insert alone
// (one at a time, under the table mutex); never nested. The change count
// moves twice with every change of the node's entries.
class CAPABILITY("index lock") IndexLock {
 public:
  constexpr IndexLock() = default;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  void ReadAcquire() ACQUIRE_SHARED() { lock_.ReadAcquire(); }
  void ReadRelease() RELEASE_SHARED() { lock_.ReadRelease(); }
  void WriteAcquire() ACQUIRE() {
    lock_.WriteAcquire();
    changes_.Begin();
  }
  void WriteRelease() RELEASE() {
    changes_.End();
    lock_.WriteRelease();
  }
  uint64_t ChangeCount() const { return changes_.Count(); }
  bool Unchanged(uint64_t seen) const { return changes_.Unchanged(seen); }

 private:
  TAVEX2::CBriefReadWriteLock lock_;
  TAVEX2::CChangeCount changes_;
};

// Holds an index lock for reading for the extent of a scope.
class SCOPED_CAPABILITY ReadIndex {
 public:
  explicit ReadIndex(IndexLock& index) ACQUIRE_SHARED(index) : index_(index) {
    index_.ReadAcquire();
  }
  ~ReadIndex() RELEASE() { index_.ReadRelease(); }
  ReadIndex(const ReadIndex&) = delete;
  ReadIndex& operator=(const ReadIndex&) = delete;

 private:
  IndexLock& index_;
};

// Holds an index lock for writing, with its change count odd, for the extent
// of a scope: the searches that read the entries without the lock drop what
// they read meanwhile.
class SCOPED_CAPABILITY ChangeIndex {
 public:
  explicit ChangeIndex(IndexLock& index) ACQUIRE(index) : index_(index) { index_.WriteAcquire(); }
  ~ChangeIndex() RELEASE() { index_.WriteRelease(); }
  ChangeIndex(const ChangeIndex&) = delete;
  ChangeIndex& operator=(const ChangeIndex&) = delete;

 private:
  IndexLock& index_;
};

}  // namespace lumo

#endif  // LUMO_TABLE_INDEX_LOCK_H_
