// A table's records in insertion order: Records (the records alone),
// KeyedRecords (each with its key); KeyOf, a record's key from the table, and
// TextKeyOffset, which finds where a text-keyed record holds its key.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_RECORDS_H_
#define LUMO_INCLUDE_LUMO_CLIENT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ilumo_table.h"
#include "ilumo_table_ext.h"
#include "lumo/client/keys.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

namespace detail {
// The key of `record` from the table's own copy (ILUMOTableExt::KeyOf): an
// 'I' key, or a text key copied into `text` (grown when it has too little
// room) with its NUL, answering the text's length. Nothing for a record that
// is not the table's.
inline std::optional<uint32_t> IntKeyOf(ILUMOTableExt& ext, const DataRef& record) noexcept {
  uint32_t value = 0;
  if (ext.KeyOf(&record, &value, sizeof value) != int64_t{sizeof value}) return std::nullopt;
  return value;
}
inline std::optional<std::size_t> TextKeyOf(ILUMOTableExt& ext, const DataRef& record,
                                            std::string& text) {
  if (text.empty()) text.resize(text.capacity());  // the string's own room, at first
  int64_t length = ext.KeyOf(&record, text.data(), static_cast<uint32_t>(text.size()));
  if (length >= 0 && static_cast<std::size_t>(length) >= text.size()) {
    text.resize(static_cast<std::size_t>(length) + 1);
    length = ext.KeyOf(&record, text.data(), static_cast<uint32_t>(text.size()));
  }
  if (length < 0) return std::nullopt;
  return static_cast<std::size_t>(length);
}
}  // namespace detail

// The key `record`, one of the table's stored records, was inserted under,
// from the table's own copy of it (ILUMOTableExt::KeyOf): Key is IntKey for
// an 'I' table, TextKey (a copy of the text) for a text table. Nothing for a
// null record or one that is not the table's, a key kind the table refuses,
// or a table that offers no extension (whichever calls the TableRef makes).
// Takes no lock and reads nothing an update writes, so it may be called
// beside any writer of the record and while holding any of its brackets;
// std::bad_alloc passes out of a TextKey's copy.
template <class Key>
std::optional<Key> KeyOf(const TableRef& table, const DataRef* record) {
  static_assert(std::is_same_v<Key, IntKey> || std::is_same_v<Key, TextKey>,
                "a key comes back as an IntKey or a TextKey");
  ILUMOTableExt* ext = table.offered_extension();
  if (ext == nullptr || record == nullptr || !table.Takes(Key::kInteger)) return std::nullopt;
  if constexpr (Key::kInteger) {
    const std::optional<uint32_t> value = detail::IntKeyOf(*ext, *record);
    if (!value) return std::nullopt;
    return IntKey(*value);
  } else {
    std::string text;
    const std::optional<std::size_t> length = detail::TextKeyOf(*ext, *record, text);
    if (!length) return std::nullopt;
    return TextKey(std::string_view(text.data(), *length));
  }
}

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

// One record of KeyedRecords and its key, when it has one.
template <class Key>
class KeyedRecord {
 public:
  KeyedRecord(const DataRef& record, uint32_t index, std::optional<Key> key) noexcept
      : record_(&record), index_(index), key_(std::move(key)) {}

  const DataRef& record() const noexcept { return *record_; }
  uint32_t index() const noexcept { return index_; }  // in insertion order
  // Whether the record came with its key (see KeyedRecords).
  bool has_key() const noexcept { return key_.has_value(); }
  // The key (check has_key() first): an IntKey, or a TextView valid until
  // the iterator that gave this record moves on.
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
// to learn the offset KeyedRecords takes without the extension.
inline std::optional<std::size_t> TextKeyOffset(const TableRef& table, const DataRef& record) {
  if (!table || !table.Takes(false) || record.data == nullptr) return std::nullopt;
  for (std::size_t offset = 0; offset < record.length; ++offset) {
    if (!detail::KeyTextLength(record.data, record.length, offset)) break;  // no NUL left
    if (table->Find(TextView(record.data + offset).ref()) == &record) return offset;
  }
  return std::nullopt;
}

// A table's records in insertion order, each with its key. Key is IntKey for
// an 'I' table or TextView for a text table; a key kind the table refuses
// gives no keys.
//
// Where the table offers the extension, each key is the table's own copy
// (ILUMOTableExt::KeyOf): every record has its key, read with no node lock
// and nothing that an update writes, so the scan may run beside any updates,
// whole-record rewrites included. A text key is copied into a buffer the
// iterator keeps (a string, grown as a key longer than its room comes).
//
// Without the extension the table answers no key for a record, so the
// records must hold their key at `key_offset` (a text key as NUL-terminated
// text; an 'I' key as 4 bytes, the record's own copy of it), and each key is
// checked with a Find that must answer this very record; a record that does
// not hold its key there, or a range made without an offset, gives none.
// The key's bytes are then read from the record without a lock: an update
// that writes them (an InsertOrUpdate of the whole record, or
// `*w.As<Quote>() = q`, even with the same key) races with the scan, and
// the scan may read a key torn by it. Scan so only where no thread rewrites
// the key's bytes.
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
    KeyedRecord<Key> operator*() const { return range_->At(index_, text_); }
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
    mutable std::string text_;  // the current text key, copied from the table
  };

  // Keys from the table where it offers the extension; no keys otherwise.
  explicit KeyedRecords(const TableRef& table) noexcept : table_(table), records_(table) {}
  // Keys from the table where it offers the extension (the offset is not
  // read); otherwise from each record's bytes at `key_offset`.
  KeyedRecords(const TableRef& table, std::size_t key_offset) noexcept
      : table_(table), records_(table), key_offset_(key_offset) {}
  iterator begin() const noexcept { return iterator(this, 0); }
  iterator end() const noexcept { return iterator(this, records_.size()); }
  uint32_t size() const noexcept { return records_.size(); }

 private:
  KeyedRecord<Key> At(uint32_t index, std::string& text) const {
    const DataRef& record = *table_->GetAt(index);
    std::optional<Key> key;
    if (table_.Takes(Key::kInteger)) {
      if (ILUMOTableExt* ext = table_.extension()) {
        key = KeyFromTable(*ext, record, text);
      } else if (key_offset_) {
        key = KeyAt(record);
        if (key && table_->Find(key->ref()) != &record) key.reset();
      }
    }
    return KeyedRecord<Key>(record, index, std::move(key));
  }
  static std::optional<Key> KeyFromTable(ILUMOTableExt& ext, const DataRef& record,
                                         std::string& text) {
    if constexpr (Key::kInteger) {
      const std::optional<uint32_t> value = detail::IntKeyOf(ext, record);
      if (!value) return std::nullopt;
      return Key(*value);
    } else {
      if (!detail::TextKeyOf(ext, record, text)) return std::nullopt;
      return Key(text.data());
    }
  }
  std::optional<Key> KeyAt(const DataRef& record) const noexcept {
    const std::size_t offset = *key_offset_;
    if constexpr (Key::kInteger) {
      uint32_t value = 0;
      if (offset > record.length || record.length - offset < sizeof value) return std::nullopt;
      std::memcpy(&value, record.data + offset, sizeof value);
      return Key(value);
    } else {
      if (!detail::KeyTextLength(record.data, record.length, offset)) return std::nullopt;
      return Key(record.data + offset);
    }
  }

  TableRef table_;
  Records records_;
  std::optional<std::size_t> key_offset_;
};

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_RECORDS_H_
