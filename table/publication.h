// When an inserted record shows: the table's record count, and the record
// between its entry and the count that covers it (see Thread safety in
// lumo_table.h). Insert is one indivisible step for readers: its record
// goes into a record-list slot above the count and into its node's entries
// first; the release store of the count is the step itself. While the
// record is between the two it is in flight, and the searches treat an entry
// for it as absent until the count includes its insertion index.
#ifndef LUMO_TABLE_PUBLICATION_H_
#define LUMO_TABLE_PUBLICATION_H_

#include <atomic>
#include <cstdint>

#include "lumo_types.h"
#include "table/record_block.h"

namespace lumo {

class Publication {
 public:
  constexpr Publication() = default;
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // The records readers may see, 0 to count() - 1 in insertion order.
  uint32_t count() const { return count_.load(std::memory_order_acquire); }
  // The count as its one writer (Insert, under the table mutex) reads it.
  uint32_t own_count() const { return count_.load(std::memory_order_relaxed); }

  // Whether readers may see `record` yet. Acquire pairs with Insert's release
  // stores: seeing another record in flight means its count came before. A
  // search rarely meets the one record in flight, so its look at the index
  // stays off the hot path.
  bool Published(const DataRef* record) const {
    if (in_flight_.load(std::memory_order_acquire) != record) [[likely]] return true;
    return InsertionIndex(record) < count();
  }

  // Insert's two steps around the record's entry: the record goes in flight
  // (release, so that a search that sees it also sees the previous count),
  // then the count covers it.
  void Begin(const DataRef* record) { in_flight_.store(record, std::memory_order_release); }
  void Show(uint32_t count) {
    count_.store(count, std::memory_order_release);
    in_flight_.store(nullptr, std::memory_order_release);
  }

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<const DataRef*> in_flight_{nullptr};
};

}  // namespace lumo

#endif  // LUMO_TABLE_PUBLICATION_H_
