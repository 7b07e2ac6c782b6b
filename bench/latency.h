// The latency workload: one feed thread updates records at a paced rate
// while reader threads read random records as fast as they can; the time of
// every update bracket and of a sample of read brackets, as percentiles per
// store. Each update writes its number at both ends of the record, so a
// reader that sees two numbers saw a half-updated record.
#ifndef LUMO_BENCH_LATENCY_H_
#define LUMO_BENCH_LATENCY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/report.h"

namespace bench {

struct LatencyOptions {
  std::vector<uint32_t> sizes{10000, 1000000};  // records in the table ('I' keys)
  double rate = 1e6;                            // the feed's updates per second
  uint32_t readers = 7;
  int ms = 1000;  // how long the feed runs at its rate
};

// Runs the workload for each size on the library (N/8 hash nodes) and on each
// peer that `wanted` accepts by name, spread over all records and then on
// the records of the library's fullest hash node. Exits with a message when
// an update is lost or a read sees a half-updated record.
void RunLatency(const LatencyOptions& options,
                const std::function<bool(const std::string&)>& wanted, Report& report);

}  // namespace bench

#endif  // LUMO_BENCH_LATENCY_H_
