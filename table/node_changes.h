// A hash node's change marks, on its lock line (lumo_table.h, NodeLock): the
// count of its write brackets, the record its last bracket was for, and the
// watches of the table that look at the node (change_watch.h).
//
// Thread safety
// -------------
// 1. Only the holder of the node's write side writes the count and the mark,
//    with plain stores to the line it owns: the count is odd while a bracket
//    is open, and bracket b moves it from 2b to 2b + 1 and then to 2b + 2.
// 2. The mark of bracket b (the record's address and b's low bits) is stored
//    with release before the count becomes odd, and after the count of the
//    bracket before it became 2b. So a reader that sees the count at 2b + 1
//    or more (acquire) reads b's mark or a later one, and a reader that reads
//    the mark of a bracket b' (acquire) sees the count at 2b' or more after it.
// 3. The record's own change count (record_count.h) is odd before the node's
//    is, and even again before the node's moves on: a reader that sees the
//    node's count move sees the record's.
// 4. The watches' bits are set and cleared by the watches (read-modify-
//    writes), and only read by the brackets.
#ifndef LUMO_TABLE_NODE_CHANGES_H_
#define LUMO_TABLE_NODE_CHANGES_H_

#include <atomic>
#include <cstdint>

#include "lumo_types.h"
#include "t_os/rw_lock.h"

namespace lumo {

class NodeChanges {
 public:
  constexpr NodeChanges() = default;
  NodeChanges(const NodeChanges&) = delete;
  NodeChanges& operator=(const NodeChanges&) = delete;

  // A bracket for `record` opens. REQUIRES: the caller holds the node's
  // write side, and has made the record's own count odd.
  void Begin(const DataRef* record) {
    const uint64_t count = count_.OwnCount();
    last_.store(Mark(record, count >> 1), std::memory_order_release);
    count_.BeginAt(count);
  }
  // REQUIRES: as Begin, with the record's count even again.
  void End() { count_.End(); }

  uint64_t Count() const { return count_.Count(); }

  // The record that bracket `bracket` was for, or null when the mark is
  // another bracket's now (or could not keep the record's address).
  // REQUIRES: the caller saw Count() at 2 * bracket + 1 or more.
  const DataRef* RecordOf(uint64_t bracket) const {
    const uint64_t mark = last_.load(std::memory_order_acquire);
    const uint64_t now = count_.OwnCount();  // after the mark's acquire
    // A mark with `bracket`'s low bits is of `bracket` or of one at least
    // kTagSpan later, and that one's count (2 above) is then seen.
    if ((mark >> kTagShift) != (bracket & kTagMask) || now - 2 * bracket >= 2 * kTagSpan) {
      return nullptr;
    }
    return reinterpret_cast<const DataRef*>(static_cast<uintptr_t>((mark & kAddressMask) << 4));
  }

  // The watches that look at this node, one bit each.
  std::atomic<uint64_t>& watches() { return watches_; }
  const std::atomic<uint64_t>& watches() const { return watches_; }

 private:
  // A mark: the record's address over 16 (records are 16-byte aligned, and
  // below 2^54 as the node locks are) and the bracket's low 14 bits above it.
  static constexpr int kTagShift = 50;
  static constexpr uint64_t kAddressMask = (uint64_t{1} << kTagShift) - 1;
  static constexpr uint64_t kTagSpan = uint64_t{1} << (64 - kTagShift);
  static constexpr uint64_t kTagMask = kTagSpan - 1;
  static uint64_t Mark(const DataRef* record, uint64_t bracket) {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record));
    // An address no mark can keep reads as no record (address 0).
    if ((address >> (kTagShift + 4)) != 0) return 0;
    return address >> 4 | (bracket & kTagMask) << kTagShift;
  }

  TAVEX2::CChangeCount count_;
  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t> watches_{0};
};
static_assert(sizeof(NodeChanges) == 24, "three words of the node's lock line");

}  // namespace lumo

#endif  // LUMO_TABLE_NODE_CHANGES_H_
