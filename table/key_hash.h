// Hashing of keys to hash nodes. The node depends only on the key, the key
// type and the table's fixed node count, so it is computed before any lock.
#ifndef LUMO_TABLE_KEY_HASH_H_
#define LUMO_TABLE_KEY_HASH_H_

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lumo_types.h"

namespace lumo {

// h = h * 31 + byte over the first `length` bytes, each unsigned, wrapping.
// `length` counts as a signed number: from 2^31 on it hashes no bytes.
inline uint32_t TextHash(const char* text, uint32_t length) {
  const int32_t n = static_cast<int32_t>(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  constexpr uint32_t k31p4 = 923521u;  // 31^4
  uint32_t h = 0;
  int32_t i = 0;
#if defined(__SSE2__)
  // Eight bytes a step, h * 31^8 + g0 * 31^4 + g1 for the two four-byte
  // groups g = b0 * 31^3 + b1 * 31^2 + b2 * 31 + b3: the bytes widened to
  // 16 bits and multiplied pairwise by those weights in one instruction.
  const __m128i weights = _mm_setr_epi16(29791, 961, 31, 1, 29791, 961, 31, 1);
  for (; n - i >= 8; i += 8) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
    v = _mm_madd_epi16(_mm_unpacklo_epi8(v, _mm_setzero_si128()), weights);
    v = _mm_add_epi32(v, _mm_srli_epi64(v, 32));  // g0 in lane 0, g1 in lane 2
    const auto g0 = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    const auto g1 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    h = h * (k31p4 * k31p4) + g0 * k31p4 + g1;
  }
  if (n - i >= 4) {
    uint32_t group;
    std::memcpy(&group, bytes + i, sizeof group);
    __m128i v = _mm_cvtsi32_si128(static_cast<int>(group));
    v = _mm_madd_epi16(_mm_unpacklo_epi8(v, _mm_setzero_si128()), weights);
    v = _mm_add_epi32(v, _mm_srli_epi64(v, 32));
    h = h * k31p4 + static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    i += 4;
  }
#else
  // Four bytes a step, h * 31^4 + b0 * 31^3 + b1 * 31^2 + b2 * 31 + b3: the
  // same value modulo 2^32, with one dependent multiply per four bytes.
  for (; n - i >= 4; i += 4) {
    h = h * k31p4 + bytes[i] * 29791u + bytes[i + 1] * 961u + bytes[i + 2] * 31u + bytes[i + 3];
  }
#endif
  // At most three bytes remain (none for a negative length).
  switch (n - i) {
    case 3:
      h = h * 31u + bytes[i++];
      [[fallthrough]];
    case 2:
      h = h * 31u + bytes[i++];
      [[fallthrough]];
    case 1:
      h = h * 31u + bytes[i];
      break;
    default:
      break;
  }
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
