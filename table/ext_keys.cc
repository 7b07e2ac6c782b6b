// The extension's KeyOf: a record's key from the table's own copy.
#include <cstdint>
#include <cstring>

#include "table/lumo_table_ext.h"
#include "table/node_set.h"
#include "table/record_block.h"
#include "table/search.h"
#include "table/text_word.h"

// An 'I' key lies in the record's lead; a text key's first kTextPrefixBytes
// in its index entry and the rest in the table's copy before the record.
int64_t CLUMOTableExtImpl::KeyOf(const DataRef* record, void* out, uint32_t capacity) {
  if (record == nullptr) return -1;
  const lumo::NodeLock* node = nodes_.LockOfRecord(record);
  if (node == nullptr) return -1;
  if (nodes_.int_keys()) {
    const uint32_t key = lumo::RecordIntKey(record);
    if (out != nullptr && capacity >= sizeof key) std::memcpy(out, &key, sizeof key);
    return sizeof key;
  }
  uint64_t word = 0;
  if (!nodes_.EntryWordOf(nodes_.PrefetchNode(nodes_.NodeAt(*node)), record, &word)) return -1;
  char prefix[lumo::kTextPrefixBytes];
  size_t head = 0;
  for (; head < lumo::kTextPrefixBytes; ++head) {
    prefix[head] = static_cast<char>(lumo::PrefixByte(word, head));
    if (prefix[head] == '\0') break;
  }
  const char* tail =
      head == lumo::kTextPrefixBytes ? lumo::KeyTail(record, lumo::WordDistance(word)) : "";
  const size_t tail_length = std::strlen(tail);
  const size_t text_length = head + tail_length;
  if (out != nullptr && text_length < capacity) {
    std::memcpy(out, prefix, head);
    std::memcpy(static_cast<char*>(out) + head, tail, tail_length + 1);
  }
  return static_cast<int64_t>(text_length);
}

