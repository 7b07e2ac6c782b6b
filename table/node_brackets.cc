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
namespace {
std::atomic<void (*)()> end_update_hook{nullptr};
}  // namespace

void lumo::SetEndUpdateHookForTesting(void (*hook)()) {
  end_update_hook.store(hook, std::memory_order_relaxed);
}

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
  const lumo::IndexEntry found = SearchAny(PrefetchNode(at), key);
  DataRef* record = found.record;
  if (record == nullptr) return nullptr;
  CheckNotWriting(node, call);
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
  if (int_keys()) {
    const DataRef* held = node.updated.load(std::memory_order_acquire);
    if (held != nullptr && lumo::RecordIntKey(held) == lumo::IntKey(*key)) ReleaseHeld(node, held);
    return 0;
  }
  // The mark and the word must be one bracket's, or the key would be
  // compared with one record's copy at another's distance. So the count
  // first: odd, it is a bracket's Begin, whose release store comes after the
  // previous bracket cleared its mark; the mark then read is null or that
  // bracket's, and the word too while the count stands still. The release
  // itself is for that record, whichever bracket holds it.
  const uint64_t bracket = node.changes.Count();
  if ((bracket & 1) == 0) return 0;
  const DataRef* held = node.updated.load(std::memory_order_acquire);
#if LUMO_LOCK_CHECKS
  if (void (*hook)() = end_update_hook.load(std::memory_order_relaxed)) hook();
#endif
  const lumo::IndexEntry entry{node.updated_word.load(std::memory_order_relaxed),
                               const_cast<DataRef*>(held)};
  if (held != nullptr && node.changes.Unchanged(bracket) && lumo::TextKeyEquals(entry, *key)) {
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

