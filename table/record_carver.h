// The blocks a table carves its records from (record_block.h lays out one
// record): the first kFirstBlock bytes, doubling to kLastBlock; a record
// whose span is above kOwnBlockSpan takes a block of its own. Each block
// starts with a link to the one allocated before it. Records never move;
// every block is freed with the carver. The first record of a block is
// placed so that its DataRef starts a cache line (record_block.h says what
// that saves) where the block has the bytes to spare: records of its span
// would leave them unused at its end. The records after it follow it
// without a gap.
//
// Not thread-safe: its owner makes one call at a time (the table keeps it
// under its mutex).
#ifndef LUMO_TABLE_RECORD_CARVER_H_
#define LUMO_TABLE_RECORD_CARVER_H_

#include <cstddef>

#include "util/heap.h"
#include "util/tunables.h"

namespace lumo {

class RecordCarver {
 public:
  static constexpr size_t kFirstBlock = tunables::kFirstRecordBlock;
  static constexpr size_t kLastBlock = tunables::kLastRecordBlock;
  static constexpr size_t kBlockLink = 16;
  static constexpr size_t kOwnBlockSpan = kFirstBlock - kBlockLink;

  RecordCarver() = default;
  RecordCarver(const RecordCarver&) = delete;
  RecordCarver& operator=(const RecordCarver&) = delete;
  ~RecordCarver();

  // Room for a record of `span` bytes (a RecordSpan) whose DataRef lies
  // `lead` bytes in: in the current block, in a new one (kept; the room then
  // puts the DataRef on a line start where the block spares the bytes),
  // or, for a record too large for a block, in a block of its own set in
  // *own_block, which the caller frees or hands to Take. Null when the heap
  // has none.
  char* Room(size_t span, size_t lead, char** own_block) {
    if (span <= static_cast<size_t>(carve_end_ - carve_at_)) return carve_at_;
    return NewRoom(span, lead, own_block);
  }
  // Keeps the room that Room answered for a record that was placed.
  void Take(size_t span, char* own_block) {
    if (own_block != nullptr) {
      Link(own_block);
    } else {
      carve_at_ += span;
    }
  }

 private:
  // Room in a new block: one of its own, or the next of the doubling ones.
  char* NewRoom(size_t span, size_t lead, char** own_block);
  void Link(char* block) {
    *reinterpret_cast<char**>(block) = blocks_;
    blocks_ = block;
  }

  // Records are carved from [carve_at_, carve_end_) of the newest block;
  // blocks_ is the newest block of all, own blocks included.
  char* carve_at_ = nullptr;
  char* carve_end_ = nullptr;
  char* blocks_ = nullptr;
  size_t next_block_bytes_ = kFirstBlock;
};

}  // namespace lumo

#endif  // LUMO_TABLE_RECORD_CARVER_H_
