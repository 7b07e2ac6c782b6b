// The record brackets of the table's own interface (FindForUpdate and
// EndUpdate, ReadLock and ReadUnlock), and the write side's taking, which
// the extension's AcquireWrite shares.
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "t_os/read_sides.h"
#include "table/node_reads.h"
#include "table/lumo_table.h"
#include "table/record_count.h"
#include "table/search.h"
#include "table/write_marks.h"

#if LUMO_LOCK_CHECKS
namespace {
// The write sides this thread holds, for the order check (the first few:
// more than these go unchecked).
struct HeldWrites {
  const void* lock[16];
  uint32_t count;
};
constinit thread_local HeldWrites t_held_writes{};
}  // namespace

void lumo::NoteHeldWrite(const void* lock) {
  HeldWrites& held = t_held_writes;
  if (held.count < std::size(held.lock)) held.lock[held.count] = lock;
  ++held.count;
}

void lumo::ForgetHeldWrite(const void* lock) {
  HeldWrites& held = t_held_writes;
  const uint32_t listed = held.count < std::size(held.lock) ? held.count : std::size(held.lock);
  for (uint32_t i = 0; i < listed; ++i) {
    if (held.lock[i] == lock) {
      held.lock[i] = held.lock[listed - 1];
      break;
    }
  }
  if (held.count != 0) --held.count;
}

void CLUMOTableImpl::Stop(const NodeLock& node, const char* call, const char* what) const {
  std::fprintf(stderr, "lumo: table \"%s\", hash node %u: %s %s\n", name_,
               static_cast<unsigned>(NodeAt(node)), call, what);
  std::fflush(stderr);
  std::abort();
}

// Two writers that take two nodes each in opposite orders wait for each
// other; ascending node order within a table is the rule.
void CLUMOTableImpl::CheckWriteOrder(const NodeLock& node, const char* call) const {
  const HeldWrites& held = t_held_writes;
  const uint32_t listed = held.count < std::size(held.lock) ? held.count : std::size(held.lock);
  for (uint32_t i = 0; i < listed; ++i) {
    const auto* other = static_cast<const NodeLock*>(held.lock[i]);
    if (other > &node && other < locks_ + node_count_) {
      Stop(node, call,
           "takes a write side while this thread holds one of a later node of the table; "
           "take several write sides of a table in ascending node order (NodeOf)");
    }
  }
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
#if LUMO_LOCK_CHECKS
  if (!node.lock.HeldByMe()) CheckWriteOrder(node, call);
#endif
  if (node.lock.WriteAcquire() != 0) return SelfAsk(node, call, nullptr);
#if LUMO_LOCK_CHECKS
  lumo::NoteHeldWrite(&node);
#endif
  TAVEX2::ReadSides::AddWrite();
  // The holder writes the record's bytes from here on. The record's count
  // moves first: a poll that sees the node's move sees the record's.
  lumo::BeginRecordWrite(record);
  node.changes.Begin(record);
  watch_.Opened(at);  // stamps the summary while a cursor is open
  node.updated_word = found.key;
  node.updated = record;
  return record;
}

DataRef* CLUMOTableImpl::FindForUpdate(DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  return WriteLocked(NodeOf(*key), *key, "FindForUpdate");
}

// Only this thread's own bracket of the key is released: an integer key is
// compared with the one in the marked record's lead, a text key with the
// record's index word and key copy, neither of which a holder writes. Any
// other EndUpdate (a key whose FindForUpdate answered null, a second one, one
// for another thread's bracket) releases nothing.
int32_t CLUMOTableImpl::EndUpdate(DataRef* key) {
  if (lumo::Unusable(key)) return 0;
  NodeLock& node = locks_[NodeOf(*key)];
  if (!node.lock.HeldByMe()) return 0;
  const DataRef* held = node.updated;
  const bool same =
      int_keys() ? lumo::RecordIntKey(held) == lumo::IntKey(*key)
                 : lumo::TextKeyEquals(lumo::IndexEntry{node.updated_word, const_cast<DataRef*>(held)},
                                       *key);
  if (same) ReleaseHeld(node, held, nullptr);
  return 0;
}

int32_t CLUMOTableImpl::ReadLock(DataRef* key) {
  if (lumo::Unusable(key)) return kNoKey;
  return ReadNode(locks_[NodeOf(*key)], "ReadLock");
}

int32_t CLUMOTableImpl::ReadUnlock(DataRef* key) {
  if (lumo::Unusable(key)) return kNoKey;
  return UnreadNode(locks_[NodeOf(*key)], "ReadUnlock");
}
