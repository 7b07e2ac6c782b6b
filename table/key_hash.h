// Hashing of keys to hash nodes. The node depends only on the key, the key
// type and the table's fixed node count, so it is computed before any lock.
#ifndef LUMO_TABLE_KEY_HASH_H_
#define LUMO_TABLE_KEY_HASH_H_

#include <cstdint>
#include <cstring>

#include "lumo_types.h"

namespace lumo {

// h = h * 31 + byte over the first `length` bytes, each unsigned, wrapping.
// `length` counts as a signed number: from 2^31 on it hashes no bytes.
inline uint32_t TextHash(const char* text, uint32_t length) {
  const int32_t n = static_cast<int32_t>(length);
  uint32_t h = 0;
  for (int32_t i = 0; i < n; ++i) h = h * 31u + static_cast<unsigned char>(text[i]);
  return h;
}

// The integer key that `key` points at (any alignment).
inline uint32_t IntKey(const DataRef& key) {
  uint32_t value;
  std::memcpy(&value, key.data, sizeof value);
  return value;
}

// The hash node of `key` among `node_count` nodes.
inline uint32_t NodeOfKey(const DataRef& key, bool int_keys, uint32_t node_count) {
  const uint32_t h = int_keys ? IntKey(key) : TextHash(key.data, key.length);
  return h % node_count;
}

}  // namespace lumo

#endif  // LUMO_TABLE_KEY_HASH_H_
