// Small helpers over CLUMOTableImpl whose answers are plain values, so that
// each assertion in a table test is one line.
#ifndef LUMO_TESTS_TABLE_TABLE_FIXTURE_H_
#define LUMO_TESTS_TABLE_TABLE_FIXTURE_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ilumo_table_ext.h"
#include "table/change_cursor.h"
#include "table/lumo_table.h"
#include "table/lumo_table_ext.h"

// The tests' door to a table's internals.
class CLUMOTableTestPeer {
 public:
  // Whether a writer waits for node `at` or holds it: a test must tell when
  // a writer it started has begun to wait.
  static bool WriterAtNode(const CLUMOTableImpl& table, uint32_t at) {
    return table.nodes_.Lock(at).lock.WriterWaitingOrInside();
  }
  // The node visits of the last poll of a cursor of ChangedRecords.
  static uint64_t PollVisits(const uint64_t* cursor) { return lumo::ChangeCursor::Visits(cursor); }
  // Whether the waiter of an open watch has gone to sleep: a test must tell
  // when a bracket's close has to wake it.
  static bool WatchAsleep(const CLUMOTableImpl& table, const uint64_t* watch) {
    const lumo::ChangeWatch& changes = table.watch_;
    const int32_t place = lumo::KeyWatchWords(const_cast<uint64_t*>(watch)).place();
    return (changes.places_[place].word.load() & lumo::ChangeWatch::kAsleep) != 0;
  }
  // CopyBasket's copy under the nodes' read sides, which it takes after a
  // few tries without a lock.
  static int32_t CopyBasketLocked(ILUMOTableExt* ext, const DataRef* keys, uint32_t count,
                                  uint32_t offset, void* out, uint32_t length, uint32_t stride,
                                  int64_t* copied) {
    return static_cast<CLUMOTableExtImpl*>(ext)->CopyBasketLocked(
        keys, count, offset, length, static_cast<char*>(out), stride, copied);
  }
};

namespace lumo_test {

// Owns one table for the life of a test.
class TableHolder {
 public:
  TableHolder(int32_t nodes, char key_type)
      : table_(new CLUMOTableImpl("test", nodes, key_type, 0)) {}
  ~TableHolder() { table_->Free(); }
  TableHolder(const TableHolder&) = delete;
  TableHolder& operator=(const TableHolder&) = delete;

  CLUMOTableImpl* operator->() const { return table_; }
  CLUMOTableImpl* get() const { return table_; }

 private:
  CLUMOTableImpl* table_;
};

inline DataRef IntKeyRef(uint32_t& key) { return DataRef{reinterpret_cast<char*>(&key), 4}; }

// A text key with its hashed length, for lookups.
inline DataRef TextKeyRef(const std::string& text) {
  return DataRef{const_cast<char*>(text.c_str()), static_cast<uint32_t>(text.size())};
}
DataRef TextKeyRef(std::string&& text) = delete;  // the key would dangle

inline std::optional<std::string> Bytes(const DataRef* record) {
  if (record == nullptr) return std::nullopt;
  return std::string(record->data, record->length);
}

// Inserts `value` under the integer `key`; answers Insert's result.
inline int32_t InsertInt(ILUMOTable* table, uint32_t key, const std::string& value) {
  DataRef key_ref = IntKeyRef(key);
  DataRef value_ref{const_cast<char*>(value.data()), static_cast<uint32_t>(value.size())};
  return table->Insert(&key_ref, &value_ref);
}

inline std::optional<std::string> FindInt(ILUMOTable* table, uint32_t key) {
  DataRef key_ref = IntKeyRef(key);
  return Bytes(table->Find(&key_ref));
}

// Inserts a record that begins with the key text and its NUL, followed by
// `payload`, the way market-data records carry their symbol.
inline int32_t InsertText(ILUMOTable* table, const std::string& key,
                          const std::string& payload = "") {
  std::string record = key + '\0' + payload;
  DataRef key_ref = TextKeyRef(key);
  key_ref.data = record.data();
  DataRef value_ref{record.data(), static_cast<uint32_t>(record.size())};
  return table->Insert(&key_ref, &value_ref);
}

inline std::optional<std::string> FindText(ILUMOTable* table, const std::string& key) {
  DataRef key_ref = TextKeyRef(key);
  return Bytes(table->Find(&key_ref));
}

// Where a batched copy reads each record and puts its bytes: `length` bytes
// from `offset`, key i's at i * stride of the output.
struct Span {
  uint32_t offset, length, stride;
};

// What CopyOut answers and copies for each of `keys` at `span`, laid out as
// a batched copy lays its output, in a buffer of '#'.
struct CopiedEach {
  std::string bytes;
  std::vector<int64_t> copied;
  uint32_t present = 0;  // the keys CopyOut copied from
};
inline CopiedEach CopyOutEach(ILUMOTableExt* ext, const std::vector<DataRef>& keys, Span span) {
  CopiedEach each{std::string(keys.size() * span.stride, '#'), {}, 0};
  for (size_t i = 0; i < keys.size(); ++i) {
    each.copied.push_back(ext->CopyOut(&keys[i], span.offset, &each.bytes[i * span.stride],
                                       span.length));
    each.present += each.copied.back() >= 0;
  }
  return each;
}

}  // namespace lumo_test

#endif  // LUMO_TESTS_TABLE_TABLE_FIXTURE_H_
