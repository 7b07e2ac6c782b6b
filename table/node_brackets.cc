// The write side's taking and its release by key, and the lock checks.
#include "table/node_brackets.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "table/search.h"

namespace lumo {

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

void NoteHeldWrite(const void* lock) {
  HeldWrites& held = t_held_writes;
  if (held.count < std::size(held.lock)) held.lock[held.count] = lock;
  ++held.count;
}

void ForgetHeldWrite(const void* lock) {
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

void NodeBrackets::Stop(const NodeLock& node, const char* call, const char* what) const {
  std::fprintf(stderr, "lumo: table \"%s\", hash node %u: %s %s\n", nodes_.name(),
               static_cast<unsigned>(nodes_.NodeAt(node)), call, what);
  std::fflush(stderr);
  std::abort();
}

// Two writers that take two nodes each in opposite orders wait for each
// other; ascending node order within a table is the rule.
void NodeBrackets::CheckWriteOrder(const NodeLock& node, const char* call) const {
  const HeldWrites& held = t_held_writes;
  const uint32_t listed = held.count < std::size(held.lock) ? held.count : std::size(held.lock);
  for (uint32_t i = 0; i < listed; ++i) {
    const auto* other = static_cast<const NodeLock*>(held.lock[i]);
    if (other > &node && other < nodes_.locks_end()) {
      Stop(node, call,
           "takes a write side while this thread holds one of a later node of the table; "
           "take several write sides of a table in ascending node order (NodeOf)");
    }
  }
}
#endif

NodeBrackets::~NodeBrackets() {
  uint64_t writes = 0;
  for (uint32_t i = 0; i < nodes_.count(); ++i) {
    if (!nodes_.Lock(i).lock.HeldByMe()) continue;
    ++writes;
#if LUMO_LOCK_CHECKS
    ForgetHeldWrite(&nodes_.Lock(i));
#endif
  }
  TAVEX2::ReadSides::Forget(nodes_.locks_begin(), nodes_.locks_end(), writes, kReadSidesHeap);
}

// The node lock stays held from a FindForUpdate or AcquireWrite that found
// its key to its release, across calls: the analysis cannot follow it.
// A key's record never changes and records never move, so the record is
// found before the lock is taken: a missing key takes no lock.
DataRef* NodeBrackets::WriteLocked(uint32_t at, const DataRef& key, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  NodeLock& node = nodes_.Lock(at);
  // The lock's line and then the record's count word's (the DataRef's) come
  // for writing while the node is searched and the lock taken.
  TAVEX2::PrefetchForWrite(&node);
  const IndexEntry found = nodes_.SearchAny(nodes_.PrefetchNode(at), key);
  DataRef* record = found.record;
  if (record == nullptr) return nullptr;
  TAVEX2::PrefetchForWrite(CountWord(record));
#if LUMO_LOCK_CHECKS
  if (!node.lock.HeldByMe()) CheckWriteOrder(node, call);
#endif
  if (node.lock.WriteAcquire(&HoldsReadSide) != 0) {
    return node.lock.HeldByMe() ? SelfAsk(node, call, nullptr) : ReaderAsksToWrite(node, call);
  }
#if LUMO_LOCK_CHECKS
  NoteHeldWrite(&node);
#endif
  TAVEX2::ReadSides::AddWrite();
  // The holder writes the record's bytes from here on. The record's count
  // moves first: a poll that sees the node's move sees the record's.
  BeginRecordWrite(record);
  node.changes.Begin(record);
  watch_.Opened(at);  // stamps the summary while a cursor is open
  node.updated_word = found.key;
  node.updated = record;
  return record;
}

// Only this thread's own bracket of the key is released: an integer key is
// compared with the marked index word (on the lock's line, which the holder
// has), a text key with that word and the record's key copy, neither of
// which a holder writes. Any other (a key whose FindForUpdate answered null,
// a second one, one for another thread's bracket) releases nothing.
void NodeBrackets::EndUpdate(const DataRef& key) {
  NodeLock& node = nodes_.Lock(nodes_.NodeOf(key));
  if (!node.lock.HeldByMe()) return;
  const DataRef* held = node.updated;
  const bool same =
      nodes_.int_keys()
          ? static_cast<uint32_t>(node.updated_word) == IntKey(key)
          : TextKeyEquals(IndexEntry{node.updated_word, const_cast<DataRef*>(held)}, key);
  if (same) ReleaseHeld(node, held, nullptr);
}

}  // namespace lumo
