#include "table/record_carver.h"

#include <cstdint>

#include "util/heap.h"

namespace lumo {

RecordCarver::~RecordCarver() {
  while (blocks_ != nullptr) {
    char* older = *reinterpret_cast<char**>(blocks_);
    HeapFree(blocks_);
    blocks_ = older;
  }
}

char* RecordCarver::NewRoom(size_t span, size_t lead, char** own_block) {
  if (span > kOwnBlockSpan) {
    *own_block = static_cast<char*>(HeapAlloc(kBlockLink + span));
    return *own_block == nullptr ? nullptr : *own_block + kBlockLink;
  }
  // The rest of the current block stays unused.
  auto* block = static_cast<char*>(HeapAlloc(next_block_bytes_));
  if (block == nullptr) return nullptr;
  Link(block);
  carve_at_ = block + kBlockLink;
  carve_end_ = block + next_block_bytes_;
  // At most 48 bytes of the block's start, taken only from what records of
  // this span would leave unused at its end: such a block holds as many.
  const size_t shift = (kLine - (reinterpret_cast<uintptr_t>(carve_at_) + lead) % kLine) % kLine;
  if (shift <= static_cast<size_t>(carve_end_ - carve_at_) % span) carve_at_ += shift;
  if (next_block_bytes_ < kLastBlock) next_block_bytes_ *= 2;
  return carve_at_;
}

}  // namespace lumo
