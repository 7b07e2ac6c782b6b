// Batched lookups: FindMany and ReadMany over an array of key DataRefs.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_BATCH_H_
#define LUMO_INCLUDE_LUMO_CLIENT_BATCH_H_

#include <cstdint>
#include <exception>
#include <type_traits>

#include "ilumo_table_ext.h"
#include "lumo/client/access.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

// Batched lookups. FindMany writes Find's answer for each of keys[0, count)
// into records[i] and answers how many were found; ReadMany calls fn(index,
// record) for each key in order, a present record under its node's read side
// (held only for that call), an absent one (or one whose read side cannot be
// taken) as null with nothing held, and answers how many were read. Both take
// the extension's FindMany/ReadMany, which overlap the keys' memory misses,
// where the table offers it, and one call per key otherwise, with the same
// answers. fn may call Find, GetAt, GetCount, Insert and take read sides, but
// must not ask for the write side of a node it reads. An exception from fn
// skips the remaining calls and passes out once the batch has let its locks go.
inline uint32_t FindMany(const TableRef& table, const DataRef* keys, uint32_t count,
                         DataRef** records) {
  if (!table || keys == nullptr || records == nullptr) return 0;
  if (ILUMOTableExt* ext = table.extension()) return ext->FindMany(keys, count, records);
  uint32_t found = 0;
  for (uint32_t i = 0; i < count; ++i) {
    records[i] = table->Find(const_cast<DataRef*>(&keys[i]));  // Find does not write the key
    found += records[i] != nullptr ? 1 : 0;
  }
  return found;
}

namespace detail {
template <class Fn>
struct ReadManyCall {
  Fn* fn;
  std::exception_ptr error;

  static void Call(void* context, uint32_t index, const DataRef* record) {
    auto* call = static_cast<ReadManyCall*>(context);
    if (call->error) return;
    try {
      (*call->fn)(index, record);
    } catch (...) {
      call->error = std::current_exception();
    }
  }
};
}  // namespace detail

template <class Fn>
uint32_t ReadMany(const TableRef& table, const DataRef* keys, uint32_t count, Fn&& fn) {
  if (!table || keys == nullptr) return 0;
  detail::ReadManyCall<std::remove_reference_t<Fn>> call{&fn, nullptr};
  uint32_t found = 0;
  if (ILUMOTableExt* ext = table.extension()) {
    found = ext->ReadMany(keys, count, &decltype(call)::Call, &call);
  } else {
    for (uint32_t i = 0; i < count && !call.error; ++i) {
      // The table's calls hold the read side for an absent key too: let it go first.
      ReadAccess<detail::AnyKindKey> access(table, detail::AnyKindKey(keys[i]));
      if (!access) access.release();
      decltype(call)::Call(&call, i, access.record());
      if (access) ++found;
    }
  }
  if (call.error) std::rethrow_exception(call.error);
  return found;
}

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_BATCH_H_
