// The write marks of a hash node: which record the write side is held for,
// so that a release for another record of the node releases nothing (see
// Thread safety in lumo_table.h). Inlined into the releases, the table's
// EndUpdate and the extension's ReleaseWrite.
#ifndef LUMO_TABLE_WRITE_MARKS_H_
#define LUMO_TABLE_WRITE_MARKS_H_

#include "t_os/read_sides.h"
#include "table/lumo_table.h"
#include "table/record_count.h"

// Only the holder writes and reads the mark, so the release is plain stores
// but for the node lock's own, itself a plain store when no one waits.
bool CLUMOTableImpl::ReleaseHeld(NodeLock& node, const DataRef* record, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  if (!node.lock.HeldByMe() || node.updated != record || record == nullptr) {
    return call == nullptr ? false : StrayRelease(node, call, false);
  }
  node.updated = nullptr;
#if LUMO_LOCK_CHECKS
  lumo::ForgetHeldWrite(&node);
#endif
  lumo::EndRecordWrite(record);
  node.changes.End();
  TAVEX2::ReadSides::RemoveWrite();
  node.lock.WriteRelease();
  watch_.Changed(node.changes, record);  // wakes the record's waiters, after the release
  return true;
}

#endif  // LUMO_TABLE_WRITE_MARKS_H_
