// A stored record is one heap block: its DataRef, the bytes (16-byte
// aligned, as the heap gives them), then the record's insertion index, its
// hash node (so that a record can be released without hashing its key) and,
// for text keys, the offset of the key text within the bytes.
//
//   [DataRef 16][bytes: length][index 4][node 4][text keys: key offset 4]
//
// Finding a record and reading it is one miss; inserting one is one
// allocation. A 128-byte record takes a 160-byte heap chunk.
#ifndef LUMO_TABLE_RECORD_BLOCK_H_
#define LUMO_TABLE_RECORD_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumo_types.h"

namespace lumo {

constexpr size_t kRecordHead = sizeof(DataRef);  // bytes before the record's bytes

// The heap block a record of `length` bytes takes.
constexpr size_t RecordBlockSize(bool text_keys, uint32_t length) {
  return kRecordHead + length + (text_keys ? 3 : 2) * sizeof(uint32_t);
}

// Lays out a record in `block` (RecordBlockSize bytes): copies the value and
// stores the index, the node and, for text keys, the key's offset within the
// bytes.
inline DataRef* PlaceRecord(void* block, bool text_keys, const DataRef& value, uint32_t index,
                            uint32_t node, uint32_t key_offset) {
  auto* record = static_cast<DataRef*>(block);
  char* bytes = static_cast<char*>(block) + kRecordHead;
  record->data = bytes;
  record->length = value.length;
  if (value.length != 0) std::memcpy(bytes, value.data, value.length);
  std::memcpy(bytes + value.length, &index, sizeof index);
  std::memcpy(bytes + value.length + sizeof index, &node, sizeof node);
  if (text_keys) {
    std::memcpy(bytes + value.length + 2 * sizeof(uint32_t), &key_offset, sizeof key_offset);
  }
  return record;
}

// The record's position in the table's insertion order.
inline uint32_t InsertionIndex(const DataRef* record) {
  uint32_t index;
  std::memcpy(&index, record->data + record->length, sizeof index);
  return index;
}

// The hash node that the record's key is in.
inline uint32_t RecordNode(const DataRef* record) {
  uint32_t node;
  std::memcpy(&node, record->data + record->length + sizeof(uint32_t), sizeof node);
  return node;
}

// The key text of a record of a text-keyed table.
inline const char* StoredKeyText(const DataRef* record) {
  uint32_t key_offset;
  std::memcpy(&key_offset, record->data + record->length + 2 * sizeof(uint32_t),
              sizeof key_offset);
  return record->data + key_offset;
}

}  // namespace lumo

#endif  // LUMO_TABLE_RECORD_BLOCK_H_
