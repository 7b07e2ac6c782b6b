// Each stored record's change count (a sequence lock of one record): the
// high 16 bits of its count word (record_block.h), odd while a write bracket
// is open for it. The lock-free copies validate the record they copy by it,
// so a reader reads no line that an update writes but the record's own (the
// count word is the DataRef's last 4 bytes, which a copy reads anyway).
//
// Every 32768 brackets of one record its count comes back to a value it
// had. The bracket that brings it back moves a process-wide count of wraps
// before it stores the count, and readers compare that too, so a reader
// held up across whole turns of a record's count drops its copy. It moves
// at most once per 32768 updates of a record: readers find its line in
// their cache.
#ifndef LUMO_TABLE_RECORD_COUNT_H_
#define LUMO_TABLE_RECORD_COUNT_H_

#include <atomic>
#include <cstdint>

#include "lumo_types.h"
#include "t_os/compiler.h"
#include "t_os/t_os.h"
#include "table/record_block.h"
#include "util/tunables.h"

namespace lumo {

struct alignas(64) CountWraps {
  std::atomic<uint64_t> value{0};
};
inline CountWraps count_wraps;

// The holder of the record's node's write side, for the record it is held
// for. Only that holder stores the count word, so a load and a store move it.
inline void BeginRecordWrite(const DataRef* record) {
  uint32_t* word = CountWord(record);
  TAVEX2::AtomicStore(*word, TAVEX2::AtomicLoad(*word, std::memory_order_relaxed) + kCountOne,
                      std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);  // the count before the changes
}

inline void EndRecordWrite(const DataRef* record) {
  uint32_t* word = CountWord(record);
  // The carry out of the count leaves the word's top; the index bits stay.
  const uint32_t next = TAVEX2::AtomicLoad(*word, std::memory_order_relaxed) + kCountOne;
  // Release: a reader that sees the count come back (acquire) sees the wrap.
  if ((next >> kCountShift) == 0) count_wraps.value.fetch_add(1, std::memory_order_release);
  TAVEX2::AtomicStore(*word, next, std::memory_order_release);
}

// A reader reads the wraps before the records' count words and keeps its
// copies when each record's word and then the wraps are as they were.
LUMO_INLINE_HOT uint64_t WrapsNow() { return count_wraps.value.load(std::memory_order_acquire); }

inline bool Writing(uint64_t tag) { return ((tag >> kCountShift) & 1) != 0; }

// The record's count word once its count is even, waiting at most `pauses` of the
// processor's spin-wait hint (Writing if it stayed odd), for a reader that
// would rather wait out a short write. It looks again after 1, 2, 4, ... of
// them, not after each: every look takes the record's line from the writer,
// whose next store must then fetch it back, so a reader that looks less
// often lets the write end sooner.
LUMO_INLINE_HOT uint64_t SettledTag(const DataRef* record, int pauses) {
  uint64_t tag = TAVEX2::AtomicLoad(*CountWord(record), std::memory_order_acquire);
  for (int waited = 0, gap = 1; Writing(tag) && waited < pauses;
       waited += gap, gap = gap < tunables::kLongestPauseGap ? 2 * gap : tunables::kLongestPauseGap) {
    for (int i = 0; i < gap; ++i) TAVEX2::CpuRelax();
    tag = TAVEX2::AtomicLoad(*CountWord(record), std::memory_order_acquire);
  }
  return tag;
}

// Whether no write bracket of the record began since its count word was `seen`
// (the reads before are kept only then, and only when WrapsUnchanged after).
LUMO_INLINE_HOT bool RecordUnchanged(const DataRef* record, uint64_t seen) {
  std::atomic_thread_fence(std::memory_order_acquire);  // the reads before the count
  return TAVEX2::AtomicLoad(*CountWord(record), std::memory_order_acquire) == seen;
}

LUMO_INLINE_HOT bool WrapsUnchanged(uint64_t wraps) {
  return count_wraps.value.load(std::memory_order_relaxed) == wraps;
}

}  // namespace lumo

#endif  // LUMO_TABLE_RECORD_COUNT_H_
