// A table's records in insertion order: chunks of kStep pointers that never
// move, reached through a directory that a full one is replaced by (twice
// the size); a replaced directory is kept until the list goes.
//
// Slot and capacity take no lock. Reserve and Commit are one writer's at a
// time, made under the lock the caller hands them (the table mutex), which
// clang's analysis checks is held.
#ifndef LUMO_TABLE_RECORD_LIST_H_
#define LUMO_TABLE_RECORD_LIST_H_

#include <atomic>
#include <cstdint>

#include "lumo_types.h"
#include "t_os/t_os.h"
#include "t_os/thread_annotations.h"

namespace lumo {

class RecordList {
 public:
  static constexpr uint32_t kStep = 100;  // record pointers per chunk

  RecordList() = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  // The chunks go newest first: the newest, nearest the heap's top, land in
  // the heap's per-size caches and stay allocated as far as the heap can
  // tell, so blocks freed before them do not merge into the top and are not
  // handed back to the system; the next table reuses their pages without
  // page faults.
  ~RecordList();

  // Takes the first chunk; false when the heap has none.
  bool Start();

  // The slot of `index`; the chunk it lies in must exist (index below
  // capacity()).
  DataRef** Slot(uint32_t index) const {
    return &chunks_.load(std::memory_order_acquire)[index / kStep][index % kStep];
  }
  // The slots that exist, a multiple of kStep.
  uint32_t capacity() const { return capacity_.load(std::memory_order_acquire); }

  // Takes what one more chunk needs, without showing it: the chunk, and a
  // directory when the current one is full. On failure nothing is kept.
  bool Reserve(const TAVEX2::CThreadMutex& writer) REQUIRES(writer);
  // Shows the reserved chunk: capacity() grows by kStep.
  void Commit(const TAVEX2::CThreadMutex& writer) REQUIRES(writer);

 private:
  static constexpr uint32_t kFirstDirectory = 32;  // chunks before a directory is allocated

  // The current directory of chunks, read by every Slot; the writer's
  // fields below keep off its line.
  std::atomic<DataRef***> chunks_{first_directory_};
  [[maybe_unused]] char pad_[64];

  std::atomic<uint32_t> capacity_{0};
  // The writer's alone.
  uint32_t directory_capacity_ = kFirstDirectory;
  // The newest allocated directory block; its slot 0 links the one before.
  DataRef*** directory_block_ = nullptr;
  // A reservation that Reserve took and Commit shows.
  DataRef** spare_chunk_ = nullptr;
  DataRef*** spare_directory_ = nullptr;
  DataRef** first_directory_[kFirstDirectory] = {};
};

}  // namespace lumo

#endif  // LUMO_TABLE_RECORD_LIST_H_
