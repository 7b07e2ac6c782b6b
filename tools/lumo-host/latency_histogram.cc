/*
 * Sorts times into buckets that widen with each doubling, then finds percentiles by walking the
 * counts upward. Bucket and LowerBound are inverses at the bucket starts and must change together.
 */
#include "latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace lumo_host {

uint32_t LatencyHistogram::Bucket(uint64_t ns) {
  if (ns < kExact) return static_cast<uint32_t>(ns);
  const auto top = static_cast<uint32_t>(std::bit_width(ns)) - 1;  // 6 to 63
  // Keeps the top six bits: 100 has top 6, 100 >> 1 is 50, step 18, bucket 82. LowerBound(82)
  // returns 100, and 101 shares the bucket.
  const auto step = static_cast<uint32_t>(ns >> (top - 5)) - kSteps;
  return kExact + (top - 6) * kSteps + step;
}

uint64_t LatencyHistogram::LowerBound(uint32_t bucket) {
  if (bucket < kExact) return bucket;
  const uint32_t top = 6 + (bucket - kExact) / kSteps;
  return uint64_t{kSteps + (bucket - kExact) % kSteps} << (top - 5);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (size_t b = 0; b < counts_.size(); ++b) counts_[b] += other.counts_[b];
}

uint64_t LatencyHistogram::count() const {
  uint64_t total = 0;
  for (const uint64_t c : counts_) total += c;
  return total;
}

uint64_t LatencyHistogram::Percentile(double q) const {
  const uint64_t total = count();
  if (total == 0) return 0;
  // The nearest rank: the first bucket by which ceil(q * total) times are counted.
  const auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(total) + 0.999999));
  uint64_t seen = 0;
  for (uint32_t b = 0; b < counts_.size(); ++b) {
    seen += counts_[b];
    if (seen >= rank) return LowerBound(b);
  }
  // Reached only when rank exceeds the total, as with q above 1.
  return LowerBound(static_cast<uint32_t>(counts_.size() - 1));
}

}  // namespace lumo_host
