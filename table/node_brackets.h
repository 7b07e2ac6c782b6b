// The node-lock operations of a table: the brackets' taking and releasing of
// a node's write and read sides, for the table's own calls and the
// extension's (see Thread safety in lumo_table.h and the rules in
// ilumo_table.h).
//
// A side belongs to the thread that took it. The write side knows its
// holder, and marks which record it is held for (NodeLock::updated), so that
// a release for another record of the node releases nothing; the read sides
// are kept in each thread's record (TAVEX2::ReadSides), so that a release is
// made only of the caller's own, and the node lock asks the record whether
// the thread may pass a waiting writer. The inline calls are on every
// bracket's path.
#ifndef LUMO_TABLE_NODE_BRACKETS_H_
#define LUMO_TABLE_NODE_BRACKETS_H_

#include <cstdint>

#include "lumo_types.h"
#include "t_os/compiler.h"
#include "t_os/read_sides.h"
#include "t_os/rw_lock.h"
#include "t_os/thread_annotations.h"
#include "table/change_watch.h"
#include "table/lock_checks.h"
#include "table/node_set.h"
#include "table/record_count.h"
#include "util/heap.h"

namespace lumo {

// A key a careless host may pass: no key, or no bytes behind it.
inline bool Unusable(const DataRef* key) { return key == nullptr || key->data == nullptr; }

// The thread's record of its read sides comes from the heap seam, as the
// table's storage does.
inline constexpr TAVEX2::ReadSides::Heap kReadSidesHeap{HeapAlloc, HeapFree};

class NodeBrackets {
 public:
  static constexpr int32_t kNoRoom = -2;    // no read side can be taken (limits, no memory)
  static constexpr int32_t kSelfHeld = -3;  // the thread holds the node for writing

  NodeBrackets(NodeSet& nodes, ChangeWatch& watch) : nodes_(nodes), watch_(watch) {}
  NodeBrackets(const NodeBrackets&) = delete;
  NodeBrackets& operator=(const NodeBrackets&) = delete;
  // Forgets, in the calling thread's record, whatever of the nodes it still
  // holds (a caller's fault: the table goes), so that no later lock at these
  // addresses reads as its own. Runs when no other thread uses the nodes.
  ~NodeBrackets();

  // Finds `key` in node `at` and takes the node's write side for its record;
  // answers the record with the write side held for it, or null with nothing
  // held (a missing key, or a node this thread holds for writing already).
  // `call` names the caller for the lock checks.
  DataRef* WriteLocked(uint32_t at, const DataRef& key, const char* call);
  // Releases `node`'s write side when this thread holds it for `record`;
  // answers whether it did. `call`, where given, names a release that the
  // lock checks stop when it releases nothing.
  inline bool ReleaseHeld(NodeLock& node, const DataRef* record, const char* call);
  // Releases this thread's bracket of `key`'s record, found by comparing
  // `key` with the marked record's key (no search, no wait), when it holds
  // one; nothing otherwise.
  void EndUpdate(const DataRef& key);

  // Takes / releases `node`'s read side, keeping the calling thread's record
  // of the read sides it holds. Read answers 0, or kSelfHeld or kNoRoom with
  // nothing held; Unread 0, or kNotHeld, releasing nothing, for a node this
  // thread holds no read side of.
  inline int32_t Read(NodeLock& node, const char* call);
  inline int32_t Unread(NodeLock& node, const char* call);
  // The same for a read side held only within one call that takes nothing
  // meanwhile, which needs no place in the record.
  inline int32_t ReadWithin(NodeLock& node, const char* call);
  inline void UnreadWithin(NodeLock& node);

  // What a thread that asks for a node it holds for writing is answered
  // (`answer`); debug builds stop it, naming the call.
  template <class Answer>
  Answer SelfAsk(const NodeLock& node, const char* call, Answer answer) const {
    return Refuse(node, call, answer,
                  "asks for the node lock that this thread holds for writing; it would wait "
                  "for itself forever");
  }
  // The same for a thread that holds a read side of the node and asks for
  // its write side (null).
  DataRef* ReaderAsksToWrite(const NodeLock& node, const char* call) const {
    return Refuse(node, call, static_cast<DataRef*>(nullptr),
                  "asks for the write side of a node lock that this thread holds for "
                  "reading; it would wait for itself forever");
  }
  static bool HoldsReadSide(const TAVEX2::CReadWriteLock* lock) {
    return TAVEX2::ReadSides::CountOf(lock) != 0;
  }
  // The same for a release of a side this thread does not hold.
  template <class Answer>
  Answer StrayRelease(const NodeLock& node, const char* call, Answer answer) const {
    return Refuse(node, call, answer,
                  "releases a node lock side that this thread does not hold (a side belongs "
                  "to the thread that took it)");
  }

 private:
  // A call's failure answer in release builds; debug builds stop, saying
  // `what` the call did.
  template <class Answer>
  Answer Refuse([[maybe_unused]] const NodeLock& node, [[maybe_unused]] const char* call,
                Answer answer, [[maybe_unused]] const char* what) const {
#if LUMO_LOCK_CHECKS
    Stop(node, call, what);
#endif
    return answer;
  }
#if LUMO_LOCK_CHECKS
  // Says which table, node and call broke a lock rule, and how, and stops.
  [[noreturn]] void Stop(const NodeLock& node, const char* call, const char* what) const;
  // Stops a thread that takes `node`'s write side while it holds one of a
  // later node of this set.
  void CheckWriteOrder(const NodeLock& node, const char* call) const;
#endif

  NodeSet& nodes_;
  ChangeWatch& watch_;  // told of each bracket's opening and close
};

#if LUMO_LOCK_CHECKS
// The calling thread's list of the write sides it holds, for the order check.
void NoteHeldWrite(const void* lock);
void ForgetHeldWrite(const void* lock);
#endif

// Only the holder writes and reads the mark, so the release is plain stores
// but for the node lock's own, itself a plain store when no one waits.
bool NodeBrackets::ReleaseHeld(NodeLock& node, const DataRef* record, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  if (!node.lock.HeldByMe() || node.updated != record || record == nullptr) {
    return call == nullptr ? false : StrayRelease(node, call, false);
  }
  node.updated = nullptr;
#if LUMO_LOCK_CHECKS
  ForgetHeldWrite(&node);
#endif
  EndRecordWrite(record);
  node.changes.End();
  TAVEX2::ReadSides::RemoveWrite();
  node.lock.WriteRelease();
  watch_.Changed(node.changes, record);  // wakes the record's waiters, after the release
  return true;
}

// A read side stays held from its acquire to its release, across calls; the
// thread's record names it meanwhile.
LUMO_INLINE_HOT int32_t NodeBrackets::Read(NodeLock& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  // A read side that cannot be recorded could not be told from a stray
  // release: not taken.
  if (!TAVEX2::ReadSides::Kept()) return kNoRoom;
  const int32_t taken = node.lock.ReadAcquire(&TAVEX2::ReadSides::Passing);
  if (taken != 0) {
    return taken == TAVEX2::CReadWriteLock::kSelfHeld ? SelfAsk(node, call, kSelfHeld) : kNoRoom;
  }
  if (!TAVEX2::ReadSides::Add(&node.lock, kReadSidesHeap)) {
    node.lock.ReadRelease();
    return kNoRoom;
  }
  return 0;
}

LUMO_INLINE_HOT int32_t NodeBrackets::Unread(NodeLock& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  if (!TAVEX2::ReadSides::Remove(&node.lock, kReadSidesHeap)) {
    return StrayRelease(node, call, TAVEX2::CReadWriteLock::kNotHeld);
  }
  return node.lock.ReadRelease();
}

// A read side held within one call that takes nothing meanwhile (CopyOut's
// fallback) passes waiting writers as the thread's other node locks let it.
LUMO_INLINE_HOT int32_t NodeBrackets::ReadWithin(NodeLock& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  const int32_t taken = node.lock.ReadAcquire(&TAVEX2::ReadSides::Passing);
  if (taken == TAVEX2::CReadWriteLock::kSelfHeld) return SelfAsk(node, call, kSelfHeld);
  return taken == 0 ? 0 : kNoRoom;
}

LUMO_INLINE_HOT void NodeBrackets::UnreadWithin(NodeLock& node) NO_THREAD_SAFETY_ANALYSIS {
  node.lock.ReadRelease();
}

}  // namespace lumo

#endif  // LUMO_TABLE_NODE_BRACKETS_H_
