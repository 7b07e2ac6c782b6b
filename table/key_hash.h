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
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  uint32_t h = 0;
  int32_t i = 0;
  // Four bytes a step, h * 31^4 + b0 * 31^3 + b1 * 31^2 + b2 * 31 + b3: the
  // same value modulo 2^32, with one dependent multiply per four bytes.
  for (; n - i >= 4; i += 4) {
    h = h * 923521u + bytes[i] * 29791u + bytes[i + 1] * 961u + bytes[i + 2] * 31u + bytes[i + 3];
  }
  for (; i < n; ++i) h = h * 31u + bytes[i];
  return h;
}

// The integer key that `key` points at (any alignment).
inline uint32_t IntKey(const DataRef& key) {
  uint32_t value;
  std::memcpy(&value, key.data, sizeof value);
  return value;
}

// x % d for a fixed d >= 1 without a division: one multiply for the
// fraction x/d in 0.64 fixed point, one for its remainder. Exact for every
// 32-bit x and d (the fraction's error stays below 2^-32 of a unit).
class NodeModulo {
 public:
  explicit NodeModulo(uint32_t d) : d_(d), m_(~uint64_t{0} / d + 1) {}
  uint32_t Of(uint32_t x) const {
#if defined(__SIZEOF_INT128__)
    const uint64_t fraction = m_ * x;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(fraction) * d_) >> 64);
#else
    return x % d_;
#endif
  }

 private:
  uint32_t d_;
  uint64_t m_;  // ceil(2^64 / d), 0 for d = 1
};

inline uint32_t KeyHashValue(const DataRef& key, bool int_keys) {
  return int_keys ? IntKey(key) : TextHash(key.data, key.length);
}

// The hash node of `key` among the nodes that `nodes` divides by.
inline uint32_t NodeOfKey(const DataRef& key, bool int_keys, const NodeModulo& nodes) {
  return nodes.Of(KeyHashValue(key, int_keys));
}

}  // namespace lumo

#endif  // LUMO_TABLE_KEY_HASH_H_
