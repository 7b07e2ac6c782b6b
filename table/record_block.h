// A stored record is carved from a block the table owns (see RecordCarver):
// before its DataRef, its tag word (the address of its hash node's lock, so
// that a record can be released without hashing its key, and another
// table's record is told by an address outside this table's node locks;
// and the record's change count, record_count.h) and, for a text key that runs
// past the kTextPrefixBytes kept in its index entry (text_word.h), the table's
// own copy of the rest of the text; then the DataRef, whose last 4 bytes
// (after `length`, padding otherwise) hold the record's insertion index, and
// the bytes. The DataRef and the bytes start 16-byte aligned; a record takes
// a multiple of 16 bytes.
//
//   [pad][text keys: key text from byte kTextPrefixBytes, NUL][tag 8][DataRef 12][index 4]
//        [bytes: length][pad]
//   [pad 4][integer key 4][tag 8][DataRef 12][index 4][bytes: length][pad]
//
// Searches compare the copy, never the record's bytes, which a bracket holder
// may be rewriting. The tag and the copy lie next to the DataRef, mostly on
// its cache line. A 128-byte record with a key of up to 14 bytes takes 160
// (tests/table/text_word_test.cc pins this and the other spans).
#ifndef LUMO_TABLE_RECORD_BLOCK_H_
#define LUMO_TABLE_RECORD_BLOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumo_types.h"
#include "t_os/compiler.h"
#include "table/text_word.h"

namespace lumo {

constexpr size_t kRecordHead = sizeof(DataRef);  // bytes before the record's bytes
constexpr size_t kRecordTag = sizeof(uint64_t);  // the tag word, before the DataRef
// The tag word keeps the node lock's address (64-byte aligned, below 2^54)
// shifted right by 6 in its low 48 bits, and the change count above them.
constexpr int kTagNodeShift = 6;
constexpr int kTagCountShift = 48;
constexpr uint64_t kTagNodeMask = (uint64_t{1} << kTagCountShift) - 1;
constexpr uint64_t kTagCountOne = uint64_t{1} << kTagCountShift;
// Whether a node lock at `address` can be kept in a tag word.
constexpr bool TagKeeps(uintptr_t address) {
  return (address & ((uintptr_t{1} << kTagNodeShift) - 1)) == 0 &&
         (uint64_t{address} >> kTagNodeShift >> kTagCountShift) == 0;
}
constexpr size_t kIndexAt = sizeof(char*) + sizeof(uint32_t);  // the index, in the DataRef's padding
static_assert(sizeof(DataRef) == kIndexAt + sizeof(uint32_t), "the DataRef has 4 bytes of padding");

constexpr size_t RoundUp16(size_t n) { return (n + 15) & ~size_t{15}; }

// The bytes of a text key's copy for a key of `text_length` bytes: what
// follows its first kTextPrefixBytes, NUL included, or nothing when the key
// ends inside them.
constexpr size_t KeyTailBytes(size_t text_length) {
  return text_length >= kTextPrefixBytes ? text_length - kTextPrefixBytes + 1 : 0;
}
// Where the copy starts, counted back from the DataRef; a copy that starts
// more than kNearTail before it is far, its distance a 4-byte word before
// the tag.
constexpr size_t KeyTailDistance(size_t tail_bytes) {
  return kRecordTag + tail_bytes + (kRecordTag + tail_bytes > kNearTail ? sizeof(uint32_t) : 0);
}
// The bytes before the DataRef, a multiple of 16.
constexpr size_t RecordLead(size_t tail_bytes) { return RoundUp16(KeyTailDistance(tail_bytes)); }
// The bytes a record takes: what comes before its DataRef, the DataRef and
// its bytes rounded up to 16.
constexpr size_t RecordSpan(size_t tail_bytes, uint32_t length) {
  return RecordLead(tail_bytes) + kRecordHead + RoundUp16(length);
}

// Lays out a record in `span` (RecordSpan bytes, 16-byte aligned): copies the
// value and the key's tail (`tail_bytes` of `tail`, the key text from byte
// kTextPrefixBytes) and stores the tag, and for an integer key (`tail_bytes`
// 0) `int_key`.
// Answers the record's DataRef.
inline DataRef* PlaceRecord(char* span, const DataRef& value, uint32_t index, const void* node,
                            const char* tail, size_t tail_bytes, uint32_t int_key = 0) {
  char* head = span + RecordLead(tail_bytes);
  const size_t distance = KeyTailDistance(tail_bytes);
  if (tail_bytes != 0) std::memcpy(head - distance, tail, tail_bytes);
  if (distance > kNearTail) {
    const auto far = static_cast<uint32_t>(distance);
    std::memcpy(head - kRecordTag - sizeof far, &far, sizeof far);
  }
  const uint64_t tag = reinterpret_cast<uintptr_t>(node) >> kTagNodeShift;
  std::memcpy(head - kRecordTag, &tag, sizeof tag);
  if (tail_bytes == 0) std::memcpy(head - kRecordTag - sizeof int_key, &int_key, sizeof int_key);
  auto* record = reinterpret_cast<DataRef*>(head);
  record->data = head + kRecordHead;
  record->length = value.length;
  std::memcpy(head + kIndexAt, &index, sizeof index);
  if (value.length != 0) std::memcpy(record->data, value.data, value.length);
  return record;
}

// Where the record's bytes lie, a fixed distance after its DataRef: their
// line can be asked for without reading the DataRef first.
inline const char* RecordBytes(const DataRef* record) {
  return reinterpret_cast<const char*>(record) + kRecordHead;
}

// The record's position in the table's insertion order.
inline uint32_t InsertionIndex(const DataRef* record) {
  uint32_t index;
  std::memcpy(&index, reinterpret_cast<const char*>(record) + kIndexAt, sizeof index);
  return index;
}

// The key of a record of an integer-keyed table, kept in its lead, which no
// holder writes.
inline uint32_t RecordIntKey(const DataRef* record) {
  uint32_t key;
  std::memcpy(&key, reinterpret_cast<const char*>(record) - kRecordTag - sizeof key, sizeof key);
  return key;
}

// The record's tag word, which the holder of its node's write side writes
// (record_count.h) and others read, with atomic loads and stores only.
inline uint64_t* TagWord(const DataRef* record) {
  return reinterpret_cast<uint64_t*>(
      const_cast<char*>(reinterpret_cast<const char*>(record) - kRecordTag));
}

// The address of the lock of the hash node that the record's key is in.
inline uintptr_t RecordNode(const DataRef* record) {
  const uint64_t tag = TAVEX2::AtomicLoad(*TagWord(record), std::memory_order_relaxed);
  return static_cast<uintptr_t>((tag & kTagNodeMask) << kTagNodeShift);
}

// The table's copy of a text key from byte kTextPrefixBytes on, `distance` (a
// KeyTailDistance up to kNearTail, or anything above it for a far copy) before
// the record.
inline const char* KeyTail(const DataRef* record, size_t distance) {
  const char* head = reinterpret_cast<const char*>(record);
  if (distance > kNearTail) {
    uint32_t far;
    std::memcpy(&far, head - kRecordTag - sizeof far, sizeof far);
    distance = far;
  }
  return head - distance;
}

}  // namespace lumo

#endif  // LUMO_TABLE_RECORD_BLOCK_H_
