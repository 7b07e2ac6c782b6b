// The workloads of the changes and waits (the extension's second set):
// the poll of a quiet table, a poll with the copies of what changed against
// copying and comparing every record, the copies by record against CopyOut
// by key, the time from a watched bracket's close to its waiter's return
// beside a paced feed, and the feed's rate with waiters against none.
#ifndef LUMO_BENCH_CHANGES_H_
#define LUMO_BENCH_CHANGES_H_

#include <cstdint>
#include <vector>

#include "bench/report.h"

namespace bench {

struct ChangesOptions {
  std::vector<uint32_t> sizes{10000, 1000000};  // records of the copies and the feed ('I' keys)
  uint32_t quiet_nodes = 40000;                 // nodes of the quiet table's poll (8 records each)
  double changed = 0.01;                        // the share of records changed between polls
  double feed_rate = 1e6;                       // the paced feed beside the waiter, updates/s
  uint32_t waiters = 8;                         // beside the unpaced feed
  uint32_t watched = 64;                        // keys of each waiter
  int ms = 1000;                                // how long the wake and feed runs last
  int reps = 5;
  int warmup = 1;
  int min_ms = 200;
};

void RunChanges(const ChangesOptions& options, Report& report);

}  // namespace bench

#endif  // LUMO_BENCH_CHANGES_H_
