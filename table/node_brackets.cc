// The record brackets of the table's own interface (FindForUpdate and
// EndUpdate, ReadLock and ReadUnlock), and the write side's taking, which
// the extension's AcquireWrite shares.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "table/node_reads.h"
#include "table/lumo_table.h"
#include "table/search.h"
#include "table/write_marks.h"

#if LUMO_LOCK_CHECKS
void CLUMOTableImpl::StopSelfWait(const HashNode& node, const char* call) const {
  std::fprintf(stderr,
               "lumo: table \"%s\", hash node %u: %s asks for the node lock that this thread "
               "holds for writing; it would wait for itself forever\n",
               name_, static_cast<unsigned>(&node - nodes_), call);
  std::fflush(stderr);
  std::abort();
}
#endif

// The node lock stays held from a FindForUpdate or AcquireWrite that found
// its key to its release, across calls: the analysis cannot follow it.
DataRef* CLUMOTableImpl::WriteLocked(HashNode& node, const DataRef& key, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  CheckNotWriting(node, call);
  node.lock.WriteAcquire();
  const lumo::IndexEntry found = SearchAny(node, key);
  if (found.record == nullptr) {
    node.lock.WriteRelease();
    return nullptr;
  }
#if LUMO_LOCK_CHECKS
  node.writer.store(TAVEX2::os::CurrentThreadTag(), std::memory_order_relaxed);
#endif
  node.changes.Begin();  // the holder writes the record's bytes from here on
  node.updated.store(found.record, std::memory_order_release);
  return found.record;
}

DataRef* CLUMOTableImpl::FindForUpdate(DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  return WriteLocked(PrefetchNode(NodeOf(*key)), *key, "FindForUpdate");
}

int32_t CLUMOTableImpl::EndUpdate(DataRef* key) {
  if (lumo::Unusable(key)) return 0;
  // Released only when the marked record is the key's: an integer key is
  // compared with the marked record's, a text key's record is found in the
  // index; both are read from what no holder writes.
  HashNode& node = nodes_[NodeOf(*key)];
  const DataRef* held = node.updated.load(std::memory_order_acquire);
  if (held == nullptr) return 0;
  if (int_keys()) {
    if (lumo::RecordIntKey(held) == lumo::IntKey(*key)) ReleaseHeld(node, held);
  } else {
    ReleaseHeld(node, SearchAny(node, *key).record);
  }
  return 0;
}

int32_t CLUMOTableImpl::ReadLock(DataRef* key) {
  if (lumo::Unusable(key)) return kNoKey;
  return ReadNode(nodes_[NodeOf(*key)], "ReadLock");
}

int32_t CLUMOTableImpl::ReadUnlock(DataRef* key) {
  if (lumo::Unusable(key)) return kNoKey;
  return UnreadNode(nodes_[NodeOf(*key)]);
}

