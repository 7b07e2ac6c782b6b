#include "bench/latency.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/keys.h"
#include "bench/pin.h"
#include "bench/stores.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTailOffset = kRecordSize - 8;   // the second copy of an update's number
constexpr uint32_t kReadSampleEvery = 16;           // one read in this many is timed
constexpr size_t kReadSamples = size_t{1} << 20;    // per reader; a ring, the latest kept

[[noreturn]] void Fault(const std::string& store, const std::string& what) {
  std::fprintf(stderr, "lumo_bench: latency on %s: %s\n", store.c_str(), what.c_str());
  std::exit(1);
}

uint32_t Nanos(Clock::time_point from, Clock::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(ns, 0, UINT32_MAX));
}

// Nearest-rank percentile q of sorted `ns`.
double Percentile(const std::vector<uint32_t>& ns, double q) {
  if (ns.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(ns.size())));
  return ns[std::clamp<size_t>(rank, 1, ns.size()) - 1];
}

// One run: the store, the records it holds, and the ones the feed and the
// readers use (all when `hot` is empty).
struct Case {
  std::string group;
  const KeySet& keys;
  std::vector<uint32_t> hot;
};

void Stamp(char* bytes, uint64_t number) {
  std::memcpy(bytes + kUpdateOffset, &number, sizeof number);
  std::memcpy(bytes + kTailOffset, &number, sizeof number);
}

// The number at both ends of a record; equal unless the record was torn.
struct Stamps {
  uint64_t head = 0;
  uint64_t tail = 0;
  void operator()(const char* bytes) {
    std::memcpy(&head, bytes + kUpdateOffset, sizeof head);
    std::memcpy(&tail, bytes + kTailOffset, sizeof tail);
  }
};

template <class Store>
void Measure(Store& store, const std::string& name, const Case& c, const LatencyOptions& o,
             Report& report) {
  const KeySet& keys = c.keys;
  const auto m = static_cast<uint32_t>(c.hot.empty() ? keys.size() : c.hot.size());
  const auto index = [&](uint32_t p) -> size_t { return c.hot.empty() ? p : c.hot[p]; };
  const auto total = static_cast<uint64_t>(std::max(1.0, o.rate * o.ms / 1000.0));

  // Every buffer the timed loops write is allocated here.
  std::vector<uint32_t> updates(total);
  std::vector<std::vector<uint32_t>> samples(o.readers, std::vector<uint32_t>(kReadSamples));
  std::vector<uint64_t> sampled(o.readers);  // reads timed, one in kReadSampleEvery of all
  std::vector<uint64_t> faults(o.readers);
  std::atomic<uint32_t> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};

  std::vector<std::thread> readers;
  readers.reserve(o.readers);
  for (uint32_t r = 0; r < o.readers; ++r) {
    readers.emplace_back([&, r] {
      PinThread(r + 1);  // the feed runs on the first core, on this thread
      uint32_t* ring = samples[r].data();
      uint64_t rng = 0x9E3779B97F4A7C15ull * (r + 1);  // xorshift64
      uint64_t bad = 0;
      uint64_t at = 0;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        for (uint32_t s = 0; s < kReadSampleEvery; ++s) {
          const size_t i = index(RandomBelow(NextRandom(rng), m));
          Stamps seen;
          const bool timed = s == 0;
          const auto t0 = timed ? Clock::now() : Clock::time_point{};
          const bool found = store.View(keys, i, [&seen](const char* bytes) { seen(bytes); });
          if (timed) ring[at++ % kReadSamples] = Nanos(t0, Clock::now());
          if (!found || seen.head != seen.tail) ++bad;
        }
      }
      faults[r] = bad;
      sampled[r] = at;
    });
  }

  // The feed, on this thread: update k is due k / rate after the start and
  // writes number k + 1 into record k mod m. A feed far behind stops at twice
  // its planned time, with what it made; the readers read for the planned
  // time at least.
  while (ready.load() < o.readers) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  const double period_ns = 1e9 / o.rate;
  bool lost = false;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(2 * o.ms);
  uint64_t made = 0;
  for (uint64_t p = 0; made < total; ++made) {
    const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(made * period_ns));
    auto now = Clock::now();
    while (now < due) now = Clock::now();
    if (now > deadline) break;
    const uint64_t number = made + 1;
    // The bracket starts at the clock read that ended the wait.
    lost |= !store.Modify(keys, index(static_cast<uint32_t>(p)),
                          [number](char* bytes) { Stamp(bytes, number); });
    updates[made] = Nanos(now, Clock::now());
    if (++p == m) p = 0;
  }
  const auto end = Clock::now();
  std::this_thread::sleep_until(start + std::chrono::milliseconds(o.ms));
  const double read_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true);
  for (std::thread& reader : readers) reader.join();

  // Every update counted: each record the feed touched holds its last number.
  if (lost) Fault(name, "an update found no record");
  for (uint64_t r = 0; r < o.readers; ++r) {
    if (faults[r] != 0) {
      Fault(name, std::to_string(faults[r]) + " reads found no record or a half-updated one");
    }
  }
  for (uint64_t p = 0; p < std::min<uint64_t>(m, made); ++p) {
    const uint64_t want = p + uint64_t{m} * ((made - 1 - p) / m) + 1;
    Stamps seen;
    if (!store.View(keys, index(static_cast<uint32_t>(p)), [&seen](const char* b) { seen(b); }) ||
        seen.head != want || seen.tail != want) {
      Fault(name, "a record holds update " + std::to_string(seen.head) + "/" +
                      std::to_string(seen.tail) + ", the feed's last to it was " +
                      std::to_string(want));
    }
  }

  // The feed fell behind when its last update ended well after it was due.
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double late = seconds - static_cast<double>(made - 1) / o.rate;
  // Over the planned time at least, so that a short run reports its rate.
  const double achieved = static_cast<double>(made) / std::max(seconds, o.ms / 1000.0);
  std::string mark;
  if (made < total || late > std::max(1e-3, 0.01 * o.ms / 1000.0)) {
    char text[96];
    std::snprintf(text, sizeof text, "feed behind: %.3g of %.3g updates/s", achieved, o.rate);
    mark = text;
  }

  std::vector<uint32_t> read_ns;
  uint64_t read_count = 0;
  for (uint32_t r = 0; r < o.readers; ++r) {
    const auto kept = static_cast<size_t>(std::min<uint64_t>(sampled[r], kReadSamples));
    read_ns.insert(read_ns.end(), samples[r].begin(), samples[r].begin() + kept);
    read_count += sampled[r] * kReadSampleEvery;
  }
  updates.resize(made);
  std::sort(updates.begin(), updates.end());
  std::sort(read_ns.begin(), read_ns.end());
  const auto add = [&](const std::string& workload, double value, const char* unit, bool higher) {
    report.Add({c.group, workload, name, value, unit, higher, mark});
  };
  for (const auto& [what, ns] : {std::pair{"update", &updates}, std::pair{"read", &read_ns}}) {
    add(std::string(what) + " p50", Percentile(*ns, 0.5), "ns", false);
    add(std::string(what) + " p99", Percentile(*ns, 0.99), "ns", false);
    add(std::string(what) + " p99.9", Percentile(*ns, 0.999), "ns", false);
    add(std::string(what) + " max", ns->empty() ? 0 : ns->back(), "ns", false);
  }
  add("feed rate", achieved / 1e6, "Mops/s", true);
  add("reads", static_cast<double>(read_count) / read_seconds / 1e6, "Mops/s", true);
}

// The indexes of the keys in the library's fullest hash node among n/8, as
// the extension's NodeOf of an empty table of that many nodes tells.
std::vector<uint32_t> OneNode(const KeySet& keys, uint32_t nodes) {
  std::vector<uint32_t> fill(nodes);
  std::vector<uint32_t> node_of(keys.size());
  {
    LumoExtStore empty(static_cast<int32_t>(nodes), false);
    for (size_t i = 0; i < keys.size(); ++i) {
      const DataRef key = LumoStore::KeyOf(keys, i);
      node_of[i] = empty.ext()->NodeOf(&key);
      ++fill[node_of[i]];
    }
  }
  const auto fullest = static_cast<uint32_t>(std::max_element(fill.begin(), fill.end()) - fill.begin());
  std::vector<uint32_t> hot;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    if (node_of[i] == fullest) hot.push_back(i);
  }
  return hot;
}

template <class Store>
void RunStore(const std::string& name, int32_t node_count, const std::vector<Case>& cases,
              const LatencyOptions& o, Report& report) {
  const KeySet& keys = cases.front().keys;
  auto store = std::make_unique<Store>(node_count, false);
  alignas(16) char record[kRecordSize];
  for (size_t i = 0; i < keys.size(); ++i) {
    FillRecord(keys, i, record);
    if (!store->Insert(keys, i, record)) Fault(name, "an insert failed");
  }
  for (const Case& c : cases) Measure(*store, name, c, o, report);
}

}  // namespace

void RunLatency(const LatencyOptions& o, const std::function<bool(const std::string&)>& wanted,
                Report& report) {
  char load[64];
  std::snprintf(load, sizeof load, "; feed %.0f/s; %u readers", o.rate, o.readers);
  for (const uint32_t n : o.sizes) {
    const KeySet keys = KeySet::Make(false, 0, n, false);
    const auto nodes = std::max<uint32_t>(1, n / 8);
    const std::string group = "latency I keys N=" + std::to_string(n);
    std::vector<Case> cases{{group + load, keys, {}}, {"", keys, OneNode(keys, nodes)}};
    cases[1].group = group + "; one node of " + std::to_string(cases[1].hot.size()) + " keys" + load;
    std::fprintf(stderr, "running %s\n", group.c_str());
    if (wanted("lumo N/8")) RunStore<LumoStore>("lumo N/8", static_cast<int32_t>(nodes), cases, o, report);
    if (wanted("lumo ext N/8")) {
      RunStore<LumoExtStore>("lumo ext N/8", static_cast<int32_t>(nodes), cases, o, report);
    }
    ForEachPeer<uint32_t>([&](auto tag, const char* name) {
      if (wanted(name)) RunStore<typename decltype(tag)::type>(name, 0, cases, o, report);
    });
  }
}

}  // namespace bench
