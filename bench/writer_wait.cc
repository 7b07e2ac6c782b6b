// lumo_writer_wait: how long a writer waits for a hash node that readers
// never leave free. Three readers of one node each hold its read side for
// HOLD and take it again at once, staggered by HOLD/3 so that the node is
// never without a reader; a writer then asks for the node (FindForUpdate on
// another key of it) and its wait is timed. Each hold is run 5 times, each
// time on a fresh table, and the median and worst wait printed, first with
// readers that read that node alone, then with readers that each also keep a
// node of their own held for the whole run (as readers of baskets do):
//
//   lumo_writer_wait [HOLD_MS ...]     (default 0.2 2 20)
//   hold    2.0 ms: median     1.488 ms, worst     1.569 ms
//
// How to read it: a writer that holds back the readers coming after it waits
// only for those inside when it asked, so every wait is at most about one
// HOLD (a little more for the thread wake-ups at the smallest hold). A wait
// of several HOLDs means readers that came later got in ahead of it; one of
// about 5000 ms means it starved until the readers gave up (they stop after
// 5 s, writer in or not). Timings, so run it on an idle machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/service.h"
#include "ilumo_table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaders = 3;
constexpr int kRuns = 5;
constexpr auto kGiveUp = std::chrono::seconds(5);  // the readers stop then, writer in or not

double WriterWaitMs(double hold_ms, bool keep_own) {
  // Ten nodes: keys 1 and 11 share node 1; reader r's own node is 2 + r.
  ILUMOTable& table = *bench::Service()->CreateTable("wait", 10, 'I', 0);
  uint32_t keys[] = {1, 11, 2, 3, 4};
  for (uint32_t& k : keys) {
    DataRef key{reinterpret_cast<char*>(&k), 4};
    char bytes[16] = {};
    DataRef value{bytes, sizeof bytes};
    table.Insert(&key, &value);
  }
  const auto hold = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(hold_ms));
  std::atomic<bool> writer_in{false};
  std::atomic<int> reading{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      DataRef own{reinterpret_cast<char*>(&keys[2 + r]), 4};
      if (keep_own) table.ReadLock(&own);
      std::this_thread::sleep_for(hold * r / kReaders);
      DataRef key{reinterpret_cast<char*>(&keys[0]), 4};
      for (bool first = true; !writer_in.load() && Clock::now() - start < kGiveUp; first = false) {
        table.ReadLock(&key);
        if (first) reading.fetch_add(1);
        std::this_thread::sleep_for(hold);
        table.ReadUnlock(&key);
      }
      if (keep_own) table.ReadUnlock(&own);
    });
  }
  while (reading.load() < kReaders) std::this_thread::yield();
  std::this_thread::sleep_for(hold * 2);
  DataRef key{reinterpret_cast<char*>(&keys[1]), 4};
  const Clock::time_point asked = Clock::now();
  table.FindForUpdate(&key);
  const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  writer_in = true;
  table.EndUpdate(&key);
  for (auto& t : readers) t.join();
  table.Free();
  return waited;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> holds;
  for (int i = 1; i < argc; ++i) holds.push_back(std::atof(argv[i]));
  if (holds.empty()) holds = {0.2, 2, 20};
  std::printf("%d readers of one node, each holding HOLD and taking it again at once; writer's wait, %d runs\n",
              kReaders, kRuns);
  for (const bool keep_own : {false, true}) {
    std::printf("%s\n", keep_own ? "each reader also keeps a node of its own held" : "readers of that node alone");
    for (const double hold : holds) {
      std::vector<double> waits;
      for (int run = 0; run < kRuns; ++run) waits.push_back(WriterWaitMs(hold, keep_own));
      std::sort(waits.begin(), waits.end());
      std::printf("hold %6.1f ms: median %9.3f ms, worst %9.3f ms\n", hold, waits[kRuns / 2],
                  waits.back());
    }
  }
  bench::Service()->Release();
  return 0;
}
