// A table's records in insertion order: Records (the records alone),
// KeyedRecords (each with its key, for records that hold it) and
// TextKeyOffset, which finds where a text-keyed record holds its key.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_RECORDS_H_
#define LUMO_INCLUDE_LUMO_CLIENT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "ilumo_table.h"
#include "lumo/client/keys.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

// A table's records in insertion order: the records counted when the range
// is made, each reached with GetAt (records inserted later are not visited).
// Its iterators are forward iterators over stable records, for range-for and
// the standard algorithms. Reading a record's bytes while another thread may
// update them needs the record's read side (ReadAccess by its key).
class Records {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DataRef;
    using difference_type = std::ptrdiff_t;
    using pointer = DataRef*;
    using reference = DataRef&;

    iterator() = default;
    iterator(ILUMOTable* table, uint32_t index) noexcept : table_(table), index_(index) {}
    // Records are never removed, so every index below a count read is there.
    DataRef& operator*() const noexcept { return *table_->GetAt(index_); }
    DataRef* operator->() const noexcept { return table_->GetAt(index_); }
    iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++index_;
      return before;
    }
    uint32_t index() const noexcept { return index_; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.index_ == b.index_;
    }
    friend bool operator!=(const iterator& a, const iterator& b) noexcept {
      return a.index_ != b.index_;
    }

   private:
    ILUMOTable* table_ = nullptr;
    uint32_t index_ = 0;
  };

  explicit Records(const TableRef& table) noexcept
      : table_(table.get()), count_(table ? table->GetCount() : 0) {}
  iterator begin() const noexcept { return iterator(table_, 0); }
  iterator end() const noexcept { return iterator(table_, count_); }
  uint32_t size() const noexcept { return count_; }

 private:
  ILUMOTable* table_;
  uint32_t count_;
};

// One record of KeyedRecords and its key, when the record holds it.
template <class Key>
class KeyedRecord {
 public:
  KeyedRecord(const DataRef& record, uint32_t index, std::optional<Key> key) noexcept
      : record_(&record), index_(index), key_(std::move(key)) {}

  const DataRef& record() const noexcept { return *record_; }
  uint32_t index() const noexcept { return index_; }  // in insertion order
  // Whether the bytes at the key offset name this very record.
  bool has_key() const noexcept { return key_.has_value(); }
  // The key (check has_key() first); an IntKey or a TextView into the record.
  const Key& key() const noexcept { return *key_; }

 private:
  const DataRef* record_;
  uint32_t index_;
  std::optional<Key> key_;
};

// Where a record of a text-keyed table holds its key text: the first offset
// whose NUL-terminated text a Find answers with this very record; nothing
// for a record without one (or an 'I' table, whose records do not hold their
// key). It reads the record's bytes without a lock, up to one Find an
// offset: call it where no thread updates the record (after loading, say),
// to learn the offset KeyedRecords takes.
inline std::optional<std::size_t> TextKeyOffset(const TableRef& table, const DataRef& record) {
  if (!table || !table.Takes(false) || record.data == nullptr) return std::nullopt;
  for (std::size_t offset = 0; offset < record.length; ++offset) {
    if (!detail::KeyTextLength(record.data, record.length, offset)) break;  // no NUL left
    if (table->Find(TextView(record.data + offset).ref()) == &record) return offset;
  }
  return std::nullopt;
}

// A table's records in insertion order, each with its key, for tables whose
// records hold their key at `key_offset`: the table keeps no key it could
// answer for a record (a text key is text at an offset inside the record
// that the table does not tell; an 'I' key is not in the record at all), so
// the caller names where its records hold it. Key is TextView for a text
// table (the NUL-terminated text there) or IntKey for an 'I' table (the
// 4 bytes there, as the record's own copy of its key). Each key is checked
// with a Find that must answer this very record, so a record that does not
// hold its key there, or a key kind the table refuses, gives no key. The
// key's bytes are read without a lock: they must not change by updates
// (a text table's key text never may).
template <class Key>
class KeyedRecords {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = KeyedRecord<Key>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = KeyedRecord<Key>;

    iterator(const KeyedRecords* range, uint32_t index) noexcept : range_(range), index_(index) {}
    KeyedRecord<Key> operator*() const { return range_->At(index_); }
    iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.index_ == b.index_;
    }
    friend bool operator!=(const iterator& a, const iterator& b) noexcept {
      return a.index_ != b.index_;
    }

   private:
    const KeyedRecords* range_;
    uint32_t index_;
  };

  KeyedRecords(const TableRef& table, std::size_t key_offset) noexcept
      : table_(table), records_(table), key_offset_(key_offset) {}
  iterator begin() const noexcept { return iterator(this, 0); }
  iterator end() const noexcept { return iterator(this, records_.size()); }
  uint32_t size() const noexcept { return records_.size(); }

 private:
  KeyedRecord<Key> At(uint32_t index) const {
    const DataRef& record = *table_->GetAt(index);
    std::optional<Key> key = KeyAt(record);
    if (key && (!table_.Takes(Key::kInteger) || table_->Find(key->ref()) != &record)) key.reset();
    return KeyedRecord<Key>(record, index, std::move(key));
  }
  std::optional<Key> KeyAt(const DataRef& record) const noexcept {
    if constexpr (Key::kInteger) {
      uint32_t value = 0;
      if (key_offset_ > record.length || record.length - key_offset_ < sizeof value)
        return std::nullopt;
      std::memcpy(&value, record.data + key_offset_, sizeof value);
      return Key(value);
    } else {
      if (!detail::KeyTextLength(record.data, record.length, key_offset_)) return std::nullopt;
      return Key(record.data + key_offset_);
    }
  }

  TableRef table_;
  Records records_;
  std::size_t key_offset_;
};

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_RECORDS_H_
