// The write marks of a hash node: which record its write side is held for,
// so that only a release for that record, and only one, gets through (see
// Thread safety in lumo_table.h). Inlined into the releases, the table's
// EndUpdate and the extension's ReleaseWrite.
#ifndef LUMO_TABLE_WRITE_MARKS_H_
#define LUMO_TABLE_WRITE_MARKS_H_

#include <atomic>

#include "table/lumo_table.h"
#include "table/record_count.h"

bool CLUMOTableImpl::ReleaseHeld(NodeLock& node, const DataRef* record) NO_THREAD_SAFETY_ANALYSIS {
  // Whoever clears the mark owns the release: of two releases of one
  // bracket only one gets here.
  // Acquire: a release on another thread than the holder's then sees the
  // holder's Begin of the change count.
  if (record == nullptr ||
      !node.updated.compare_exchange_strong(record, nullptr, std::memory_order_acquire)) {
    return false;
  }
#if LUMO_LOCK_CHECKS
  node.writer.store(0, std::memory_order_relaxed);
#endif
  lumo::EndRecordWrite(record);
  node.changes.End();
  node.lock.WriteRelease();
  return true;
}

#endif  // LUMO_TABLE_WRITE_MARKS_H_
