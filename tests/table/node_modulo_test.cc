// The division-free modulo that picks a key's hash node must agree with %
// for every 32-bit value; a wrong node would lose records silently.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "table/key_hash.h"

namespace {

TEST(NodeModulo, AgreesWithRemainder) {
  const uint32_t divisors[] = {1,     2,          3,          7,          10,         1000,
                               12500, 125000,     65536,      65537,      1u << 30,   0x7FFFFFFEu,
                               0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  std::mt19937 rng(7);
  for (const uint32_t d : divisors) {
    SCOPED_TRACE(d);
    const lumo::NodeModulo modulo(d);
    const uint32_t edges[] = {0,         1,          d - 1,       d,           d + 1,
                              2 * d - 1, 2 * d,      0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu,
                              0xFFFFFFFFu, 0xFFFFFFFFu - 0xFFFFFFFFu % d, 0xFFFFFFFFu / d * d - 1};
    for (const uint32_t x : edges) ASSERT_EQ(x % d, modulo.Of(x)) << x;
    for (int i = 0; i < 200000; ++i) {
      const uint32_t x = rng();
      ASSERT_EQ(x % d, modulo.Of(x)) << x;
    }
  }
}

}  // namespace
