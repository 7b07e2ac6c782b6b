// Baskets: several records copied as of one moment, CopyBasket over an
// array of key DataRefs.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_BASKET_H_
#define LUMO_INCLUDE_LUMO_CLIENT_BASKET_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "ilumo_table.h"
#include "ilumo_table_ext.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

// Copies the first sizeof(T) bytes of the record of each of keys[0, count) into
// out[i], all as of one moment (as a reader holding every involved node's read
// side at once sees them: no update, nor a writer's bracket over several nodes,
// is seen in part; see CopyBasket in ilumo_table_ext.h), sets present[i] (when
// `present` is not null) to whether the key has a record of at least sizeof(T)
// bytes, and answers how many have. out[i] of a key without one is left as it
// was. Answers -1, with nothing copied, for a null table, `keys` or `out`, or a
// `count` above LUMO_BASKET_MAX_KEYS (or when a read side cannot be taken:
// ReadLock's -2, and when no memory is left for the copies of a large T).
// Where the table offers the extension this is its CopyBasket, which takes no
// lock while no writer is at work and never waits while it holds a node;
// otherwise each key's ReadLock, Find and copy, with every read side held
// until all are copied, taken in the keys' order (a writer that holds several
// of these nodes at once may then wait for it: see ReadLock in ilumo_table.h).
// Either way it answers -1 where this thread holds one of the keys' records
// for writing.
template <class T>
int32_t CopyBasket(const TableRef& table, const DataRef* keys, uint32_t count, T* out,
                   bool* present = nullptr) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "a record is copied only into a trivially copyable T");
  if (!table || keys == nullptr || out == nullptr || count > LUMO_BASKET_MAX_KEYS) return -1;
  // The records' bytes land in a scratch first, so that a short record
  // leaves its T as it was: on the stack while small, else on the heap.
  constexpr size_t kOnStack = 4096;
  const size_t bytes = size_t{count} * sizeof(T);
  unsigned char small[kOnStack];
  std::unique_ptr<unsigned char[]> large;
  unsigned char* copies = small;
  if (bytes > kOnStack) {
    large.reset(new (std::nothrow) unsigned char[bytes]);
    if (large == nullptr) return -1;
    copies = large.get();
  }
  int64_t copied[LUMO_BASKET_MAX_KEYS];
  if (ILUMOTableExt* ext = table.extension()) {
    if (ext->CopyBasket(keys, count, 0, copies, sizeof(T), sizeof(T), copied) < 0) return -1;
  } else {
    uint32_t held = 0;
    for (; held < count; ++held) {
      DataRef key = keys[held];
      if (key.data != nullptr && table->ReadLock(&key) != 0) break;
    }
    for (uint32_t i = 0; i < held; ++i) {
      DataRef key = keys[i];
      const DataRef* record = key.data == nullptr ? nullptr : table->Find(&key);
      copied[i] = record == nullptr ? -1
                                    : static_cast<int32_t>(record->length < sizeof(T) ? record->length : sizeof(T));
      if (record != nullptr && record->length >= sizeof(T)) {
        std::memcpy(copies + size_t{i} * sizeof(T), record->data, sizeof(T));
      }
    }
    const bool all = held == count;
    while (held-- > 0) {
      DataRef key = keys[held];
      if (key.data != nullptr) table->ReadUnlock(&key);
    }
    if (!all) return -1;
  }
  int32_t whole = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const bool here = copied[i] >= static_cast<int32_t>(sizeof(T));
    if (here) std::memcpy(&out[i], copies + size_t{i} * sizeof(T), sizeof(T));
    if (present != nullptr) present[i] = here;
    whole += here ? 1 : 0;
  }
  return whole;
}

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_BASKET_H_
