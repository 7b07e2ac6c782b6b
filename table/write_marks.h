// The write marks of a hash node: which record its write side is held for,
// so that only a release for that record, and only one, gets through (see
// Thread safety in lumo_table.h). Inlined into the releases, the table's
// EndUpdate and the extension's ReleaseWrite.
#ifndef LUMO_TABLE_WRITE_MARKS_H_
#define LUMO_TABLE_WRITE_MARKS_H_

#include <atomic>
#include <cstdint>

#include "table/key_hash.h"
#include "table/lumo_table.h"
#include "table/node_index.h"
#include "table/record_block.h"

uint64_t CLUMOTableImpl::HeldMark(const DataRef& key, const lumo::IndexEntry& found) const {
  if (!int_keys()) return reinterpret_cast<uint64_t>(found.record);
  return (uint64_t{lumo::InsertionIndex(found.record)} + 1) << 32 | lumo::IntKey(key);
}

bool CLUMOTableImpl::MarkIsKey(const HashNode& node, uint64_t mark, const DataRef& key) const {
  if (int_keys()) return static_cast<uint32_t>(mark) == lumo::IntKey(key);
  // A text key is told by the marked record's entry word and the table's copy
  // of its text, never by the record's bytes, which the holder may be
  // writing. A word stored by a later holder comes after this mark was
  // cleared, so the second look at the mark sees it changed and the pair is
  // dropped.
  const uint64_t word = node.updated_word.load(std::memory_order_acquire);
  if (node.updated.load(std::memory_order_relaxed) != mark) return false;
  return lumo::TextKeyEquals(lumo::IndexEntry{word, reinterpret_cast<DataRef*>(mark)}, key);
}

bool CLUMOTableImpl::MarkIsRecord(uint64_t mark, const DataRef* record) const {
  if (!int_keys()) return mark == reinterpret_cast<uint64_t>(record);
  return (mark >> 32) == uint64_t{lumo::InsertionIndex(record)} + 1;
}

bool CLUMOTableImpl::ReleaseHeld(HashNode& node, uint64_t mark) NO_THREAD_SAFETY_ANALYSIS {
  // Whoever clears the mark owns the release: of two releases of one
  // bracket only one gets here.
  // Acquire: a release on another thread than the holder's then sees the
  // holder's BeginChanges.
  if (mark == 0 || !node.updated.compare_exchange_strong(mark, 0, std::memory_order_acquire)) {
    return false;
  }
#if LUMO_LOCK_CHECKS
  node.writer.store(0, std::memory_order_relaxed);
#endif
  node.lock.EndChanges();
  node.lock.WriteRelease();
  return true;
}

#endif  // LUMO_TABLE_WRITE_MARKS_H_
