// Keys and records of the benchmark: market-data-like 128-byte records whose
// symbol text (with its NUL) starts at offset 0, keyed by an unsigned 32-bit
// integer ('I') or by that symbol text ('S').
#ifndef LUMO_BENCH_KEYS_H_
#define LUMO_BENCH_KEYS_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace bench {

inline constexpr uint32_t kRecordSize = 128;
inline constexpr uint32_t kUpdateOffset = 32;  // the 8 bytes an update changes
inline constexpr uint32_t kSymbolSize = 16;

// A bijection of 32-bit values that scatters consecutive inputs.
inline uint32_t Scatter(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

// One step of xorshift64 (state never 0): the cheap random stream from which
// the benchmark's threads pick keys and lines.
inline uint64_t NextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// An index below `n` from a random word, by multiply and shift (no division).
inline uint32_t RandomBelow(uint64_t word, uint64_t n) {
  return static_cast<uint32_t>(((word >> 32) * n) >> 32);
}

// `count` distinct keys: key i is `first + i` (ascending) or Scatter of it.
struct KeySet {
  bool text = false;
  std::vector<uint32_t> ints;                           // the integer keys
  std::vector<std::array<char, kSymbolSize>> symbols;  // symbol text of each key
  std::vector<uint32_t> lengths;                       // strlen of each symbol
  std::vector<std::string> strings;                    // 'S' keys as peers hold them

  size_t size() const { return ints.size(); }

  static KeySet Make(bool text, uint32_t first, uint32_t count, bool ascending) {
    KeySet keys;
    keys.text = text;
    keys.ints.resize(count);
    keys.symbols.resize(count);
    keys.lengths.resize(count);
    if (text) keys.strings.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t value = ascending ? first + i : Scatter(first + i);
      keys.ints[i] = value;
      char* symbol = keys.symbols[i].data();
      const int n = std::snprintf(symbol, kSymbolSize, "%010u.SH", value);
      keys.lengths[i] = static_cast<uint32_t>(n);
      if (text) keys.strings[i].assign(symbol, static_cast<size_t>(n));
    }
    return keys;
  }

  // The same keys with key j of the copy being key order[j] of this set,
  // so that probing in a random order reads the keys one after another.
  KeySet Permuted(const std::vector<uint32_t>& order) const {
    KeySet copy;
    copy.text = text;
    for (const uint32_t i : order) {
      copy.ints.push_back(ints[i]);
      copy.symbols.push_back(symbols[i]);
      copy.lengths.push_back(lengths[i]);
      if (text) copy.strings.push_back(strings[i]);
    }
    return copy;
  }
};

// A random permutation of 0..count-1.
inline std::vector<uint32_t> Shuffled(uint32_t count, uint32_t seed) {
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  std::mt19937 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// Writes record `i` of `keys` into `out`: the symbol, then numbers.
inline void FillRecord(const KeySet& keys, size_t i, char* out) {
  std::memcpy(out, keys.symbols[i].data(), kSymbolSize);
  const double price = 10.0 + static_cast<double>(keys.ints[i] % 1000) / 100.0;
  const uint64_t volume = keys.ints[i];
  std::memcpy(out + 16, &price, sizeof price);
  std::memcpy(out + 24, &volume, sizeof volume);
  std::memset(out + kUpdateOffset, 0, kRecordSize - kUpdateOffset);
}

}  // namespace bench

#endif  // LUMO_BENCH_KEYS_H_
