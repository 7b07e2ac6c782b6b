// The histogram lumo-host keeps of bracket times, for their percentiles.
#ifndef LUMO_TOOLS_LUMO_HOST_LATENCY_HISTOGRAM_H_
#define LUMO_TOOLS_LUMO_HOST_LATENCY_HISTOGRAM_H_

#include <array>
#include <cstdint>

namespace lumo_host {

// Counts of bracket times in buckets of at most 1/32 of their value, so
// that recording one takes no allocation and no lock.
class LatencyHistogram {
 public:
  void Add(uint64_t ns) { ++counts_[Bucket(ns)]; }
  void Merge(const LatencyHistogram& other);
  uint64_t count() const;
  // The lower bound of the bucket holding the q-quantile, in ns; 0 when empty.
  uint64_t Percentile(double q) const;

 private:
  static constexpr uint32_t kExact = 64;  // below this, one bucket per ns
  static constexpr uint32_t kSteps = 32;  // buckets per doubling above it
  static uint32_t Bucket(uint64_t ns);
  static uint64_t LowerBound(uint32_t bucket);
  std::array<uint64_t, kExact + (64 - 6) * kSteps> counts_{};
};

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_LATENCY_HISTOGRAM_H_
