// The table's taking and releasing of a node's read side, which keeps the
// calling thread's record of the read sides it holds (TAVEX2::ReadSides):
// a release is made only of a side the thread holds, and the node lock asks
// the record whether the thread may pass a waiting writer. Inlined into
// every read bracket.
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
}  // namespace lumo

// A read side stays held from its acquire to its release, across calls; the
// thread's record names it meanwhile.
LUMO_INLINE_HOT int32_t CLUMOTableImpl::ReadNode(NodeLock& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  // A read side that cannot be recorded could not be told from a stray
  // release: not taken.
  if (!TAVEX2::ReadSides::Kept()) return kNoRoom;
  const int32_t taken = node.lock.ReadAcquire(&TAVEX2::ReadSides::Passing);
  if (taken != 0) {
    return taken == TAVEX2::CReadWriteLock::kSelfHeld ? SelfAsk(node, call, kSelfHeld) : kNoRoom;
  }
  if (!TAVEX2::ReadSides::Add(&node.lock, lumo::kReadSidesHeap)) {
    node.lock.ReadRelease();
    return kNoRoom;
  }
  return 0;
}

LUMO_INLINE_HOT int32_t CLUMOTableImpl::UnreadNode(NodeLock& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  if (!TAVEX2::ReadSides::Remove(&node.lock, lumo::kReadSidesHeap)) {
    return StrayRelease(node, call, TAVEX2::CReadWriteLock::kNotHeld);
  }
  return node.lock.ReadRelease();
}

// A read side held within one call that takes nothing meanwhile (CopyOut's
// fallback) needs no place in the record: it passes waiting writers as the
// thread's other node locks let it.
LUMO_INLINE_HOT int32_t CLUMOTableImpl::ReadNodeWithin(NodeLock& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  const int32_t taken = node.lock.ReadAcquire(&TAVEX2::ReadSides::Passing);
  if (taken == TAVEX2::CReadWriteLock::kSelfHeld) return SelfAsk(node, call, kSelfHeld);
  return taken == 0 ? 0 : kNoRoom;
}

LUMO_INLINE_HOT void CLUMOTableImpl::UnreadNodeWithin(NodeLock& node) NO_THREAD_SAFETY_ANALYSIS {
  node.lock.ReadRelease();
}

#endif  // LUMO_TABLE_NODE_READS_H_
