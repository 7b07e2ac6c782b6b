// One hash node's sorted index: an array of IndexEntry in ascending key
// order, unique keys. Integer keys compare as unsigned 32-bit values; text
// keys byte-wise as unsigned bytes up to the NUL (a prefix sorts first).
#ifndef LUMO_TABLE_NODE_INDEX_H_
#define LUMO_TABLE_NODE_INDEX_H_

#include <cstdint>
#include <cstring>

#include "lumo_types.h"

namespace lumo {

struct IndexEntry {
  uintptr_t key;    // the integer key, or a pointer to the key text
  DataRef* record;  // the stored record
};

struct IntKeyOrder {
  static constexpr bool kBranchFree = true;  // see LowerBound
  static int Compare(uintptr_t a, uintptr_t b) {
    const auto x = static_cast<uint32_t>(a);
    const auto y = static_cast<uint32_t>(b);
    return (x > y) - (x < y);
  }
  static bool Less(uintptr_t a, uintptr_t b) {
    return static_cast<uint32_t>(a) < static_cast<uint32_t>(b);
  }
};

struct TextKeyOrder {
  static constexpr bool kBranchFree = false;
  // strcmp orders by unsigned bytes, which is the index order.
  static int Compare(uintptr_t a, uintptr_t b) {
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
  }
  static bool Less(uintptr_t a, uintptr_t b) { return Compare(a, b) < 0; }
};

// The position at which `key` stands or would stand among entries[0, count):
// the number of entries whose key is smaller. A key not below the last entry
// costs one comparison, a key not above the first two, so keys arriving in
// order need no binary search.
template <class Order>
int32_t LowerBound(const IndexEntry* entries, int32_t count, uintptr_t key) {
  if (count == 0) return 0;
  const int last = Order::Compare(key, entries[count - 1].key);
  if (last >= 0) return last == 0 ? count - 1 : count;
  if (Order::Compare(key, entries[0].key) <= 0) return 0;
  // entries[0] is below the key and entries[count - 1] above it.
  if constexpr (Order::kBranchFree) {
    // Integer keys sit in the entries, so a step is one compare and a
    // conditional move: a random key costs no mispredicted jumps.
    const IndexEntry* base = entries + 1;
    int32_t n = count - 1;  // the answer lies in [base, base + n - 1]
    while (n > 1) {
      const int32_t half = n / 2;
      base += Order::Less(base[half - 1].key, key) ? half : 0;
      n -= half;
    }
    return static_cast<int32_t>(base - entries);
  } else {
    // Text keys live in the records, so each step waits for a cache miss; a
    // branch lets the processor fetch the next probe's text while it waits,
    // which a conditional move would not.
    int32_t lo = 1;
    int32_t hi = count - 1;  // entries[hi] is above the key
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (Order::Less(entries[mid].key, key)) {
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
int32_t ExactSearch(const IndexEntry* entries, int32_t count, uintptr_t key) {
  const int32_t pos = LowerBound<Order>(entries, count, key);
  return pos < count && Order::Compare(entries[pos].key, key) == 0 ? pos : -1;
}

}  // namespace lumo

#endif  // LUMO_TABLE_NODE_INDEX_H_
