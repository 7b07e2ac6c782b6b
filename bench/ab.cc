// Two builds of the plug-in in one process, taking turns in slices of a few
// milliseconds on the same workload, so that both see the same phases of the
// machine: on a host whose memory speed moves by several times within a
// second, this tells a change of a few percent that alternating whole runs
// (compare.sh) cannot.
//
//   lumo_ab A.so B.so [--size=N] [--keys=I|S] [--workload=W] [--threads=T]
//           [--readers=R] [--reader=W] [--other-nodes] [--secs=S] [--slice-ms=M]
//
// Each build gets a table of N/8 nodes filled with lumo_bench's keys and
// 128-byte records (keys.h), inserted as lumo_bench inserts them; T threads
// pinned to cores of their own run W on random keys of whichever table the
// slice belongs to: find (Find), copy (CopyOut of the 8 bytes an update
// writes), update (AcquireWrite/ReleaseWrite), table-update
// (FindForUpdate/EndUpdate), read (ReadLock/Find/ReadUnlock), ext-read
// (AcquireRead/ReleaseRead), batch (FindMany of 64 keys). Prints each build's rate, B/A over the whole
// run and the median and range of B/A over the pairs of slices.
//
// The feed's scenarios: --readers=R runs R more threads of the --reader
// workload (copy unless named) beside the T threads of W, on the same keys,
// or with --other-nodes on keys of the other half of the nodes than W's; their
// rate and B/A come on a line of their own. The round trip of a cache line
// between the first thread's core and the first reader's (or the second
// thread's) core is printed before and after the run: it moves on a shared
// host, and the feed's rate beside readers tracks it.
#include <dlfcn.h>

#include <algorithm>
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
#include "bench/stores.h"
#include "iknown.h"
#include "ilumo_service.h"
#include "ilumo_table_ext.h"

namespace {

enum class Workload { kFind, kCopy, kUpdate, kTableUpdate, kRead, kExtRead, kBatch };

struct Options {
  std::string workload_name = "find";
  std::string reader_name = "copy";
  Workload reader = Workload::kCopy;
  uint32_t readers = 0;
  bool other_nodes = false;
  uint32_t size = 1000000;
  char keys = 'I';
  Workload workload = Workload::kFind;
  uint32_t threads = 1;
  double secs = 4;
  int slice_ms = 20;
};

// The benchmark's keys, and each as the table is handed it.
struct Keys {
  bench::KeySet set;
  std::vector<DataRef> refs;
};

Keys MakeKeys(uint32_t n, char type) {
  Keys k{bench::KeySet::Make(type == 'S', 0, n, false), {}};
  k.refs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) k.refs.push_back(bench::LumoStore::KeyOf(k.set, i));
  return k;
}

struct Build {
  ILUMOTable* table = nullptr;
  ILUMOTableExt* ext = nullptr;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "lumo_ab: %s\n", what.c_str());
  std::exit(1);
}

// Loads `path` on its own (its symbols stay out of the other build's way)
// and fills a table of it.
Build Load(const char* path, const Options& o, const Keys& keys) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(dlerror());
  auto instance = reinterpret_cast<IKnown* (*)()>(dlsym(handle, "GetlumoInstance"));
  if (instance == nullptr) Fail(std::string(path) + " exports no GetlumoInstance");
  void* service = nullptr;
  instance()->QueryInterface(LUMO_ID_SERVICE, &service);
  if (service == nullptr) Fail(std::string(path) + " answers no service");
  Build b;
  b.table = static_cast<ILUMOService*>(service)->CreateTable(
      "ab", static_cast<int32_t>(std::max<uint32_t>(1, o.size / 8)), o.keys, 0);
  if (b.table == nullptr) Fail("no table");
  b.table->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&b.ext));
  if (b.ext == nullptr) Fail(std::string(path) + " has no table extension");
  char record[bench::kRecordSize];
  for (uint32_t i = 0; i < o.size; ++i) {
    bench::FillRecord(keys.set, i, record);
    // A text key is the symbol at the start of the record, as the benchmark inserts it.
    DataRef key = o.keys == 'S' ? DataRef{record, keys.set.lengths[i]} : keys.refs[i];
    DataRef value{record, bench::kRecordSize};
    if (b.table->Insert(&key, &value) < 0) Fail("an insert failed");
  }
  return b;
}

// 64 operations of the workload on `b`.
uint64_t Run64(const Build& b, Workload w, const std::vector<DataRef>& refs, uint64_t& x) {
  uint64_t sink = 0;
  const auto n = static_cast<uint64_t>(refs.size());
  DataRef batch[64];
  DataRef* found[64];
  for (int j = 0; j < 64; ++j) {
    DataRef* key = const_cast<DataRef*>(&refs[bench::RandomBelow(bench::NextRandom(x), n)]);
    switch (w) {
      case Workload::kFind:
        sink += reinterpret_cast<uintptr_t>(b.table->Find(key));
        break;
      case Workload::kCopy: {
        uint64_t v = 0;
        b.ext->CopyOut(key, bench::kUpdateOffset, &v, sizeof v);
        sink += v;
        break;
      }
      case Workload::kUpdate: {
        DataRef* r = b.ext->AcquireWrite(key);
        std::memcpy(r->data + bench::kUpdateOffset, &x, sizeof x);
        b.ext->ReleaseWrite(r);
        break;
      }
      case Workload::kTableUpdate: {
        DataRef* r = b.table->FindForUpdate(key);
        std::memcpy(r->data + bench::kUpdateOffset, &x, sizeof x);
        b.table->EndUpdate(key);
        break;
      }
      case Workload::kRead: {
        b.table->ReadLock(key);
        const DataRef* r = b.table->Find(key);
        sink += static_cast<unsigned char>(r->data[bench::kUpdateOffset]);
        b.table->ReadUnlock(key);
        break;
      }
      case Workload::kExtRead: {
        const DataRef* r = b.ext->AcquireRead(key);
        sink += static_cast<unsigned char>(r->data[bench::kUpdateOffset]);
        b.ext->ReleaseRead(r);
        break;
      }
      case Workload::kBatch:
        batch[j] = *key;
        if (j == 63) sink += b.ext->FindMany(batch, 64, found);
        break;
    }
  }
  return sink;
}

Workload WorkloadNamed(const std::string& w) {
  const std::pair<const char*, Workload> names[] = {
      {"find", Workload::kFind},     {"copy", Workload::kCopy},
      {"update", Workload::kUpdate}, {"table-update", Workload::kTableUpdate},
      {"read", Workload::kRead},     {"ext-read", Workload::kExtRead},
      {"batch", Workload::kBatch}};
  for (const auto& [name, workload] : names) {
    if (w == name) return workload;
  }
  Fail("unknown workload " + w);
}

// The round trip in ns of a cache line between the t-th and the u-th
// allowed cores: two pinned threads hand a word back and forth.
double RoundTripNs(uint32_t t, uint32_t u) {
  constexpr int kTrips = 20000;
  std::atomic<int> ball{0};
  std::thread other([&] {
    bench::PinThread(u);
    for (int i = 0; i < kTrips; ++i) {
      while (ball.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      ball.store(2 * i + 2, std::memory_order_release);
    }
  });
  double ns = 0;
  std::thread one([&] {
    bench::PinThread(t);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips; ++i) {
      ball.store(2 * i + 1, std::memory_order_release);
      while (ball.load(std::memory_order_acquire) != 2 * i + 2) {
      }
    }
    ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         kTrips;
  });
  one.join();
  other.join();
  return ns;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* flag) { return bench::FlagValue(argv[i], flag); };
    const char* v = nullptr;
    if ((v = value("--size=")) != nullptr) {
      o.size = bench::ParseList(v, "lumo_ab").at(0);
    } else if ((v = value("--keys=")) != nullptr && (v[0] == 'I' || v[0] == 'S') && v[1] == 0) {
      o.keys = v[0];
    } else if ((v = value("--threads=")) != nullptr) {
      o.threads = bench::ParseList(v, "lumo_ab").at(0);
    } else if ((v = value("--secs=")) != nullptr && std::atof(v) > 0) {
      o.secs = std::atof(v);
    } else if ((v = value("--slice-ms=")) != nullptr && std::atoi(v) > 0) {
      o.slice_ms = std::atoi(v);
    } else if ((v = value("--workload=")) != nullptr) {
      o.workload = WorkloadNamed(v);
      o.workload_name = v;
    } else if ((v = value("--reader=")) != nullptr) {
      o.reader = WorkloadNamed(v);
      o.reader_name = v;
    } else if ((v = value("--readers=")) != nullptr) {
      o.readers = bench::ParseList(v, "lumo_ab").at(0);
    } else if (arg == "--other-nodes") {
      o.other_nodes = true;
    } else {
      Fail("bad option " + arg + "; see the head of bench/ab.cc");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Fail("usage: lumo_ab A.so B.so [options]; see the head of bench/ab.cc");
  const Options o = Parse(argc, argv);
  const Keys keys = MakeKeys(o.size, o.keys);
  const Build builds[2] = {Load(argv[1], o, keys), Load(argv[2], o, keys)};

  // The workload's keys and the readers': all of them, or with
  // --other-nodes those of the lower and of the upper half of the nodes.
  std::vector<DataRef> own = keys.refs, theirs = keys.refs;
  if (o.other_nodes) {
    const uint32_t half = std::max<uint32_t>(1, o.size / 8) / 2;
    own.clear();
    theirs.clear();
    for (const DataRef& k : keys.refs) (builds[0].ext->NodeOf(&k) < half ? own : theirs).push_back(k);
    if (own.empty() || theirs.empty()) Fail("--other-nodes needs two nodes or more");
  }
  const uint32_t peer = o.readers > 0 ? o.threads : 1;
  const double trip_before = o.threads + o.readers > 1 ? RoundTripNs(0, peer) : 0;

  std::atomic<int> side{0};
  std::atomic<bool> stop{false};
  struct alignas(64) Count {
    std::atomic<uint64_t> ops[2] = {0, 0};
  };
  std::vector<Count> counts(o.threads + o.readers);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < o.threads + o.readers; ++t) {
    threads.emplace_back([&, t] {
      bench::PinThread(t);
      const bool reader = t >= o.threads;
      const Workload w = reader ? o.reader : o.workload;
      const std::vector<DataRef>& refs = reader ? theirs : own;
      uint64_t x = 88172645463325252ull + 7777 * t;
      uint64_t sink = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int s = side.load(std::memory_order_relaxed);
        sink += Run64(builds[s], w, refs, x);
        counts[t].ops[s].fetch_add(64, std::memory_order_relaxed);
      }
      if (sink == 1) std::fputc(' ', stderr);  // keeps the work
    });
  }
  // The workload's operations, or with `readers` the readers'.
  const auto total = [&](int s, bool readers = false) {
    uint64_t ops = 0;
    const uint32_t from = readers ? o.threads : 0, to = readers ? o.threads + o.readers : o.threads;
    for (uint32_t t = from; t < to; ++t) ops += counts[t].ops[s].load(std::memory_order_relaxed);
    return ops;
  };
  // One slice of A, then one of B, and so on; a pair's ratio is B's rate over A's.
  double seconds[2] = {0, 0};
  uint64_t before[2] = {0, 0};
  double pair_a = 0;
  std::vector<double> ratios;
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (int s = 0; std::chrono::duration<double>(last - start).count() < o.secs; s ^= 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.slice_ms));
    side.store(s ^ 1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    const double spent = std::chrono::duration<double>(now - last).count();
    last = now;
    const uint64_t ops = total(s);
    const double rate = static_cast<double>(ops - before[s]) / spent;
    before[s] = ops;
    seconds[s] += spent;
    if (s == 0) {
      pair_a = rate;
    } else if (pair_a > 0) {
      ratios.push_back(rate / pair_a);
    }
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  // Operations a thread finished after its slice ended count for that slice's
  // build; with slices of many operations the error is a few in a thousand.
  const double a = static_cast<double>(total(0)) / seconds[0] / 1e6;
  const double b = static_cast<double>(total(1)) / seconds[1] / 1e6;
  if (ratios.empty()) Fail("run longer than one slice pair");
  std::sort(ratios.begin(), ratios.end());
  std::printf("# %s; slices of %d ms\n", bench::PinningNote().c_str(), o.slice_ms);
  if (trip_before > 0) {
    std::printf("# round trip of a line between cores 0 and %u: %.0f ns before, %.0f ns after\n",
                peer, trip_before, RoundTripNs(0, peer));
  }
  std::printf("%s, %c keys N=%u, %u thread(s): A %.3f  B %.3f Mops/s  B/A %.3f"
              "  pairs: median %.3f, %.3f-%.3f (%zu)\n",
              o.workload_name.c_str(), o.keys, o.size, o.threads, a, b, b / a,
              bench::Median(ratios), ratios.front(), ratios.back(), ratios.size());
  if (o.readers > 0) {
    const double ra = static_cast<double>(total(0, true)) / seconds[0] / 1e6;
    const double rb = static_cast<double>(total(1, true)) / seconds[1] / 1e6;
    std::printf("  beside: %u %s reader(s)%s: A %.3f  B %.3f Mops/s  B/A %.3f\n", o.readers,
                o.reader_name.c_str(), o.other_nodes ? " on the other nodes" : "", ra, rb,
                rb / ra);
  }
  return 0;
}
