#include "latency_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace lumo_host {
namespace {

TEST(LatencyHistogram, EmptyAnswersZero) {
  const LatencyHistogram times;
  EXPECT_EQ(times.count(), 0u);
  EXPECT_EQ(times.Percentile(0.5), 0u);
  EXPECT_EQ(times.Percentile(0.99), 0u);
}

// One time alone: its percentile is the lower bound of its bucket, exact
// below 64 ns and within 1/32 of it above, at both ends of the range.
TEST(LatencyHistogram, OneTimeWithinOneThirtySecond) {
  struct Case {
    uint64_t ns;
    uint64_t want;
  };
  const Case cases[] = {{0, 0},         {1, 1},         {63, 63},          {64, 64},
                        {65, 64},       {100, 100},     {101, 100},        {127, 126},
                        {128, 128},     {131, 128},     {132, 132},        {1000, 992},
                        {4095, 4032},   {4096, 4096},   {uint64_t{1} << 40, uint64_t{1} << 40},
                        {UINT64_MAX, UINT64_MAX - (UINT64_MAX >> 6)}};
  for (const Case& c : cases) {
    LatencyHistogram times;
    times.Add(c.ns);
    EXPECT_EQ(times.count(), 1u) << c.ns;
    EXPECT_EQ(times.Percentile(0.5), c.want) << c.ns;
    EXPECT_LE(c.ns - times.Percentile(0.5), c.ns / 32) << c.ns;
  }
}

// The nearest rank: the q-quantile of 1..60 ns is ceil(60 q), at least the
// first; a merge counts both sides.
TEST(LatencyHistogram, NearestRankAndMerge) {
  LatencyHistogram low;
  LatencyHistogram high;
  for (uint64_t ns = 1; ns <= 30; ++ns) low.Add(ns);
  for (uint64_t ns = 31; ns <= 60; ++ns) high.Add(ns);
  EXPECT_EQ(low.Percentile(1.0), 30u);
  low.Merge(high);
  EXPECT_EQ(low.count(), 60u);
  EXPECT_EQ(low.Percentile(0.0), 1u);
  EXPECT_EQ(low.Percentile(0.5), 30u);
  EXPECT_EQ(low.Percentile(0.51), 31u);
  EXPECT_EQ(low.Percentile(0.99), 60u);
  EXPECT_EQ(low.Percentile(1.0), 60u);
  EXPECT_EQ(high.count(), 30u);
}

}  // namespace
}  // namespace lumo_host
