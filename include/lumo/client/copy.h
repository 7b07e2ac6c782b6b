// Copies of a record taken in one call, with no lock left held: CopyOut of a
// byte range and ReadCopy of a value.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_COPY_H_
#define LUMO_INCLUDE_LUMO_CLIENT_COPY_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "lumo/client/access.h"
#include "lumo/client/table_ref.h"

namespace lumo::client {

// Copies bytes [offset, offset + length) of the key's record into `out`, or
// as many of them as the record holds, and answers how many it copied (0
// when `offset` is at or past the record's end); -1 when the key is absent,
// `out` is null, the table is null or the key is of the wrong kind (refused,
// nothing called). The bytes are those of one moment when no writer held the
// record's node: no update is seen half done. Where the table offers the
// extension this is its CopyOut, which takes no lock and writes no shared
// memory while no writer holds the node, so readers of one node do not slow
// each other; otherwise ReadLock, Find, the copy and ReadUnlock. Either way
// it waits beside a writer of the node, so this thread must not hold the
// key's node for writing; holding it for reading is fine.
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
// moment when no writer held the node; through the extension without a
// lock); nothing when the key is absent, of the wrong kind or the record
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

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_COPY_H_
