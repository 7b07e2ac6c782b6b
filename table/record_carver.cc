#include "table/record_carver.h"

#include "util/heap.h"

namespace lumo {

RecordCarver::~RecordCarver() {
  while (blocks_ != nullptr) {
    char* older = *reinterpret_cast<char**>(blocks_);
    HeapFree(blocks_);
    blocks_ = older;
  }
}

char* RecordCarver::NewRoom(size_t span, char** own_block) {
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
  if (next_block_bytes_ < kLastBlock) next_block_bytes_ *= 2;
  return carve_at_;
}

}  // namespace lumo
