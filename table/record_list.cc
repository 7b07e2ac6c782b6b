/*
 * Grows a list of record pointers one chunk at a time while readers index it without a lock.
 * Reserve makes the allocations, which can fail; Commit, which cannot, installs them from the
 * spare fields, so each Commit needs a successful Reserve before it.
 */
#include "table/record_list.h"

#include <cstddef>
#include <cstring>

#include "util/heap.h"

namespace lumo {

bool RecordList::Start() {
  auto* chunk = static_cast<DataRef**>(HeapAlloc(kStep * sizeof(DataRef*)));
  if (chunk == nullptr) return false;
  first_directory_[0] = chunk;
  capacity_.store(kStep, std::memory_order_release);
  return true;
}

RecordList::~RecordList() {
  DataRef*** directory = chunks_.load(std::memory_order_relaxed);
  // Capacity counts slots, so 300 of them mean chunks 2, 1 and 0 are freed; a list that never
  // started frees none.
  for (uint32_t c = capacity_.load(std::memory_order_relaxed) / kStep; c > 0; --c) {
    HeapFree(directory[c - 1]);
  }
  // The first directory is a member and is not in this chain.
  while (directory_block_ != nullptr) {
    DataRef*** older = reinterpret_cast<DataRef***>(directory_block_[0]);
    HeapFree(directory_block_);
    directory_block_ = older;
  }
}

bool RecordList::Reserve(const TAVEX2::CThreadMutex& /*writer*/) {
  spare_chunk_ = static_cast<DataRef**>(HeapAlloc(kStep * sizeof(DataRef*)));
  if (spare_chunk_ == nullptr) return false;
  const uint32_t chunks = capacity_.load(std::memory_order_relaxed) / kStep;
  // With 32 chunks (3200 slots) the first directory is full, and the new block holds 65 pointers:
  // the link and 64 chunks.
  if (chunks == directory_capacity_) {
    // Slot 0 links the older block; the chunk pointers follow.
    spare_directory_ = static_cast<DataRef***>(
        HeapAlloc((size_t{directory_capacity_} * 2 + 1) * sizeof(DataRef**)));
    if (spare_directory_ == nullptr) {
      HeapFree(spare_chunk_);
      spare_chunk_ = nullptr;
      return false;
    }
  }
  return true;
}

void RecordList::Commit(const TAVEX2::CThreadMutex& /*writer*/) {
  DataRef*** directory = chunks_.load(std::memory_order_relaxed);
  const uint32_t chunks = capacity_.load(std::memory_order_relaxed) / kStep;
  if (spare_directory_ != nullptr) {
    // Readers may still read the old directory: it stays until the list goes.
    spare_directory_[0] = reinterpret_cast<DataRef**>(directory_block_);
    directory_block_ = spare_directory_;
    DataRef*** grown = spare_directory_ + 1;
    std::memcpy(grown, directory, size_t{chunks} * sizeof(DataRef**));
    grown[chunks] = spare_chunk_;
    directory_capacity_ *= 2;
    chunks_.store(grown, std::memory_order_release);
  } else {
    directory[chunks] = spare_chunk_;
  }
  spare_chunk_ = nullptr;
  spare_directory_ = nullptr;
  // Stored last: a reader that acquires the larger capacity also sees the chunk pointer written
  // above.
  capacity_.store(capacity_.load(std::memory_order_relaxed) + kStep, std::memory_order_release);
}

}  // namespace lumo
