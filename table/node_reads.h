// The table's taking and releasing of a node's read side, which keeps the
// calling thread's record of the read sides it holds (TAVEX2::ReadSides) and
// hands the node lock the pass epoch at which the thread began holding them,
// so that reads in any order pass the writers that wait for them. Inlined
// into every read bracket.
#ifndef LUMO_TABLE_NODE_READS_H_
#define LUMO_TABLE_NODE_READS_H_

#include <cstdint>

#include "t_os/compiler.h"
#include "t_os/read_sides.h"
#include "t_os/rw_lock.h"
#include "table/lumo_table.h"
#include "util/heap.h"

namespace lumo {
// The record's table of locks comes from the heap seam, as the table's
// storage does.
inline constexpr TAVEX2::ReadSides::Heap kReadSidesHeap{HeapAlloc, HeapFree};

// The `since` for the calling thread's next read side (`first`) and for the
// ones it takes after it without a break (`later`): the pass epoch at which
// it began holding, read now, before the lock is taken, when it holds none.
// Read sides taken together within one call that takes nothing else
// meanwhile (CopyBasket's fallback) need no place in the record: the call
// keeps `later` itself, so that they pass the writers that came after, as
// recorded reads do.
struct CallReads {
  uint64_t first;
  uint64_t later;
};
LUMO_INLINE_HOT CallReads CallReadsNow() {
  const uint64_t since = TAVEX2::ReadSides::Since();
  return CallReads{since, since == TAVEX2::CReadWriteLock::kHoldsNone ? TAVEX2::PassEpochNow()
                                                                     : since};
}
}  // namespace lumo

// A read side stays held from its acquire to its release, across calls; the
// record keeps the epoch for the thread's later ones.
LUMO_INLINE_HOT int32_t CLUMOTableImpl::ReadNode(NodeLock& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  CheckNotWriting(node, call);
  const lumo::CallReads reads = lumo::CallReadsNow();
  if (node.lock.ReadAcquire(reads.first) != 0) return kNoRoom;
  if (!TAVEX2::ReadSides::Add(&node.lock, reads.later, lumo::kReadSidesHeap)) {
    node.lock.ReadRelease();
    return kNoRoom;
  }
  return 0;
}

LUMO_INLINE_HOT int32_t CLUMOTableImpl::UnreadNode(NodeLock& node) NO_THREAD_SAFETY_ANALYSIS {
  const int32_t answer = node.lock.ReadRelease();
  TAVEX2::ReadSides::Remove(&node.lock, lumo::kReadSidesHeap);
  return answer;
}

// A read side held within one call that takes nothing meanwhile (CopyOut's
// fallback) needs no place in the record: it passes waiting writers as the
// thread's other read sides let it.
LUMO_INLINE_HOT int32_t CLUMOTableImpl::ReadNodeWithin(NodeLock& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  CheckNotWriting(node, call);
  return node.lock.ReadAcquire(TAVEX2::ReadSides::Since()) == 0 ? 0 : kNoRoom;
}

LUMO_INLINE_HOT void CLUMOTableImpl::UnreadNodeWithin(NodeLock& node) NO_THREAD_SAFETY_ANALYSIS {
  node.lock.ReadRelease();
}

#endif  // LUMO_TABLE_NODE_READS_H_
