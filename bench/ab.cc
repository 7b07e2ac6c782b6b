// Two builds of the plug-in in one process, taking turns in slices of a few
// milliseconds on the same workload, so that both see the same phases of the
// machine: on a host whose memory speed moves by several times within a
// second, this tells a change of a few percent that alternating whole runs
// (compare.sh) cannot.
//
//   lumo_ab A.so B.so [--size=N] [--keys=I|S] [--workload=W] [--threads=T]
//           [--secs=S] [--slice-ms=M]
//
// Each build gets a table of N/8 nodes filled with lumo_bench's keys and
// 128-byte records (keys.h), inserted as lumo_bench inserts them; T threads pinned to cores of their own run W on
// random keys of whichever table the slice belongs to: find (Find), copy
// (CopyOut of the 8 bytes an update writes), update (AcquireWrite/ReleaseWrite),
// table-update (FindForUpdate/EndUpdate), read (ReadLock/Find/ReadUnlock),
// ext-read (AcquireRead/ReleaseRead),
// batch (FindMany of 64 keys). Prints each build's rate, B/A over the whole
// run and the median and range of B/A over the pairs of slices.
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
uint64_t Run64(const Build& b, Workload w, const Keys& keys, uint64_t& x) {
  uint64_t sink = 0;
  const auto n = static_cast<uint64_t>(keys.refs.size());
  DataRef batch[64];
  DataRef* found[64];
  for (int j = 0; j < 64; ++j) {
    DataRef* key = const_cast<DataRef*>(&keys.refs[bench::RandomBelow(bench::NextRandom(x), n)]);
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
      const std::string w = v;
      const std::pair<const char*, Workload> names[] = {
          {"find", Workload::kFind},   {"copy", Workload::kCopy},
          {"update", Workload::kUpdate}, {"table-update", Workload::kTableUpdate},
          {"read", Workload::kRead},   {"ext-read", Workload::kExtRead},
          {"batch", Workload::kBatch}};
      bool known = false;
      for (const auto& [name, workload] : names) {
        if (w == name) {
          o.workload = workload;
          known = true;
        }
      }
      if (!known) Fail("unknown workload " + w);
      o.workload_name = w;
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

  std::atomic<int> side{0};
  std::atomic<bool> stop{false};
  struct alignas(64) Count {
    std::atomic<uint64_t> ops[2] = {0, 0};
  };
  std::vector<Count> counts(o.threads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      bench::PinThread(t);
      uint64_t x = 88172645463325252ull + 7777 * t;
      uint64_t sink = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int s = side.load(std::memory_order_relaxed);
        sink += Run64(builds[s], o.workload, keys, x);
        counts[t].ops[s].fetch_add(64, std::memory_order_relaxed);
      }
      if (sink == 1) std::fputc(' ', stderr);  // keeps the work
    });
  }
  const auto total = [&](int s) {
    uint64_t ops = 0;
    for (const Count& c : counts) ops += c.ops[s].load(std::memory_order_relaxed);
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
  std::printf("%s, %c keys N=%u, %u thread(s): A %.3f  B %.3f Mops/s  B/A %.3f"
              "  pairs: median %.3f, %.3f-%.3f (%zu)\n",
              o.workload_name.c_str(), o.keys, o.size, o.threads, a, b, b / a,
              bench::Median(ratios), ratios.front(), ratios.back(), ratios.size());
  return 0;
}
