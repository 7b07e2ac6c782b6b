// The layouts of the two arrays a caller keeps for the extension's second
// set (ilumo_table_ext.h): a cursor of ChangedRecords and a watch of keys.
// Only the table reads and writes them; a caller allocates them, by the
// size the table answers, and zeroes a new cursor.
#ifndef LUMO_TABLE_CHANGE_CURSOR_H_
#define LUMO_TABLE_CHANGE_CURSOR_H_

#include <cstdint>

#include "lumo_types.h"

namespace lumo {

// A node whose count moved this much (2 a bracket) may have a record whose
// own count, of 16 bits and also moved by 2 a bracket, came back to a value
// it had.
inline constexpr uint64_t kWrapSpan = uint64_t{1} << 16;

// A cursor: a head, each node's change count as last seen, then each
// record's, four to a word. The head: the summary's generation that the next
// poll looks from (0: it reads every node), how many records there were, the
// table the cursor was opened on (0 when none), how many nodes the last poll
// visited, and the opening (change_watch.h), which the table must still hold
// for the cursor to be open.
class ChangeCursor {
 public:
  static constexpr uint32_t kHead = 5;
  static uint64_t Words(uint32_t nodes, uint32_t records) {
    return kHead + uint64_t{nodes} + (uint64_t{records} + 3) / 4;
  }

  ChangeCursor(uint64_t* words, uint32_t nodes) : words_(words), records_(words + kHead + nodes) {}

  uint64_t since() const { return words_[0]; }
  void set_since(uint64_t generation) { words_[0] = generation; }
  uint32_t seen() const { return static_cast<uint32_t>(words_[1]); }
  void set_seen(uint32_t records) { words_[1] = records; }
  bool opened_on(const void* table) const { return words_[2] == Address(table); }
  uint64_t opening() const { return words_[4]; }
  void set_open(const void* table, uint64_t opening) {
    words_[2] = Address(table);
    words_[4] = opening;
  }
  static uint64_t Visits(const uint64_t* words) { return words[3]; }
  void set_visits(uint64_t visits) { words_[3] = visits; }
  uint64_t& node(uint32_t at) { return words_[kHead + at]; }
  uint16_t record(uint32_t index) const {
    return static_cast<uint16_t>(records_[index / 4] >> (index % 4 * 16));
  }
  void set_record(uint32_t index, uint16_t count) {
    const uint32_t shift = index % 4 * 16;
    uint64_t& word = records_[index / 4];
    word = (word & ~(uint64_t{0xFFFF} << shift)) | uint64_t{count} << shift;
  }
  const void* record_word(uint32_t index) const { return &records_[index / 4]; }

 private:
  static uint64_t Address(const void* table) { return reinterpret_cast<uintptr_t>(table); }

  uint64_t* const words_;
  uint64_t* const records_;
};

// A watch: a head (the table it was opened on, the keys' address, their
// count, the watch's place and its serial there (change_watch.h), the
// process's count of record-count wraps at its last look), then for each key its record (0 while absent) and what the
// watch last saw of it: the record's count, and its node's read before it,
// so that a node count moved by kWrapSpan or more since tells that the
// record's count may have come back.
class KeyWatchWords {
 public:
  static constexpr uint32_t kHead = 4;
  static constexpr uint64_t kNeverSeen = ~uint64_t{0};
  static uint64_t Words(uint32_t count) { return kHead + uint64_t{2} * count; }

  explicit KeyWatchWords(uint64_t* words) : words_(words) {}

  bool opened_on(const void* table) const {
    return words_[0] == reinterpret_cast<uintptr_t>(table);
  }
  const DataRef* keys() const { return reinterpret_cast<const DataRef*>(words_[1]); }
  uint32_t count() const { return static_cast<uint32_t>(words_[2] & 0xFFFF); }
  int32_t place() const { return static_cast<int32_t>((words_[2] >> 16) & 0xFF); }
  uint32_t serial() const { return static_cast<uint32_t>(words_[2] >> 32); }
  uint64_t wraps() const { return words_[3]; }
  void set_wraps(uint64_t wraps) { words_[3] = wraps; }
  // REQUIRES: count <= LUMO_BASKET_MAX_KEYS, place < 256.
  void Open(const void* table, const DataRef* keys, uint32_t count, int32_t place,
            uint32_t serial, uint64_t wraps) {
    words_[0] = reinterpret_cast<uintptr_t>(table);
    words_[1] = reinterpret_cast<uintptr_t>(keys);
    words_[2] = uint64_t{count} | uint64_t{static_cast<uint32_t>(place)} << 16 |
                uint64_t{serial} << 32;
    words_[3] = wraps;
  }
  void Close() { words_[0] = 0; }
  const DataRef* record(uint32_t i) const {
    return reinterpret_cast<const DataRef*>(words_[kHead + 2 * i]);
  }
  void set_record(uint32_t i, const DataRef* record) {
    words_[kHead + 2 * i] = reinterpret_cast<uintptr_t>(record);
  }
  uint64_t& seen(uint32_t i) { return words_[kHead + 2 * i + 1]; }

  static uint64_t State(uint64_t node_count, uint16_t record_count) {
    return node_count << 16 | record_count;
  }
  static uint16_t RecordCount(uint64_t state) { return static_cast<uint16_t>(state); }
  // Whether the node's count `now` moved kWrapSpan or more since `state`.
  static bool NodeMovedFar(uint64_t state, uint64_t now) {
    return (now - (state >> 16)) % (uint64_t{1} << 48) >= kWrapSpan;
  }

 private:
  uint64_t* const words_;
};

}  // namespace lumo

#endif  // LUMO_TABLE_CHANGE_CURSOR_H_
