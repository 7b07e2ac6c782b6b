// Scoped holders of a hash node's index lock, the lock over the node's entry
// array (see Thread safety in lumo_table.h).
//
// Typical use:
//   lumo::ChangeIndex change_index(node.index_lock);  // Insert, to the end of the block
#ifndef LUMO_TABLE_INDEX_LOCK_H_
#define LUMO_TABLE_INDEX_LOCK_H_

#include "t_os/t_os.h"
#include "t_os/thread_annotations.h"

namespace lumo {

// Holds an index lock for reading for the extent of a scope.
class SCOPED_CAPABILITY ReadIndex {
 public:
  explicit ReadIndex(TAVEX2::CReadWriteLock& index) ACQUIRE_SHARED(index) : index_(index) {
    index_.ReadAcquire();
  }
  ~ReadIndex() RELEASE() { index_.ReadRelease(); }
  ReadIndex(const ReadIndex&) = delete;
  ReadIndex& operator=(const ReadIndex&) = delete;

 private:
  TAVEX2::CReadWriteLock& index_;
};

// Holds an index lock for writing, with its change count odd, for the extent
// of a scope: the searches that read the entries without the lock drop what
// they read meanwhile.
class SCOPED_CAPABILITY ChangeIndex {
 public:
  explicit ChangeIndex(TAVEX2::CReadWriteLock& index) ACQUIRE(index) : index_(index) {
    index_.WriteAcquire();
    index_.BeginChanges();
  }
  ~ChangeIndex() RELEASE() {
    index_.EndChanges();
    index_.WriteRelease();
  }
  ChangeIndex(const ChangeIndex&) = delete;
  ChangeIndex& operator=(const ChangeIndex&) = delete;

 private:
  TAVEX2::CReadWriteLock& index_;
};

}  // namespace lumo

#endif  // LUMO_TABLE_INDEX_LOCK_H_
