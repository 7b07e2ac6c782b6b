// One hash node's sorted index: an array of IndexEntry in ascending key
// order, unique keys. Integer keys compare as unsigned 32-bit values; text
// keys byte-wise as unsigned bytes up to the NUL (a prefix sorts first).
#ifndef LUMO_TABLE_NODE_INDEX_H_
#define LUMO_TABLE_NODE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumo_types.h"
#include "t_os/compiler.h"
#include "table/record_block.h"
#include "table/text_word.h"

namespace lumo {

struct IndexEntry {
  uint64_t key;     // the integer key, or TextWord of the text key
  DataRef* record;  // the stored record
};

// The prefix part of a text key's entry word (text_word.h): its first
// kTextPrefixBytes up to the NUL, zeros after it. A text shorter than that is
// whole in its word.
inline uint64_t TextPrefix(const char* text) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < kTextPrefixBytes && text[i] != '\0'; ++i) {
    prefix |= uint64_t{static_cast<unsigned char>(text[i])} << PrefixByteShift(i);
  }
  return prefix;
}
// A key with this many bytes readable takes its prefix in one load.
constexpr uint32_t kPrefixLoadBytes = sizeof(uint64_t);
// The same for a text of which at least `readable` bytes may be read, as a
// key's hashed bytes may: from kPrefixLoadBytes on, one load and a mask of
// the bytes from the first NUL on (the lowest zero byte is found exactly).
inline uint64_t TextPrefix(const char* text, uint32_t readable) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (static_cast<int32_t>(readable) >= static_cast<int32_t>(kPrefixLoadBytes)) {
    uint64_t word;
    std::memcpy(&word, text, sizeof word);
    const uint64_t zeros = (word - 0x0101010101010101u) & ~word & 0x8080808080808080u;
    const uint64_t before_nul = ((zeros & (0 - zeros)) >> 7) - 1;  // all ones without a NUL
    // The first kTextPrefixBytes in memory, which the swap takes to the top.
    constexpr uint64_t kFirstBytes = (uint64_t{1} << (8 * kTextPrefixBytes)) - 1;
    return TAVEX2::ByteSwap64(word & before_nul & kFirstBytes);
  }
#else
  (void)readable;
#endif
  return TextPrefix(text);
}

// A text entry's key from byte kTextPrefixBytes on: the table's copy, beside
// the record.
inline const char* EntryKeyTail(const IndexEntry& e) {
  return KeyTail(e.record, WordDistance(e.key));
}

// A text key as the search compares it.
struct TextProbe {
  uint64_t prefix;  // TextPrefix of the text
  const char* text;
};

inline TextProbe MakeTextProbe(const char* text) { return TextProbe{TextPrefix(text), text}; }
// The probe of a text key, whose `length` hashed bytes may all be read.
inline TextProbe MakeTextProbe(const DataRef& key) {
  return TextProbe{TextPrefix(key.data, key.length), key.data};
}

struct IntKeyOrder {
  using Probe = uint32_t;
  static constexpr bool kBranchFree = true;  // see LowerBound
  // The entry's key against the probe: below 0, 0 or above 0.
  static int Compare(const IndexEntry& e, Probe key) {
    const auto x = static_cast<uint32_t>(e.key);
    return (x > key) - (x < key);
  }
  static bool Less(const IndexEntry& e, Probe key) { return static_cast<uint32_t>(e.key) < key; }
  // What the entry keeps.
  static uint64_t Word(Probe key, size_t /*tail_distance*/) { return key; }
};

// strcmp of two key tails, inline: a tail is a few bytes, fewer than a
// library call takes to set up.
inline int CompareTails(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a);
    const auto y = static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

struct TextKeyOrder {
  using Probe = TextProbe;
  static constexpr bool kBranchFree = false;
  // The prefixes decide unless they are equal; then the texts are equal when
  // they end inside the prefix, and otherwise the rest decides, read from the
  // table's copy and compared as strcmp does (unsigned bytes, the index order).
  static int Compare(const IndexEntry& e, const TextProbe& key) {
    const uint64_t prefix = WordPrefix(e.key);
    if (prefix != key.prefix) return prefix < key.prefix ? -1 : 1;
    if (EndsInPrefix(prefix)) return 0;
    return CompareTails(EntryKeyTail(e), key.text + kTextPrefixBytes);
  }
  static bool Less(const IndexEntry& e, const TextProbe& key) { return Compare(e, key) < 0; }
  static uint64_t Word(const TextProbe& key, size_t tail_distance) {
    return TextWord(key.prefix, tail_distance);
  }
};

// Whether the text key `key` (its `length` hashed bytes readable) is the key
// of text entry `e`. A short key is compared a byte at a time against the
// prefix, without building its word.
inline bool TextKeyEquals(const IndexEntry& e, const DataRef& key) {
  if (static_cast<int32_t>(key.length) >= static_cast<int32_t>(kPrefixLoadBytes)) {
    return TextKeyOrder::Compare(e, MakeTextProbe(key)) == 0;
  }
  for (size_t i = 0; i < kTextPrefixBytes; ++i) {
    const auto c = static_cast<unsigned char>(key.data[i]);
    if (c != PrefixByte(e.key, i)) return false;
    if (c == 0) return true;
  }
  return CompareTails(EntryKeyTail(e), key.data + kTextPrefixBytes) == 0;
}

// The position at which `key` stands or would stand among entries[0, count):
// the number of entries whose key is smaller. A key not below the last entry
// costs one comparison, a key not above the first two, so keys arriving in
// order need no binary search.
template <class Order>
int32_t LowerBound(const IndexEntry* entries, int32_t count, const typename Order::Probe& key) {
  if (count == 0) return 0;
  const int last = Order::Compare(entries[count - 1], key);
  if (last <= 0) return last == 0 ? count - 1 : count;
  if (Order::Compare(entries[0], key) >= 0) return 0;
  // entries[0] is below the key and entries[count - 1] above it.
  if constexpr (Order::kBranchFree) {
    // Integer keys sit in the entries, so a step is one compare and a
    // conditional move: a random key costs no mispredicted jumps.
    const IndexEntry* base = entries + 1;
    int32_t n = count - 1;  // the answer lies in [base, base + n - 1]
    while (n > 1) {
      const int32_t half = n / 2;
      base += Order::Less(base[half - 1], key) ? half : 0;
      n -= half;
    }
    return static_cast<int32_t>(base - entries);
  } else {
    // A tie of text prefixes reads the key copy beside the record, so each
    // step may wait for a miss; a branch lets the processor go on meanwhile.
    int32_t lo = 1;
    int32_t hi = count - 1;  // entries[hi] is above the key
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (Order::Less(entries[mid], key)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
}

// The index of the entry whose key equals `key`, or -1.
template <class Order>
LUMO_INLINE_HOT int32_t ExactSearch(const IndexEntry* entries, int32_t count, const typename Order::Probe& key) {
  if constexpr (Order::kBranchFree) {
    const int32_t pos = LowerBound<Order>(entries, count, key);
    return pos < count && Order::Compare(entries[pos], key) == 0 ? pos : -1;
  } else {
    // A text compare that ties reads the key copy, so the search stops
    // at the first equal entry instead of comparing it twice. The same ends
    // first as LowerBound: keys arriving in order need no binary search.
    if (count == 0) return -1;
    const int last = Order::Compare(entries[count - 1], key);
    if (last <= 0) return last == 0 ? count - 1 : -1;
    const int first = Order::Compare(entries[0], key);
    if (first >= 0) return first == 0 ? 0 : -1;
    int32_t lo = 1;
    int32_t hi = count - 2;  // the key lies in entries[lo, hi] if anywhere
    while (lo <= hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      const int c = Order::Compare(entries[mid], key);
      if (c == 0) return mid;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return -1;
  }
}

}  // namespace lumo

#endif  // LUMO_TABLE_NODE_INDEX_H_
