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
#include "table/heap.h"
#include "table/lumo_table.h"

namespace lumo {
// The record's table of locks comes from the heap seam, as the table's
// storage does.
inline constexpr TAVEX2::ReadSides::Heap kReadSidesHeap{HeapAlloc, HeapFree};
}  // namespace lumo

// A read side stays held from its acquire to its release, across calls. The
// pass epoch is read before the lock is taken, for a thread's first read
// side; its later ones hand the lock the epoch it kept.
LUMO_INLINE_HOT int32_t CLUMOTableImpl::ReadNode(HashNode& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  CheckNotWriting(node, call);
  const uint64_t since = TAVEX2::ReadSides::Since();
  const uint64_t epoch = since == TAVEX2::CReadWriteLock::kHoldsNone ? TAVEX2::PassEpochNow() : 0;
  if (node.lock.ReadAcquire(since) != 0) return kNoRoom;
  if (!TAVEX2::ReadSides::Add(&node.lock, epoch, lumo::kReadSidesHeap)) {
    node.lock.ReadRelease();
    return kNoRoom;
  }
  return 0;
}

LUMO_INLINE_HOT int32_t CLUMOTableImpl::UnreadNode(HashNode& node) NO_THREAD_SAFETY_ANALYSIS {
  const int32_t answer = node.lock.ReadRelease();
  TAVEX2::ReadSides::Remove(&node.lock, lumo::kReadSidesHeap);
  return answer;
}

// A read side held within one call that takes nothing meanwhile (CopyOut's
// fallback) needs no place in the record: it passes waiting writers as the
// thread's other read sides let it.
LUMO_INLINE_HOT int32_t CLUMOTableImpl::ReadNodeWithin(HashNode& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  CheckNotWriting(node, call);
  return node.lock.ReadAcquire(TAVEX2::ReadSides::Since()) == 0 ? 0 : kNoRoom;
}

LUMO_INLINE_HOT void CLUMOTableImpl::UnreadNodeWithin(HashNode& node) NO_THREAD_SAFETY_ANALYSIS {
  node.lock.ReadRelease();
}

namespace lumo {
// Read sides taken together within one call that takes nothing else
// meanwhile (CopyBasket's fallback) need no place in the record either: the
// call keeps their pass epoch itself, read before its first read side, so
// that its later ones pass the writers that came after, as recorded reads
// do. The first is taken with `first` (the thread's own), the others with
// `later`.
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

#endif  // LUMO_TABLE_NODE_READS_H_
