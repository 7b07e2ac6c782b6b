// The record brackets of the table's own interface (FindForUpdate and
// EndUpdate, ReadLock and ReadUnlock), and the write side's taking, which
// the extension's AcquireWrite shares.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "table/node_reads.h"
#include "table/lumo_table.h"
#include "table/record_count.h"
#include "table/search.h"
#include "table/write_marks.h"

#if LUMO_LOCK_CHECKS
void CLUMOTableImpl::StopSelfWait(const NodeLock& node, const char* call) const {
  std::fprintf(stderr,
               "lumo: table \"%s\", hash node %u: %s asks for the node lock that this thread "
               "holds for writing; it would wait for itself forever\n",
               name_, static_cast<unsigned>(NodeAt(node)), call);
  std::fflush(stderr);
  std::abort();
}
#endif

// The node lock stays held from a FindForUpdate or AcquireWrite that found
// its key to its release, across calls: the analysis cannot follow it.
// A key's record never changes and records never move, so the record is
// found before the lock is taken: a missing key takes no lock.
DataRef* CLUMOTableImpl::WriteLocked(uint32_t at, const DataRef& key, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  NodeLock& node = locks_[at];
  CheckNotWriting(node, call);
  const lumo::IndexEntry found = SearchAny(PrefetchNode(at), key);
  DataRef* record = found.record;
  if (record == nullptr) return nullptr;
  node.lock.WriteAcquire();
#if LUMO_LOCK_CHECKS
  node.writer.store(TAVEX2::os::CurrentThreadTag(), std::memory_order_relaxed);
#endif
  // The holder writes the record's bytes from here on.
  node.changes.Begin();
  lumo::BeginRecordWrite(record);
  node.updated_word.store(found.key, std::memory_order_relaxed);
  node.updated.store(record, std::memory_order_release);
  return record;
}

DataRef* CLUMOTableImpl::FindForUpdate(DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  return WriteLocked(NodeOf(*key), *key, "FindForUpdate");
}

int32_t CLUMOTableImpl::EndUpdate(DataRef* key) {
  if (lumo::Unusable(key)) return 0;
  // Released only when the marked record is the key's: an integer key is
  // compared with the one in the marked record's lead, a text key with the
  // record's index word and key copy, neither of which a holder writes.
  NodeLock& node = locks_[NodeOf(*key)];
  const DataRef* held = node.updated.load(std::memory_order_acquire);
  if (held == nullptr) return 0;
  if (int_keys()) {
    if (lumo::RecordIntKey(held) == lumo::IntKey(*key)) ReleaseHeld(node, held);
    return 0;
  }
  // The word is the marked record's when the count read after the mark (so
  // at that bracket or later) stood still across it: the same bracket. The
  // release itself is then for that record, whichever bracket holds it.
  const uint64_t bracket = node.changes.Count();
  const lumo::IndexEntry entry{node.updated_word.load(std::memory_order_relaxed),
                               const_cast<DataRef*>(held)};
  if ((bracket & 1) != 0 && node.changes.Unchanged(bracket) && lumo::TextKeyEquals(entry, *key)) {
    ReleaseHeld(node, held);
  }
  return 0;
}

int32_t CLUMOTableImpl::ReadLock(DataRef* key) {
  if (lumo::Unusable(key)) return kNoKey;
  return ReadNode(locks_[NodeOf(*key)], "ReadLock");
}

int32_t CLUMOTableImpl::ReadUnlock(DataRef* key) {
  if (lumo::Unusable(key)) return kNoKey;
  return UnreadNode(locks_[NodeOf(*key)]);
}

