// The benchmark program: runs market-data workloads on the library and on
// the maps a user would otherwise pick, all in one process, and prints one
// table per workload (or CSV) with the library's advantage over each.
//
//   lumo_bench [--smoke] [--reps=R] [--sizes=N,...] [--scale=N,...] [--big]
//              [--threads=T,...] [--ops=K] [--readers=R] [--mixed-ms=M]
//              [--keys=I|S|IS] [--stores=NAME,...] [--no-core] [--no-scaling]
//              [--orders=random,ascending] [--no-latency] [--latency-sizes=N,...]
//              [--no-changes] [--changes-sizes=N,...]
//              [--feed-rate=U] [--latency-readers=R] [--latency-ms=M]
//              [--min-ms=M] [--warmup=W] [--no-pin] [--no-interleave]
//              [--csv | --csv=FILE] [--help]
//
// The latency workload (bench/latency.h) paces one feed thread at --feed-rate
// updates/s against --latency-readers readers reading at full speed, and
// reports percentiles of the update brackets and of sampled read brackets;
// its figures are marked when the feed could not keep its rate. Every thread
// is pinned to a core of its own (bench/pin.h), and each timed repetition of
// a find, update or read loop runs for at least --min-ms, after --warmup
// repetitions that are not counted; a core group takes one repetition of
// every workload on every store in turn. --help lists every option and
// workload.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/changes.h"
#include "bench/keys.h"
#include "bench/latency.h"
#include "bench/pin.h"
#include "bench/report.h"
#include "bench/stores.h"
#include "lumo/client/records.h"

namespace bench {

namespace {

struct Options {
  std::vector<uint32_t> sizes{10000, 1000000};
  std::vector<uint32_t> scale{10000, 100000, 1000000};
  std::vector<uint32_t> threads{1, 2, 4, 8};
  int reps = 5;
  uint32_t ops = 1000000;  // operations per find, update and read measurement
  uint32_t readers = 7;  // beside the one updater: eight threads in all
  int mixed_ms = 200;
  int min_ms = 200;  // least length of one timed repetition of a loop
  int warmup = 1;    // repetitions run before the counted ones, not counted
  bool pin = true;
  bool interleave = true;  // the stores of a group take their repetitions in turn
  std::string keys = "IS";
  std::vector<std::string> stores;  // prefixes of the stores to run; empty: all
  bool core = true;
  bool scaling = true;
  std::string orders = "random,ascending";  // which insert-cost series run
  bool latency = true;
  LatencyOptions latency_options;
  bool changes = true;
  ChangesOptions changes_options;
  bool csv = false;
  std::string csv_path;
};

Options g_options;

[[noreturn]] void Fail(const char* what, const std::string& store) {
  std::fprintf(stderr, "lumo_bench: %s failed on %s\n", what, store.c_str());
  std::exit(1);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Bytes the process heap has handed out and not taken back.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

bool Wanted(const std::string& store) {
  if (g_options.stores.empty()) return true;
  return std::any_of(g_options.stores.begin(), g_options.stores.end(),
                     [&](const std::string& p) { return store.rfind(p, 0) == 0; });
}

// Runs body(t) on `threads` threads started together; answers the seconds
// from the start until the last one finished.
template <class Body>
double RunThreads(uint32_t threads, Body body) {
  std::atomic<uint32_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (uint32_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      PinThread(t);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(t);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& thread : pool) thread.join();
  return Seconds(start);
}

// Runs chunk(), `ops` operations a time, until at least --min-ms have passed
// since `start`; answers the operations done.
template <class Chunk>
uint64_t RunFor(std::chrono::steady_clock::time_point start, uint64_t ops, Chunk chunk) {
  const auto until = start + std::chrono::milliseconds(g_options.min_ms);
  uint64_t done = 0;
  do {
    chunk();
    done += ops;
  } while (std::chrono::steady_clock::now() < until);
  return done;
}

// Mops/s of chunk() run as RunFor does, timed from its first operation.
template <class Chunk>
double RateOf(uint64_t ops, Chunk chunk) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t done = RunFor(start, ops, chunk);
  return static_cast<double>(done) / Seconds(start) / 1e6;
}

template <class Store>
double TimeInsert(Store& store, const KeySet& keys, const std::string& name) {
  alignas(16) char record[kRecordSize];
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < keys.size(); ++i) {
    FillRecord(keys, i, record);
    if (!store.Insert(keys, i, record)) Fail("insert", name);
  }
  return Seconds(start);
}

// What one group of core workloads runs on.
struct Core {
  std::string group;
  const KeySet* keys;    // inserted in this order
  const KeySet* probes;  // the same keys in a random order: finds, updates, reads
  const KeySet* misses;  // keys that are not inserted
};

// The repetitions of one store's figures, by workload in the order first
// recorded; each becomes a figure of their median, least and greatest.
class Series {
 public:
  void Record(const std::string& workload, double value, const char* unit, bool higher = true) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.workload == workload; });
    if (it == entries_.end()) it = entries_.insert(entries_.end(), Entry{workload, unit, higher, {}});
    it->values.push_back(value);
  }
  void AddTo(const std::string& group, const std::string& store, Report& report) {
    for (Entry& e : entries_) {
      const double median = Median(e.values);  // sorts them
      report.Add({group, e.workload, store, median, e.unit, e.higher, {}, e.values.front(),
                  e.values.back()});
    }
  }

 private:
  struct Entry {
    std::string workload;
    const char* unit;
    bool higher;
    std::vector<double> values;
  };
  std::vector<Entry> entries_;
};

// One store of a group. Each call runs one repetition of one workload on it
// and records its figures when `counted`, so that the group may take the
// stores' repetitions in turn (see RunCoreGroup).
class Subject {
 public:
  explicit Subject(std::string name) : name_(std::move(name)) {}
  virtual ~Subject() = default;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  // Fills fresh stores until --min-ms of inserting have passed; the memory
  // is that of the first fill. The last store stays for the workloads after.
  virtual void Insert(bool counted) = 0;
  // --ops finds (at least N) of present keys, cycling through them, then as
  // many of absent keys.
  virtual void Finds(bool counted) = 0;
  // `threads` threads, each updating or reading a block of keys of its own.
  virtual void Threads(bool update, uint32_t threads, bool counted) = 0;
  // One updater and --readers readers over every key for --mixed-ms.
  virtual void Mixed(bool counted) = 0;
  // Frees the store.
  virtual void Release() = 0;

  void AddTo(const std::string& group, Report& report) { series_.AddTo(group, name_, report); }

 protected:
  const std::string name_;
  Series series_;
};

template <class Store>
class StoreSubject final : public Subject {
 public:
  StoreSubject(std::string name, int32_t node_count, const Core& core)
      : Subject(std::move(name)),
        node_count_(node_count),
        core_(core),
        probes_(*core.probes),
        count_(static_cast<uint32_t>(core.probes->size())) {}
  ~StoreSubject() override {
    if (sink_ == 1) std::fprintf(stderr, " ");  // keeps the finds
  }

  void Insert(bool counted) override {
    const KeySet& keys = *core_.keys;
    const auto n = static_cast<double>(keys.size());
    double seconds = 0;
    double filled = 0;
    double bytes = 0;
    do {
      store_.reset();
      const size_t before = HeapInUse();
      store_ = std::make_unique<Store>(node_count_, keys.text);
      seconds += TimeInsert(*store_, keys, name_);
      if (filled == 0) bytes = static_cast<double>(HeapInUse() - before) / n;
      filled += n;
    } while (seconds * 1e3 < g_options.min_ms);
    if (!counted) return;
    series_.Record("insert", filled / seconds / 1e6, "Mops/s");
    series_.Record("memory per record", bytes, "B/record", false);
  }

  void Finds(bool counted) override {
    const uint32_t finds = std::max<uint32_t>(g_options.ops, count_);
    const double hit = RateOf(finds, [&] {
      for (uint32_t k = 0, j = 0; k < finds; ++k) {
        const char* found = store_->Find(probes_, j);
        if (found == nullptr) Fail("find", name_);
        sink_ += static_cast<unsigned char>(found[0]);
        if (++j == count_) j = 0;
      }
    });
    const KeySet& misses = *core_.misses;
    const double miss = RateOf(finds, [&] {
      for (uint32_t k = 0, j = 0; k < finds; ++k) {
        if (store_->Find(misses, j) != nullptr) Fail("miss", name_);
        if (++j == misses.size()) j = 0;
      }
    });
    if (!counted) return;
    series_.Record("find hit", hit, "Mops/s");
    series_.Record("find miss", miss, "Mops/s");
  }

  void Threads(bool update, uint32_t threads, bool counted) override {
    const uint32_t per_thread = std::max<uint32_t>(1, g_options.ops / threads);
    std::atomic<bool> failed{false};
    std::vector<uint64_t> done(threads);
    const double seconds = RunThreads(threads, [&](uint32_t t) {
      const uint32_t begin = static_cast<uint32_t>(uint64_t{count_} * t / threads);
      const uint32_t end = static_cast<uint32_t>(uint64_t{count_} * (t + 1) / threads);
      uint64_t local = 0;
      uint32_t j = begin;
      done[t] = RunFor(std::chrono::steady_clock::now(), per_thread, [&] {
        for (uint32_t k = 0; k < per_thread; ++k) {
          const bool ok = update ? store_->Update(probes_, j, k) : store_->Read(probes_, j, &local);
          if (!ok) failed.store(true);
          if (++j == end) j = begin;
        }
      });
      if (local == 1) failed.store(true);  // keeps the reads
    });
    if (failed.load()) Fail(update ? "update" : "read", name_);
    if (!counted) return;
    uint64_t ops = 0;
    for (const uint64_t d : done) ops += d;
    series_.Record(std::string(update ? "update x" : "read x") + std::to_string(threads),
                   static_cast<double>(ops) / seconds / 1e6, "Mops/s");
  }

  void Mixed(bool counted) override {
    std::atomic<bool> stop{false};
    const uint32_t threads = g_options.readers + 1;
    std::vector<uint64_t> done(threads);
    std::thread timer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(g_options.mixed_ms));
      stop.store(true);
    });
    const double seconds = RunThreads(threads, [&](uint32_t t) {
      uint32_t j = count_ / threads * t;
      uint64_t ops = 0;
      uint64_t local = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int burst = 0; burst < 64; ++burst) {
          if (t == 0) {
            store_->Update(probes_, j, ops);
          } else {
            store_->Read(probes_, j, &local);
          }
          ++ops;
          if (++j == count_) j = 0;
        }
      }
      done[t] = ops + (local == 1 ? 1 : 0);
    });
    timer.join();
    if (!counted) return;
    uint64_t reads = 0;
    for (uint32_t t = 1; t < threads; ++t) reads += done[t];
    const std::string label = "1 updater + " + std::to_string(g_options.readers) + " readers: ";
    series_.Record(label + "all operations", static_cast<double>(reads + done[0]) / seconds / 1e6,
                   "Mops/s");
    series_.Record(label + "reads", static_cast<double>(reads) / seconds / 1e6, "Mops/s");
    series_.Record(label + "updates", static_cast<double>(done[0]) / seconds / 1e6, "Mops/s");
  }

  void Release() override { store_.reset(); }

 private:
  const int32_t node_count_;
  const Core& core_;
  const KeySet& probes_;  // the keys in a random order
  const uint32_t count_;
  std::unique_ptr<Store> store_;
  uint64_t sink_ = 0;
};

// The extension's batched calls at each batch size on a table of N/8 nodes,
// each table beside every store's one-key rows from the core workloads
// ("1-key ..."): find hit for the batched find, read x1 for the batched read
// and copy (CopyMany of the 8 bytes a read takes). Then the batched copy of
// 64 beside one updater over every key, the key of a record (KeyOf of
// records in random order) and the keyed scan of every record, its keys from
// the table or from the records' bytes checked by a Find each.
void RunBatch(const Core& core, int32_t node_count, Report& report) {
  const std::string name = "lumo ext N/8";
  if (!Wanted(name)) return;
  const KeySet& keys = *core.keys;
  LumoExtStore store(node_count, keys.text);
  TimeInsert(store, keys, name);
  const KeySet& probes = *core.probes;
  const auto count = static_cast<uint32_t>(probes.size());
  std::vector<DataRef> refs(count);
  for (uint32_t i = 0; i < count; ++i) refs[i] = LumoStore::KeyOf(probes, i);
  const uint32_t total = std::max<uint32_t>(g_options.ops, count);
  const std::vector<Figure> before = report.figures();
  uint64_t sink = 0;
  const LumoReadFn read = [](void* context, uint32_t, const DataRef* record) {
    uint64_t v;
    std::memcpy(&v, record->data + kUpdateOffset, sizeof v);
    *static_cast<uint64_t*>(context) += v;
  };
  constexpr uint32_t kBatches[] = {1, 16, 64};
  enum Call { kFindMany, kReadMany, kCopyMany };
  constexpr const char* kCallRows[] = {"batched find x", "batched read x", "batched copy x"};
  Series series;
  DataRef* out[64];
  uint64_t copies[64];
  int64_t copied[64];
  // `batch` keys a call from key j on, for `total` keys; answers Mops/s.
  const auto batches = [&](Call call, uint32_t batch, uint32_t& j) {
    return RateOf(total, [&] {
      for (uint32_t done = 0; done < total;) {
        const uint32_t n = std::min(batch, count - j);
        const uint32_t got =
            call == kReadMany   ? store.ext()->ReadMany(&refs[j], n, read, &sink)
            : call == kFindMany ? store.ext()->FindMany(&refs[j], n, out)
                                : store.ext()->CopyMany(&refs[j], n, kUpdateOffset, copies,
                                                        sizeof copies[0], sizeof copies[0], copied);
        if (got != n) Fail(kCallRows[call], name);
        if (call == kFindMany) sink += static_cast<unsigned char>(out[0]->data[0]);
        if (call == kCopyMany) sink += copies[0];
        done += n;
        j += n;
        if (j == count) j = 0;
      }
    });
  };
  const auto measure = [&](uint32_t batch, Call call, bool counted) {
    uint32_t j = 0;
    const double rate = batches(call, batch, j);
    if (counted) series.Record(kCallRows[call] + std::to_string(batch), rate, "Mops/s");
  };
  constexpr Call kCalls[] = {kFindMany, kReadMany, kCopyMany};
  if (g_options.interleave) {
    // Each repetition takes every batch size in turn, as a core group takes
    // its stores.
    for (int rep = -g_options.warmup; rep < g_options.reps; ++rep) {
      for (const uint32_t batch : kBatches) {
        for (const Call call : kCalls) measure(batch, call, rep >= 0);
      }
    }
  } else {
    for (const uint32_t batch : kBatches) {
      for (int rep = -g_options.warmup; rep < g_options.reps; ++rep) {
        for (const Call call : kCalls) measure(batch, call, rep >= 0);
      }
    }
  }
  // The batched copy of 64 beside one updater over every key, as the mixed
  // workload's updater runs (its rate against "1 updater + 1 readers: reads"
  // of --readers=1).
  for (int rep = -g_options.warmup; rep < g_options.reps; ++rep) {
    std::atomic<bool> stop{false};
    std::thread updater([&] {
      PinThread(1);  // the copies run on core 0
      uint64_t v = 0;
      for (uint32_t j = count / 2; !stop.load(std::memory_order_relaxed);) {
        for (int burst = 0; burst < 64; ++burst) {
          store.Update(probes, j, ++v);
          if (++j == count) j = 0;
        }
      }
    });
    uint32_t j = 0;
    const double rate = batches(kCopyMany, 64, j);
    stop.store(true);
    updater.join();
    if (rep >= 0) series.Record("batched copy x64 beside 1 updater", rate, "Mops/s");
  }
  // KeyOf of the records in the probes' random order, against find hit; and
  // the keyed scan both ways.
  std::vector<DataRef*> records(count);
  if (store.ext()->FindMany(refs.data(), count, records.data()) != count) Fail("key of", name);
  const lumo::client::TableRef with_ext(store.table());
  const lumo::client::TableRef table_calls(store.table(), lumo::client::TableRef::kTableCallsOnly);
  // The records hold a text key at 0 and an 'I' key in the low bytes of the
  // volume at 24.
  const size_t key_offset = keys.text ? 0 : 24;
  const auto scan = [&](const lumo::client::TableRef& ref) {
    uint64_t keyed = 0;
    const double rate = RateOf(count, [&] {
      if (keys.text) {
        for (const auto& e : lumo::client::KeyedRecords<lumo::client::TextView>(ref, key_offset))
          keyed += e.has_key() ? e.key().text().size() : 0;
      } else {
        for (const auto& e : lumo::client::KeyedRecords<lumo::client::IntKey>(ref, key_offset))
          keyed += e.has_key() ? 1 : 0;
      }
    });
    if (keyed == 0) Fail("keyed scan", name);
    return rate;
  };
  for (int rep = -g_options.warmup; rep < g_options.reps; ++rep) {
    char key[64];
    const double key_of = RateOf(count, [&] {
      for (uint32_t i = 0; i < count; ++i) {
        if (store.ext()->KeyOf(records[i], key, sizeof key) < 0) Fail("key of", name);
        sink += static_cast<unsigned char>(key[0]);
      }
    });
    const double from_table = scan(with_ext);
    const double from_records = scan(table_calls);
    if (rep < 0) continue;
    series.Record("key of record", key_of, "Mops/s");
    series.Record("keyed scan: keys from the table", from_table, "Mops/s");
    series.Record("keyed scan: keys from the records + Find", from_records, "Mops/s");
  }
  series.AddTo(core.group, name, report);
  for (const uint32_t batch : kBatches) {
    const std::string size = "x" + std::to_string(batch);
    for (const Figure& f : before) {
      if (f.group != core.group) continue;
      const bool is_read = f.workload == "read x1";
      if (f.workload != "find hit" && !is_read) continue;
      for (const char* as : is_read ? std::vector<const char*>{"batched read ", "batched copy "}
                                 : std::vector<const char*>{"batched find "}) {
        Figure one_key = f;
        one_key.workload = as + size;
        one_key.store = "1-key " + f.store;
        report.Add(one_key);
      }
    }
  }
  if (sink == 1) std::fprintf(stderr, " ");  // keeps the reads
}

void RunCoreGroup(bool text, uint32_t n, Report& report) {
  const KeySet keys = KeySet::Make(text, 0, n, false);
  const KeySet misses = KeySet::Make(text, n, n, false);  // Scatter is one-to-one
  const KeySet probes = keys.Permuted(Shuffled(n, 12345));
  const Core core{std::string(text ? "S" : "I") + " keys N=" + std::to_string(n), &keys, &probes,
                  &misses};
  std::fprintf(stderr, "running %s\n", core.group.c_str());
  const auto eighth = static_cast<int32_t>(std::max<uint32_t>(1, n / 8));
  std::vector<std::unique_ptr<Subject>> subjects;
  const auto add = [&](auto tag, const std::string& name, int32_t node_count) {
    using Store = typename decltype(tag)::type;
    if (Wanted(name)) subjects.push_back(std::make_unique<StoreSubject<Store>>(name, node_count, core));
  };
  add(Tag<LumoStore>{}, "lumo N/8", eighth);
  add(Tag<LumoExtStore>{}, "lumo ext N/8", eighth);
  add(Tag<LumoStore>{}, "lumo 1000", 1000);
  const auto add_peer = [&](auto tag, const char* name) { add(tag, name, 0); };
  if (text) {
    ForEachPeer<std::string>(add_peer);
  } else {
    ForEachPeer<uint32_t>(add_peer);
  }

  // Every workload in the tables' order, one repetition on one store a step.
  std::vector<std::function<void(Subject&, bool)>> steps;
  steps.emplace_back([](Subject& s, bool counted) { s.Insert(counted); });
  steps.emplace_back([](Subject& s, bool counted) { s.Finds(counted); });
  for (const bool update : {true, false}) {
    for (const uint32_t threads : g_options.threads) {
      steps.emplace_back([=](Subject& s, bool counted) { s.Threads(update, threads, counted); });
    }
  }
  if (g_options.readers > 0) {
    steps.emplace_back([](Subject& s, bool counted) { s.Mixed(counted); });
  }
  if (g_options.interleave) {
    // One repetition of every workload on every store, then the next: a
    // figure's repetitions spread over the group's whole run, and a slow
    // phase of the machine falls on every store alike.
    for (int rep = -g_options.warmup; rep < g_options.reps; ++rep) {
      for (const auto& step : steps) {
        for (const auto& subject : subjects) step(*subject, rep >= 0);
      }
    }
  } else {
    for (const auto& subject : subjects) {
      for (const auto& step : steps) {
        for (int rep = -g_options.warmup; rep < g_options.reps; ++rep) step(*subject, rep >= 0);
      }
      subject->Release();
    }
  }
  for (const auto& subject : subjects) subject->AddTo(core.group, report);
  subjects.clear();
  RunBatch(core, eighth, report);
}

// Insert cost per record at growing N; records ns per record per store.
template <class Store>
void RunScale(const std::string& name, int32_t node_count, const std::string& group,
              const KeySet& keys, Report& report) {
  if (!Wanted(name)) return;
  std::vector<double> costs;
  for (int rep = 0; rep < g_options.reps; ++rep) {
    auto store = std::make_unique<Store>(node_count, false);
    costs.push_back(TimeInsert(*store, keys, name) * 1e9 / static_cast<double>(keys.size()));
  }
  report.Add({group, "N=" + std::to_string(keys.size()), name, Median(costs), "ns/record", false});
}

void RunScaling(bool ascending, Report& report) {
  const std::string group = ascending ? "insert cost: ascending I keys; 1000 nodes"
                                      : "insert cost: random I keys; N/8 nodes";
  Report local;
  for (const uint32_t n : g_options.scale) {
    std::fprintf(stderr, "running %s; N=%u\n", group.c_str(), n);
    const KeySet keys = KeySet::Make(false, 0, n, ascending);
    const auto nodes =
        ascending ? 1000 : static_cast<int32_t>(std::max<uint32_t>(1, n / 8));
    RunScale<LumoStore>("lumo", nodes, group, keys, local);
    ForEachPeer<uint32_t>([&](auto tag, const char* name) {
      RunScale<typename decltype(tag)::type>(name, 0, group, keys, local);
    });
  }
  for (const Figure& f : local.figures()) report.Add(f);
  // How much dearer a record is at the largest N than at the first N from
  // 10^5 on (or the smallest, for small runs).
  const auto& sizes = g_options.scale;
  if (sizes.size() < 2) return;
  auto from = std::find_if(sizes.begin(), sizes.end(), [](uint32_t n) { return n >= 100000; });
  if (from == sizes.end() || *from == sizes.back()) from = sizes.begin();
  const std::string low = "N=" + std::to_string(*from);
  const std::string high = "N=" + std::to_string(sizes.back());
  std::vector<std::string> stores;
  for (const Figure& f : local.figures()) {
    if (std::find(stores.begin(), stores.end(), f.store) == stores.end()) stores.push_back(f.store);
  }
  for (const std::string& store : stores) {
    double a = 0;
    double b = 0;
    for (const Figure& f : local.figures()) {
      if (f.store != store) continue;
      if (f.workload == low) a = f.value;
      if (f.workload == high) b = f.value;
    }
    if (a > 0) {
      report.Add({group, "growth " + low + " to " + high, store, b / a, "x", false});
    }
  }
}

std::vector<std::string> ParseNames(const char* text) {
  std::vector<std::string> names;
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!current.empty()) names.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  return names;
}

// One line per option and per workload.
constexpr const char* kUsage =
    "usage: lumo_bench [option...]; every workload runs unless turned off\n"
    "workloads (I and S keys, each store):\n"
    "  core      insert, memory, find hit/miss, update and read by thread count,\n"
    "            one updater with readers (per --sizes and --keys); the library\n"
    "            through its extension too (lumo ext), and its batched find and read\n"
    "            at batch sizes 1, 16 and 64\n"
    "  scaling   insert cost per record at growing N, random and ascending keys\n"
    "  latency   a paced feed with readers: p50/p99/p99.9/max of update and read brackets\n"
    "            over all records and over one hash node's records (I keys)\n"
    "  changes   the poll of a quiet table of 40000 nodes; a poll with the copies of the\n"
    "            1% changed against copying every record; copies by record against\n"
    "            CopyOut by key; a watched bracket's close to its waiter's return beside a\n"
    "            paced feed; the feed's rate with 8 waiters of 64 keys against none\n"
    "options:\n"
    "  --smoke                 tiny sizes and one repetition of every workload\n"
    "  --reps=R                repetitions per figure, the median reported (5)\n"
    "  --warmup=W              repetitions of each loop run first and not counted (1)\n"
    "  --min-ms=M              least length in ms of one repetition of inserting (fresh\n"
    "                          fills) and of a find, update, read or batched loop (rounds\n"
    "                          of --ops operations) (200)\n"
    "  --no-pin                leaves the threads where the scheduler puts them (by\n"
    "                          default each is pinned to a core of its own)\n"
    "  --no-interleave         runs each store's repetitions together, store after store\n"
    "                          (by default each repetition takes every store in turn)\n"
    "  --sizes=N,...           table sizes of the core workloads (1e4,1e6)\n"
    "  --keys=I|S|IS           key types of the core workloads (IS)\n"
    "  --threads=T,...         thread counts of the update and read workloads (1,2,4,8)\n"
    "  --ops=K                 operations per find, update and read figure (1e6)\n"
    "  --readers=R             readers beside the updater of the mixed workload; 0: none (7)\n"
    "  --mixed-ms=M            length of a mixed run in ms (200)\n"
    "  --no-core               skips the core workloads\n"
    "  --scale=N,...           sizes of the insert-cost series (1e4,1e5,1e6)\n"
    "  --big                   insert-cost series up to 1e7\n"
    "  --orders=LIST           insert-cost series to run: random,ascending\n"
    "  --no-scaling            skips the insert-cost series\n"
    "  --latency-sizes=N,...   table sizes of the latency workload (1e4,1e6)\n"
    "  --feed-rate=U           the latency feed's paced updates per second (1e6)\n"
    "  --latency-readers=R     readers beside the latency feed (7)\n"
    "  --latency-ms=M          length of a latency run in ms (1000)\n"
    "  --no-latency            skips the latency workload\n"
    "  --changes-sizes=N,...   table sizes of the changes workloads (1e4,1e6)\n"
    "  --no-changes            skips the changes workloads\n"
    "  --stores=NAME,...       only the stores whose names start so (lumo,std,tbb,cuckoo,absl,boost)\n"
    "  --csv                   CSV on stdout in place of the tables\n"
    "  --csv=FILE              the tables on stdout and CSV into FILE\n"
    "  --help                  this text\n";

void ParseOptions(int argc, char** argv) {
  Options& o = g_options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* flag) { return bench::FlagValue(argv[i], flag); };
    const char* v = nullptr;
    if (arg == "--smoke") {
      o.sizes = {4000};
      o.scale = {2000, 8000};
      o.threads = {1, 2};
      o.reps = 1;
      o.ops = 20000;
      o.readers = 2;
      o.mixed_ms = 20;
      o.min_ms = 0;
      o.warmup = 0;
      o.latency_options = {{4000}, 1e6, 2, 20};
      o.changes_options.sizes = {4000};
      o.changes_options.quiet_nodes = 500;
      o.changes_options.ms = 20;
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--no-latency") {
      o.latency = false;
    } else if (arg == "--no-changes") {
      o.changes = false;
    } else if ((v = value("--changes-sizes=")) != nullptr) {
      o.changes_options.sizes = ParseList(v, "lumo_bench");
    } else if ((v = value("--latency-sizes=")) != nullptr) {
      o.latency_options.sizes = ParseList(v, "lumo_bench");
    } else if ((v = value("--feed-rate=")) != nullptr) {
      o.latency_options.rate = ParseList(v, "lumo_bench").at(0);
    } else if ((v = value("--latency-readers=")) != nullptr) {
      o.latency_options.readers = static_cast<uint32_t>(std::atoi(v));
    } else if ((v = value("--latency-ms=")) != nullptr) {
      o.latency_options.ms = std::max(1, std::atoi(v));
    } else if (arg == "--big") {
      o.scale = {10000, 100000, 1000000, 10000000};
    } else if ((v = value("--warmup=")) != nullptr) {
      o.warmup = std::max(0, std::atoi(v));
    } else if ((v = value("--min-ms=")) != nullptr) {
      o.min_ms = std::max(0, std::atoi(v));
    } else if (arg == "--no-pin") {
      o.pin = false;
    } else if (arg == "--no-interleave") {
      o.interleave = false;
    } else if ((v = value("--reps=")) != nullptr) {
      o.reps = std::max(1, std::atoi(v));
    } else if ((v = value("--sizes=")) != nullptr) {
      o.sizes = ParseList(v, "lumo_bench");
    } else if ((v = value("--scale=")) != nullptr) {
      o.scale = ParseList(v, "lumo_bench");
    } else if ((v = value("--threads=")) != nullptr) {
      o.threads = ParseList(v, "lumo_bench");
    } else if ((v = value("--ops=")) != nullptr) {
      o.ops = ParseList(v, "lumo_bench").at(0);
    } else if ((v = value("--readers=")) != nullptr) {
      o.readers = static_cast<uint32_t>(std::atoi(v));
    } else if ((v = value("--mixed-ms=")) != nullptr) {
      o.mixed_ms = std::max(1, std::atoi(v));
    } else if ((v = value("--keys=")) != nullptr) {
      o.keys = v;
    } else if ((v = value("--stores=")) != nullptr) {
      o.stores = ParseNames(v);
    } else if (arg == "--no-core") {
      o.core = false;
    } else if ((v = value("--orders=")) != nullptr) {
      o.orders = v;
    } else if (arg == "--no-scaling") {
      o.scaling = false;
    } else if (arg == "--csv") {
      o.csv = true;
    } else if ((v = value("--csv=")) != nullptr) {
      o.csv_path = v;
    } else {
      std::fprintf(stderr, "lumo_bench: unknown argument '%s' (see --help)\n",
                   argv[i]);
      std::exit(2);
    }
  }
}

std::string Machine() {
  std::string cpu = "unknown CPU";
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  return std::to_string(std::thread::hardware_concurrency()) + " hardware threads, " + cpu;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  ParseOptions(argc, argv);
  SetPinning(g_options.pin);
  PinThread(0);  // the one-thread loops run here
  const std::string machine = Machine();
  const std::string load_before = LoadAverage();
  Report report;
  if (g_options.core) {
    for (const uint32_t n : g_options.sizes) {
      if (g_options.keys.find('I') != std::string::npos) RunCoreGroup(false, n, report);
      if (g_options.keys.find('S') != std::string::npos) RunCoreGroup(true, n, report);
    }
  }
  if (g_options.scaling) {
    if (g_options.orders.find("random") != std::string::npos) RunScaling(false, report);
    if (g_options.orders.find("ascending") != std::string::npos) RunScaling(true, report);
  }
  if (g_options.latency) RunLatency(g_options.latency_options, Wanted, report);
  if (g_options.changes && Wanted("lumo")) {
    ChangesOptions& c = g_options.changes_options;
    c.reps = g_options.reps;
    c.warmup = g_options.warmup;
    c.min_ms = g_options.min_ms;
    RunChanges(c, report);
  }
  const std::string note = "machine: " + machine + "; load average before: " + load_before +
                           ", after: " + LoadAverage() + "; medians of " +
                           std::to_string(g_options.reps) + " repetitions (" +
                           std::to_string(g_options.warmup) + " more first, not counted; each loop " +
                           std::to_string(g_options.min_ms) + " ms at least); " + PinningNote() +
                           (g_options.latency ? "; latency: one run per store" : "");
  if (g_options.csv) {
    std::printf("# %s\n", note.c_str());
    report.PrintCsv(stdout);
  } else {
    std::printf("%s\n", note.c_str());
    std::printf("adv. = how many times better the library row is than that store\n");
    report.PrintTables(stdout);
  }
  if (!g_options.csv_path.empty()) {
    std::FILE* out = std::fopen(g_options.csv_path.c_str(), "w");
    if (out == nullptr) {
      std::fprintf(stderr, "lumo_bench: cannot write %s\n", g_options.csv_path.c_str());
      return 1;
    }
    std::fprintf(out, "# %s\n", note.c_str());
    report.PrintCsv(out);
    std::fclose(out);
  }
  return 0;
}
