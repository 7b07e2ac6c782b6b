// A plain reference model of the record store, written from the rules the
// store promises rather than from its code: which hash node a key goes to,
// where it stands in its node, and what the table listing reports. The
// differential fuzzer checks every answer of the store against it, the
// out-of-memory tests place their keys with it, and the linearizability
// checker replays concurrent histories on it.
#ifndef LUMO_TESTS_FUZZ_STORE_MODEL_H_
#define LUMO_TESTS_FUZZ_STORE_MODEL_H_

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumo_model {

// h = h * 31 + byte over the key's `length` bytes, unsigned, wrapping.
inline uint32_t TextHash(const std::string& hashed) {
  uint32_t h = 0;
  for (unsigned char byte : hashed) h = h * 31u + byte;
  return h;
}

// The node of an integer key, and of a text key given the bytes it hashes.
inline uint32_t IntNode(uint32_t key, int32_t nodes) { return key % static_cast<uint32_t>(nodes); }
inline uint32_t TextNode(const std::string& hashed, int32_t nodes) {
  return TextHash(hashed) % static_cast<uint32_t>(nodes);
}

// One record as the model keeps it.
struct Record {
  std::string bytes;
  uint32_t int_key = 0;
  std::string text;      // text tables: the key text up to its NUL
  std::string region;    // text tables: the key's bytes, max(length, text + NUL)
  uint32_t key_length = 0;
  size_t key_offset = 0;  // text tables: where the key stands in the value
  uint32_t node = 0;
  const void* stored = nullptr;  // the store's answer for it, for identity
  uint64_t stamp = 0;  // the last stamp an update bracket wrote into it (histories checker)
};

// One table: records in insertion order, and per node the keys in index
// order (unsigned for integers; for text, unsigned bytes, a prefix first,
// which is std::string's order).
class Table {
 public:
  Table(std::string name, int32_t nodes, char key_type)
      : name_(std::move(name)), nodes_(nodes), key_type_(key_type), int_index_(nodes),
        text_index_(nodes), reads_(nodes, 0) {}

  const std::string& name() const { return name_; }
  int32_t nodes() const { return nodes_; }
  char key_type() const { return key_type_; }
  bool int_keys() const { return key_type_ == 'I'; }
  const std::vector<Record>& records() const { return records_; }
  Record& record(size_t i) { return records_[i]; }
  uint32_t count() const { return static_cast<uint32_t>(records_.size()); }
  // The record list's capacity: 100, then whole steps of 100.
  uint32_t capacity() const { return count() <= 100 ? 100 : (count() + 99) / 100 * 100; }

  // The record index of an integer key / a text key in `node`, or -1.
  long FindInt(uint32_t key) const {
    const auto& index = int_index_[IntNode(key, nodes_)];
    const auto found = index.find(key);
    return found == index.end() ? -1 : static_cast<long>(found->second);
  }
  long FindText(uint32_t node, const std::string& text) const {
    const auto& index = text_index_[node];
    const auto found = index.find(text);
    return found == index.end() ? -1 : static_cast<long>(found->second);
  }
  // The number of smaller keys in the record's node: its position there.
  int32_t PositionOf(const Record& r) const {
    if (int_keys()) {
      const auto& index = int_index_[r.node];
      return static_cast<int32_t>(std::distance(index.begin(), index.lower_bound(r.int_key)));
    }
    const auto& index = text_index_[r.node];
    return static_cast<int32_t>(std::distance(index.begin(), index.lower_bound(r.text)));
  }
  // Adds a record whose key is absent; answers its position in its node.
  int32_t Add(const Record& r) {
    const int32_t position = PositionOf(r);
    if (int_keys()) {
      int_index_[r.node][r.int_key] = records_.size();
    } else {
      text_index_[r.node][r.text] = records_.size();
    }
    records_.push_back(r);
    return position;
  }

  // Read holds per node, as the model expects the node locks to be.
  int& reads(uint32_t node) { return reads_[node]; }

 private:
  std::string name_;
  int32_t nodes_;
  char key_type_;
  std::vector<Record> records_;
  std::vector<std::map<uint32_t, size_t>> int_index_;
  std::vector<std::map<std::string, size_t>> text_index_;
  std::vector<int> reads_;
};

// The calls the table listing makes of a recording packer: its six column
// declarations first, then one row of six values per table.
inline std::vector<std::string> ListingColumnCalls() {
  return {"DefineField(table_name,S,255,4)", "DefineField(init_size,I,255,4)",
          "DefineField(hash_node_num,I,255,4)", "DefineField(key_type,C,255,4)",
          "DefineField(data_count,I,255,4)", "DefineField(cur_size,I,255,4)"};
}
// One table's row; "init_size" is always 100.
inline std::vector<std::string> ListingRowCalls(const std::string& name, int32_t nodes,
                                                char key_type, int32_t count, int32_t capacity) {
  return {"PutString(" + name + ")",
          "PutInt(100)",
          "PutInt(" + std::to_string(nodes) + ")",
          std::string("PutChar(") + key_type + ")",
          "PutInt(" + std::to_string(count) + ")",
          "PutInt(" + std::to_string(capacity) + ")"};
}
// The columns followed by `rows`, in order.
inline std::vector<std::string> ListingCalls(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> calls = ListingColumnCalls();
  for (const auto& row : rows) calls.insert(calls.end(), row.begin(), row.end());
  return calls;
}
// The whole listing of the model's `tables`, newest first.
inline std::vector<std::string> ListingCalls(const std::vector<const Table*>& newest_first) {
  std::vector<std::vector<std::string>> rows;
  for (const Table* t : newest_first) {
    rows.push_back(ListingRowCalls(t->name(), t->nodes(), t->key_type(),
                                   static_cast<int32_t>(t->count()),
                                   static_cast<int32_t>(t->capacity())));
  }
  return ListingCalls(rows);
}

}  // namespace lumo_model

#endif  // LUMO_TESTS_FUZZ_STORE_MODEL_H_
