// What this machine charges for the cache lines a keyed store's update and
// read must touch, with no store around them: a table's figures can be set
// against these floors. Each workload runs over lock lines and record lines
// laid out as the library's are at N = 10^4 with N/8 nodes (1250 lock lines,
// 10^4 records of 160 bytes), on random lines, threads pinned.
//
//   updaters     U threads: take a lock word by compare-exchange, move its
//                change count and the record's own, add to 8 bytes of the
//                record, move both counts back, release (the write
//                bracket's lines, no search)
//   seq-readers  one such updater beside R readers that read the record's
//                count, 8 bytes of the record and its count again, writing
//                nothing and reading no lock line (as a copy that takes no
//                lock)
//   spin-readers the updater beside R readers that take the lock word
//                exclusively around their read (as a store whose readers
//                lock)
//
// usage: line_floor [--threads=1,2,4,8] [--readers=R] [--ms=M]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/keys.h"
#include "bench/pin.h"
#include "bench/report.h"

namespace {

constexpr uint32_t kLockLines = 1250;
constexpr uint32_t kRecordLines = 10000 * 160 / 64;
constexpr uint32_t kLinesPerLock = kRecordLines / kLockLines;

// A lock line: the lock word and the node's change count. A record line:
// the record's change count and its 8 bytes.
struct alignas(64) Line {
  std::atomic<uint64_t> word{0};
  std::atomic<uint64_t> count{0};
};

enum class Readers { kNone, kSequence, kSpin };

struct Lines {
  std::vector<Line> locks = std::vector<Line>(kLockLines);
  std::vector<Line> records = std::vector<Line>(kRecordLines);
};

void TakeLock(Line& lock) {
  uint64_t free = 0;
  while (!lock.word.compare_exchange_weak(free, 1, std::memory_order_acquire)) free = 0;
}

void Update(Line& lock, Line& record) {
  TakeLock(lock);
  lock.count.store(lock.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  record.word.store(record.word.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  record.count.store(record.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  record.word.store(record.word.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  lock.count.store(lock.count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  lock.word.store(0, std::memory_order_release);
}

uint64_t Read(Line& lock, Line& record, Readers how) {
  if (how == Readers::kSpin) {
    TakeLock(lock);
    const uint64_t v = record.count.load(std::memory_order_relaxed);
    lock.word.store(0, std::memory_order_release);
    return v;
  }
  const uint64_t before = record.word.load(std::memory_order_acquire);
  const uint64_t v = record.count.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return v + (record.word.load(std::memory_order_relaxed) == before);
}

struct Rates {
  double updates;  // M/s, all updaters
  double reads;    // M/s, all readers
};

// `updaters` update and `readers` read for `ms`; thread t is pinned to core t.
Rates Run(uint32_t updaters, uint32_t readers, Readers how, int ms) {
  Lines lines;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  struct alignas(64) Count {
    uint64_t ops = 0;
  };
  std::vector<Count> counts(updaters + readers);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < updaters + readers; ++t) {
    threads.emplace_back([&, t] {
      bench::PinThread(t);
      const bool updater = t < updaters;
      uint64_t x = 88172645463325252ull + 7777 * t;
      uint64_t ops = 0;
      uint64_t sink = 0;
      while (!go.load(std::memory_order_acquire)) {
      }
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i, ++ops) {
          const uint64_t r = bench::NextRandom(x);
          // A record line belongs to one lock, as a record to one node.
          const uint64_t node = r % kLockLines;
          Line& lock = lines.locks[node];
          Line& record = lines.records[node * kLinesPerLock + (r >> 24) % kLinesPerLock];
          if (updater) {
            Update(lock, record);
          } else {
            sink += Read(lock, record, how);
          }
        }
      }
      counts[t].ops = ops + (sink & 1);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  Rates rates{0, 0};
  uint64_t updates = 0;
  for (uint32_t t = 0; t < updaters + readers; ++t) {
    (t < updaters ? rates.updates : rates.reads) += static_cast<double>(counts[t].ops) / us;
    if (t < updaters) updates += counts[t].ops;
  }
  // The lock excludes: every update's addition is in its record.
  uint64_t added = 0;
  for (const Line& record : lines.records) added += record.count.load(std::memory_order_relaxed);
  if (added != updates) {
    std::fprintf(stderr, "line_floor: %llu updates, %llu in the records\n",
                 static_cast<unsigned long long>(updates), static_cast<unsigned long long>(added));
    std::exit(1);
  }
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> thread_counts{1, 2, 4, 8};
  uint32_t readers = 7;
  int ms = 500;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) {
      thread_counts = bench::ParseList(argv[i] + 10, "line_floor");
    } else if (arg.rfind("--readers=", 0) == 0) {
      readers = static_cast<uint32_t>(std::atoi(argv[i] + 10));
    } else if (arg.rfind("--ms=", 0) == 0) {
      ms = std::atoi(argv[i] + 5);
    } else {
      std::fprintf(stderr, "usage: line_floor [--threads=1,2,4,8] [--readers=R] [--ms=M]\n");
      return 2;
    }
  }
  std::printf("# %s; %d ms a figure\n", bench::PinningNote().c_str(), ms);
  for (uint32_t n : thread_counts) {
    std::printf("updaters x%-2u               updates %8.2f M/s\n", n,
                Run(n, 0, Readers::kNone, ms).updates);
  }
  for (Readers how : {Readers::kSequence, Readers::kSpin}) {
    const Rates r = Run(1, readers, how, ms);
    std::printf("1 updater + %u %s  updates %8.2f M/s  reads %8.2f M/s\n", readers,
                how == Readers::kSequence ? "seq-readers " : "spin-readers", r.updates, r.reads);
  }
  return 0;
}
