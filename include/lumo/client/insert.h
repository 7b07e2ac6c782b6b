// Inserts of a record copy (Insert, InsertText) and insert-or-update
// (InsertOrUpdate, InsertOrUpdateText, answering an Upsert).
#ifndef LUMO_INCLUDE_LUMO_CLIENT_INSERT_H_
#define LUMO_INCLUDE_LUMO_CLIENT_INSERT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "ilumo_table.h"
#include "lumo/client/access.h"
#include "lumo/client/keys.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

// Inserts a copy of `size` bytes at `bytes` under the integer `key` of an
// 'I' table. Answers Insert's position or code; -4 for more than 2^32 - 1
// bytes or a table that says it is text-keyed.
inline int32_t Insert(const TableRef& table, uint32_t key, const void* bytes,
                      std::size_t size) noexcept {
  if (!table || size > UINT32_MAX || !table.Takes(true)) return LUMO_INSERT_BAD_KEY;
  DataRef key_ref{reinterpret_cast<char*>(&key), sizeof key};
  DataRef value{static_cast<char*>(const_cast<void*>(bytes)), static_cast<uint32_t>(size)};
  return table->Insert(&key_ref, &value);
}

// Inserts a copy of the record of `size` bytes at `record` into a text-keyed
// table, its key the NUL-terminated text at `key_offset` inside it (the
// key's length is that text's size, as TextKey gives it). Answers Insert's
// position or code; -4 when the text and its NUL do not lie inside the
// record, for more than 2^32 - 1 bytes, or for a table of key type 'I'.
inline int32_t InsertText(const TableRef& table, const void* record, std::size_t size,
                          std::size_t key_offset) noexcept {
  const std::optional<uint32_t> length = detail::KeyTextLength(record, size, key_offset);
  if (!table || !length || !table.Takes(false)) return LUMO_INSERT_BAD_KEY;
  char* bytes = static_cast<char*>(const_cast<void*>(record));
  DataRef key{bytes + key_offset, *length};
  DataRef value{bytes, static_cast<uint32_t>(size)};
  return table->Insert(&key, &value);
}

// What InsertOrUpdate did.
enum class Upsert : int32_t {
  kInserted = 0,      // a new record
  kUpdated = 1,       // the present record's bytes replaced in place under its write side
  kShapeDiffers = 2,  // present with another length (a record's length is fixed), or for
                      // InsertOrUpdateText without its key text at key_offset; unchanged
  kWrongKeyKind = 3,  // the table's key type is not the key's; unchanged
  kNoTable = 4,
  kNoMemory = LUMO_INSERT_NO_MEMORY,
  kBadKey = LUMO_INSERT_BAD_KEY,  // as Insert answers -4
};

namespace detail {
// Updates the key's record in place when present, else inserts it; an Insert
// that finds the key present (another thread inserted it meanwhile) is
// retried as an update, which then finds it, as records are never removed.
template <class Key, class InsertFn, class CopyFn>
Upsert InsertOrUpdate(const TableRef& table, const Key& key, std::size_t size, InsertFn insert,
                      CopyFn copy) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      WriteAccess<Key> access(table, key);
      if (access) {
        if (access.length() != size || !copy(access.data())) return Upsert::kShapeDiffers;
        return Upsert::kUpdated;
      }
      if (access.status() == AccessStatus::kNoTable) return Upsert::kNoTable;
      if (access.status() != AccessStatus::kAbsent) return Upsert::kWrongKeyKind;
    }
    const int32_t answer = insert();
    if (answer >= 0) return Upsert::kInserted;
    if (answer == LUMO_INSERT_NO_MEMORY || answer == LUMO_INSERT_NO_MEMORY_DATA)
      return Upsert::kNoMemory;
    if (answer != LUMO_INSERT_DUPLICATE) return Upsert::kBadKey;
  }
  return Upsert::kBadKey;  // present to Insert, absent to the update: a broken table
}
}  // namespace detail

// Replaces the bytes of the record under the integer `key` of an 'I' table
// with `size` bytes at `bytes`, or inserts a copy when there is none.
inline Upsert InsertOrUpdate(const TableRef& table, uint32_t key, const void* bytes,
                             std::size_t size) {
  if (size > UINT32_MAX) return Upsert::kBadKey;
  return detail::InsertOrUpdate(
      table, IntKey(key), size, [&] { return Insert(table, key, bytes, size); },
      [&](char* stored) {
        if (size != 0) std::memcpy(stored, bytes, size);
        return true;
      });
}

// The same for a text-keyed table, the key being the NUL-terminated text at
// `key_offset` of the record (as InsertText takes it). The stored record
// must hold its key text at the same offset (kShapeDiffers otherwise). An
// update copies every byte but the key text and its NUL, which are equal, so
// that whoever reads the key from the stored record meanwhile (a key that
// Insert left pointing there, KeyedRecords without the extension) reads it
// whole.
inline Upsert InsertOrUpdateText(const TableRef& table, const void* record, std::size_t size,
                                 std::size_t key_offset) {
  const std::optional<uint32_t> length = detail::KeyTextLength(record, size, key_offset);
  if (!length) return Upsert::kBadKey;
  const char* bytes = static_cast<const char*>(record);
  const std::size_t key_end = key_offset + *length + 1;
  return detail::InsertOrUpdate(
      table, TextView(bytes + key_offset), size,
      [&] { return InsertText(table, record, size, key_offset); },
      [&](char* stored) {
        if (std::memcmp(stored + key_offset, bytes + key_offset, key_end - key_offset) != 0)
          return false;
        std::memcpy(stored, bytes, key_offset);
        std::memcpy(stored + key_end, bytes + key_end, size - key_end);
        return true;
      });
}

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_INSERT_H_
