// A stored record is carved from a block the table owns (see RecordCarver):
// before its DataRef, its tag word (the address of its hash node's lock, so
// that a record can be released without hashing its key, and another
// table's record is told by an address outside this table's node locks;
// and the high half of its insertion index) and, for a text key that runs
// past the kTextPrefixBytes kept in its index entry (text_word.h), the table's
// own copy of the rest of the text; then the DataRef, whose last 4 bytes
// (after `length`, padding otherwise) are the record's count word (its change
// count, record_count.h, and the low half of its insertion index), and the
// bytes. The DataRef and the bytes start 16-byte aligned; a record takes a
// multiple of 16 bytes.
//
//   [pad][text keys: key text from byte kTextPrefixBytes, NUL][tag 8][DataRef 12][count 4]
//        [bytes: length][pad]
//   [pad 4][integer key 4][tag 8][DataRef 12][count 4][bytes: length][pad]
//
// The count lies on the DataRef's line, and a record whose DataRef starts a
// line has its count and its first 48 bytes on one line: an update of those
// writes that line alone. The carver puts the first record of each block so;
// after it, whichever the spans bring there (every other one of 160 bytes).
// Searches compare the copy, never the record's bytes, which a bracket holder
// may be rewriting. A 128-byte record with a key of up to 14 bytes takes 160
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
// shifted right by 6 in its low 48 bits, and the insertion index's high 16
// bits above them. Nothing writes it after Insert.
constexpr int kTagNodeShift = 6;
constexpr int kTagIndexShift = 48;
constexpr uint64_t kTagNodeMask = (uint64_t{1} << kTagIndexShift) - 1;
// Whether a node lock at `address` can be kept in a tag word.
constexpr bool TagKeeps(uintptr_t address) {
  return (address & ((uintptr_t{1} << kTagNodeShift) - 1)) == 0 &&
         (uint64_t{address} >> kTagNodeShift >> kTagIndexShift) == 0;
}
// The count word, in the DataRef's padding: the insertion index's low 16
// bits, and the change count in the top 16, so that its carry leaves the word.
constexpr size_t kCountAt = sizeof(char*) + sizeof(uint32_t);
static_assert(sizeof(DataRef) == kCountAt + sizeof(uint32_t), "the DataRef has 4 bytes of padding");
constexpr int kCountShift = 16;
constexpr uint32_t kCountOne = uint32_t{1} << kCountShift;
constexpr uint32_t kIndexLowMask = kCountOne - 1;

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
  const uint64_t tag = (reinterpret_cast<uintptr_t>(node) >> kTagNodeShift) |
                       (uint64_t{index >> kCountShift} << kTagIndexShift);
  std::memcpy(head - kRecordTag, &tag, sizeof tag);
  if (tail_bytes == 0) std::memcpy(head - kRecordTag - sizeof int_key, &int_key, sizeof int_key);
  auto* record = reinterpret_cast<DataRef*>(head);
  record->data = head + kRecordHead;
  record->length = value.length;
  const uint32_t count_word = index & kIndexLowMask;  // the count 0
  std::memcpy(head + kCountAt, &count_word, sizeof count_word);
  if (value.length != 0) std::memcpy(record->data, value.data, value.length);
  return record;
}

// Where the record's bytes lie, a fixed distance after its DataRef: their
// line can be asked for without reading the DataRef first.
inline const char* RecordBytes(const DataRef* record) {
  return reinterpret_cast<const char*>(record) + kRecordHead;
}

// The record's count word, which the holder of its node's write side writes
// (record_count.h) and others read, with atomic loads and stores only.
inline uint32_t* CountWord(const DataRef* record) {
  return reinterpret_cast<uint32_t*>(
      const_cast<char*>(reinterpret_cast<const char*>(record) + kCountAt));
}

// The record's tag word, written only by Insert, before it publishes the record.
inline const uint64_t* TagWord(const DataRef* record) {
  return reinterpret_cast<const uint64_t*>(reinterpret_cast<const char*>(record) - kRecordTag);
}

// The record's position in the table's insertion order.
inline uint32_t InsertionIndex(const DataRef* record) {
  const uint64_t tag = *TagWord(record);
  const uint32_t low = TAVEX2::AtomicLoad(*CountWord(record), std::memory_order_relaxed) & kIndexLowMask;
  return (static_cast<uint32_t>(tag >> kTagIndexShift) << kCountShift) | low;
}

// The key of a record of an integer-keyed table, kept in its lead, which no
// holder writes.
inline uint32_t RecordIntKey(const DataRef* record) {
  uint32_t key;
  std::memcpy(&key, reinterpret_cast<const char*>(record) - kRecordTag - sizeof key, sizeof key);
  return key;
}

// The address of the lock of the hash node that the record's key is in.
inline uintptr_t RecordNode(const DataRef* record) {
  const uint64_t tag = *TagWord(record);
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
