// Copies of records taken in one call, with no lock left held: CopyOut of a
// byte range, ReadCopy of a value and CopyMany of a batch of keys.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_COPY_H_
#define LUMO_INCLUDE_LUMO_CLIENT_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "lumo/client/access.h"
#include "lumo/client/table_ref.h"

namespace lumo::client {

// Copies bytes [offset, offset + length) of the key's record into `out`, or as
// many of them as the record holds, and answers how many it copied (0 when
// `offset` is at or past the record's end); -1 when the key is absent or no
// read side can be taken, `out` is null, the table is null or the key is of the
// wrong kind (refused, nothing called). The bytes are those of one moment when
// no write bracket of the record was open: no update is seen half done. Where
// the table offers the extension this is its CopyOut, which takes no lock and
// writes no shared memory while no write bracket of the record is open, so
// readers do not slow each other nor wait for writers of other records;
// otherwise ReadLock, Find, the copy and ReadUnlock, which wait for any writer
// of the node. Either way this thread must not hold the key's node for writing;
// holding it for reading is fine.
template <class Key>
int64_t CopyOut(const TableRef& table, Key key, uint32_t offset, void* out,
                uint32_t length) noexcept {
  if (out == nullptr || detail::Refusal<Key>(table)) return -1;
  if (ILUMOTableExt* ext = table.extension()) return ext->CopyOut(key.ref(), offset, out, length);
  const ReadAccess<Key> access(table, std::move(key));
  if (!access) return -1;
  const uint32_t size = access.length();
  const uint32_t n = offset >= size ? 0 : (length < size - offset ? length : size - offset);
  if (n != 0) std::memcpy(out, access.data() + offset, n);
  return n;
}

// A copy of the record's first sizeof(T) bytes, as CopyOut takes them (one
// moment when no write bracket of it was open; through the extension without
// a lock); nothing when the key is absent, of the wrong kind or the record
// shorter than T.
template <class T, class Key>
std::optional<T> ReadCopy(const TableRef& table, Key key) noexcept {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                "a record is copied only into a trivially copyable, default-constructible T");
  T value;
  if (CopyOut(table, std::move(key), 0, &value, sizeof(T)) != int64_t{sizeof(T)})
    return std::nullopt;
  return value;
}

// CopyOut for each of keys[0, count), as one batch: bytes [offset, offset +
// length) of each key's record into out + i * stride, and CopyOut's answer
// for it into copied[i] (-1 for an absent key, nothing written there).
// Answers how many keys were copied; 0, writing nothing, for a null table,
// keys, out or copied, or a stride below length. Each record is copied as of
// one moment when no write bracket of it was open (as CopyOut), but the records of a
// batch may be of different moments. Where the table offers the extension
// this is its CopyMany, whose keys' misses overlap and which takes no lock
// beside no writer; otherwise one CopyOut a key. As CopyOut, it must not be
// asked for a node this thread holds for writing.
inline uint32_t CopyMany(const TableRef& table, const DataRef* keys, uint32_t count,
                         uint32_t offset, void* out, uint32_t length, uint32_t stride,
                         int64_t* copied) noexcept {
  if (!table || keys == nullptr || out == nullptr || copied == nullptr || stride < length) return 0;
  if (ILUMOTableExt* ext = table.extension())
    return ext->CopyMany(keys, count, offset, out, length, stride, copied);
  uint32_t done = 0;
  for (uint32_t i = 0; i < count; ++i) {
    copied[i] = CopyOut(table, detail::AnyKindKey(keys[i]), offset,
                        static_cast<char*>(out) + std::size_t{i} * stride, length);
    done += copied[i] >= 0 ? 1 : 0;
  }
  return done;
}

// Typed copies of a batch: out[i] becomes a copy of the first sizeof(T)
// bytes of keys[i]'s record, as CopyMany takes them, where copied[i] is
// sizeof(T); a record shorter than T leaves its copied[i] bytes at out[i]'s
// start, an absent key (-1) leaves out[i] as it was. Answers how many were
// copied whole.
template <class T>
uint32_t CopyMany(const TableRef& table, const DataRef* keys, uint32_t count, T* out,
                  int64_t* copied) noexcept {
  static_assert(std::is_trivially_copyable_v<T>,
                "a record is copied only into a trivially copyable T");
  if (CopyMany(table, keys, count, 0, out, sizeof(T), sizeof(T), copied) == 0) return 0;
  uint32_t whole = 0;
  for (uint32_t i = 0; i < count; ++i) whole += copied[i] == int64_t{sizeof(T)} ? 1 : 0;
  return whole;
}

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_COPY_H_
