// The workloads of the second set of the extension (bench/changes.h), on
// tables of 'I' keys with N/8 nodes filled with the benchmark's records.
#include "bench/changes.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/keys.h"
#include "bench/pin.h"
#include "bench/stores.h"
#include "ilumo_table_ext.h"
#include "lumo/client/changes.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The whole record as one trivially copyable value. A vector of these doubles as the packed
// destination of CopyRecords, which is handed kRecordSize as its stride, so the struct must stay
// exactly kRecordSize bytes.
struct Bytes {
  char bytes[kRecordSize];
};

// Ends the process, so callers carry on after a check without an error path of their own. A failed
// check means the ways being compared did not do the same work, and no figure is worth reporting
// then.
[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "lumo_bench: changes: %s\n", what.c_str());
  std::exit(1);
}

// A steady-clock stamp as a plain integer, so that one thread can leave it in an atomic and
// another can subtract it from its own reading. WakeLatency also relies on 0 never being a real
// stamp.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A table of n records ('I' keys, N/8 nodes) through both sets of the
// extension, and its records in insertion order and in a random order.
class Table {
 public:
  // With `nodes` at 0 the table gets n/8 nodes and at least one: n=1000 gives 125, n=5 gives 1.
  // QuietPoll passes its own count.
  explicit Table(uint32_t n, uint32_t nodes = 0)
      : keys_(KeySet::Make(false, 0, n, false)),
        store_(static_cast<int32_t>(nodes != 0 ? nodes : std::max<uint32_t>(1, n / 8)), false) {
    alignas(16) char record[kRecordSize];
    for (size_t i = 0; i < keys_.size(); ++i) {
      FillRecord(keys_, i, record);
      if (!store_.Insert(keys_, i, record)) Fault("an insert failed");
    }
    // ext_ starts out null, so a table without this interface is caught by the check below rather
    // than at the first call through the pointer.
    store_.table()->QueryInterface(LUMO_ID_TABLE_EXT2, reinterpret_cast<void**>(&ext_));
    if (ext_ == nullptr) Fault("the table offers no second set of its extension");
    // GetAt is taken to answer records by insertion index. That is what lets Key(i), Update(i) and
    // records()[i] all speak of the same record.
    for (uint32_t i = 0; i < n; ++i) records_.push_back(store_.table()->GetAt(i));
    const std::vector<uint32_t> order = Shuffled(n, 4242);
    // Both lists are filled from the same order, so position j names one record in shuffled_ by
    // pointer and in refs_ by key. Copies depends on this: its two ways then touch the same
    // records in the same sequence.
    for (const uint32_t i : order) {
      shuffled_.push_back(records_[i]);
      refs_.push_back(LumoStore::KeyOf(keys_, i));
    }
  }

  ILUMOTableExt2* ext() const { return ext_; }
  ILUMOTable* table() const { return store_.table(); }
  uint32_t size() const { return static_cast<uint32_t>(records_.size()); }
  const std::vector<const DataRef*>& records() const { return records_; }
  const std::vector<const DataRef*>& shuffled() const { return shuffled_; }
  const std::vector<DataRef>& refs() const { return refs_; }
  // The key of record i (in insertion order).
  DataRef Key(uint32_t i) const { return LumoStore::KeyOf(keys_, i); }
  // Updates record i (in insertion order), writing v where an update writes;
  // with `closing`, stores the clock there just before the release.
  void Update(uint32_t i, uint64_t v, std::atomic<int64_t>* closing = nullptr) {
    const DataRef key = LumoStore::KeyOf(keys_, i);
    DataRef* record = ext_->AcquireWrite(&key);
    if (record == nullptr) Fault("an update found no record");
    std::memcpy(record->data + kUpdateOffset, &v, sizeof v);
    // Stamped after the write and before the release, so a latency measured from it includes the
    // release itself and whatever waking the release does. The release order pairs with the
    // acquiring exchange in WakeLatency's waiter.
    if (closing != nullptr) closing->store(NowNs(), std::memory_order_release);
    ext_->ReleaseWrite(record);
  }

 private:
  KeySet keys_;
  LumoExtStore store_;
  ILUMOTableExt2* ext_ = nullptr;
  // Borrowed pointers to records owned by the table in store_; they are good only as long as this
  // object lives.
  std::vector<const DataRef*> records_, shuffled_;
  std::vector<DataRef> refs_;
};

// Runs round() until at least `min_ms` have passed, `rounds` at a time;
// answers the seconds per round.
template <class Round>
double PerRound(int min_ms, uint64_t rounds, Round round) {
  // The clock is read once per batch, not once per round, so a cheap round needs a large `rounds`
  // to keep the clock out of its figure. The body runs before the first test, so at least one
  // batch is counted and the division below has a nonzero divisor as long as `rounds` is at least
  // 1. With rounds=1000 and three batches needed to pass min_ms, the elapsed time is divided by
  // 3000.
  const auto start = Clock::now();
  uint64_t done = 0;
  do {
    for (uint64_t r = 0; r < rounds; ++r) round();
    done += rounds;
  } while (SecondsSince(start) * 1e3 < min_ms);
  return SecondsSince(start) / static_cast<double>(done);
}

// The figures of one group, each the median of its repetitions.
class Series {
 public:
  // Adds a sample to the entry with this workload and store, or starts one. `unit` and `higher`
  // are taken from the first call for a pair and ignored later. The unit is kept as a pointer, so
  // it must outlive the series; callers pass literals.
  void Record(const std::string& workload, const std::string& store, double value, const char* unit,
              bool higher) {
    for (Entry& e : entries_) {
      if (e.workload == workload && e.store == store) {
        e.values.push_back(value);
        return;
      }
    }
    entries_.push_back(Entry{workload, store, unit, higher, {value}});
  }
  // Answers 0 for a pair that was never recorded, so a misspelt name shows up as a zero figure and
  // not as an error.
  double MedianOf(const std::string& workload, const std::string& store) {
    for (Entry& e : entries_) {
      if (e.workload == workload && e.store == store) return Median(e.values);
    }
    return 0;
  }
  // Adds one row per entry, in the order in which the pairs were first recorded, so the order of
  // the Record calls sets the order of the report.
  void AddTo(const std::string& group, Report& report) {
    for (Entry& e : entries_) {
      const double median = Median(e.values);
      report.Add({group,
                  e.workload,
                  e.store,
                  median,
                  e.unit,
                  e.higher,
                  {},
                  e.values.front(),
                  e.values.back()});
    }
  }

 private:
  struct Entry {
    std::string workload, store;
    const char* unit;
    bool higher;
    std::vector<double> values;
  };
  std::vector<Entry> entries_;
};

// The cheapest useful callback: it only counts. `context` must point to a uint64_t, and the count
// adds up over calls until the caller resets it.
void Count(void* context, const DataRef*) { ++*static_cast<uint64_t*>(context); }

// The poll of a table where nothing changed: an open cursor, one that is not
// open, and ChangedSince.
void QuietPoll(const ChangesOptions& o, Report& report) {
  const std::string group = "changes: quiet table of " + std::to_string(o.quiet_nodes) +
                            " nodes, " + std::to_string(o.quiet_nodes * 8) + " records";
  std::fprintf(stderr, "running %s\n", group.c_str());
  Table t(o.quiet_nodes * 8, o.quiet_nodes);
  ILUMOTableExt2* ext = t.ext();
  // Called with no buffer, ChangedRecords answers how many words a cursor for this table takes.
  // ChangedSince is asked the same way below, and its state has a size of its own.
  std::vector<uint64_t> open(
      static_cast<size_t>(ext->ChangedRecords(nullptr, 0, nullptr, nullptr)));
  // As large as the open cursor but never passed to OpenChanges, which is what makes it the \"not
  // open\" case.
  std::vector<uint64_t> shut(open.size());
  std::vector<uint64_t> since(static_cast<size_t>(ext->ChangedSince(nullptr, 0, nullptr, nullptr)));
  const auto words = static_cast<uint32_t>(open.size());
  if (ext->OpenChanges(open.data(), words) != 0) Fault("OpenChanges");
  uint64_t reported = 0;
  // A first poll may report records from before it, so each of the three states is polled once
  // here, outside the timing, and the count is then cleared. From that point on nothing writes to
  // the table.
  ext->ChangedRecords(open.data(), words, &Count, &reported);
  ext->ChangedRecords(shut.data(), words, &Count, &reported);
  ext->ChangedSince(since.data(), static_cast<uint32_t>(since.size()), &Count, &reported);
  reported = 0;
  Series series;
  // Repetitions below zero are warm-up: they run in full and are dropped before recording. With
  // warmup=1 and reps=3, rep goes -1, 0, 1, 2 and three samples are kept.
  for (int rep = -o.warmup; rep < o.reps; ++rep) {
    // A batch of 1000 polls against 4 for the other two ways, so that the clock read after each
    // batch is spread over many calls where a single call is expected to be short.
    const double a = PerRound(o.min_ms, 1000,
                              [&] { ext->ChangedRecords(open.data(), words, &Count, &reported); });
    const double b =
        PerRound(o.min_ms, 4, [&] { ext->ChangedRecords(shut.data(), words, &Count, &reported); });
    const double c = PerRound(o.min_ms, 4, [&] {
      ext->ChangedSince(since.data(), static_cast<uint32_t>(since.size()), &Count, &reported);
    });
    if (rep < 0) continue;
    series.Record("empty poll", "lumo ChangedRecords, open cursor", a * 1e9, "ns", false);
    series.Record("empty poll", "ChangedRecords, cursor not open", b * 1e9, "ns", false);
    series.Record("empty poll", "ChangedSince", c * 1e9, "ns", false);
  }
  // The callbacks of all timed polls share this counter, warm-up included. Anything but zero means
  // a poll did more than find the table quiet, and its time would not be that of an empty poll.
  if (reported != 0) Fault("a quiet table's poll reported records");
  ext->CloseChanges(open.data(), words);
  series.AddTo(group, report);
}

// With o.changed of the records changed (distinct, random) before each
// round: a poll and the copies of what it reported (ChangesOf), the old way
// (ChangedSince and a CopyOut by key of each record it reports), and a copy
// of every record compared with the last copy of it.
void PollAndCopy(const ChangesOptions& o, Table& t, const std::string& group, Report& report) {
  const uint32_t n = t.size();
  // At least one record changes, however small the share: n=1000 with a share of 0.01 gives 10,
  // while a share of 0.0001 gives 0.1, cut to 0 and raised to 1.
  const auto changed = std::max<uint32_t>(1, static_cast<uint32_t>(n * o.changed));
  ILUMOTableExt2* ext = t.ext();
  lumo::client::ChangesOf<Bytes> changes{lumo::client::TableRef(t.table())};
  // Each way of finding changes keeps its own state: this cursor, `since`, `cache` and `raw`. All
  // four are brought up to date before the first change, so every way later sees exactly the
  // changes of the current repetition, whichever way ran before it.
  changes.Poll();
  std::vector<uint64_t> since(static_cast<size_t>(ext->ChangedSince(nullptr, 0, nullptr, nullptr)));
  std::vector<const DataRef*> old_way;
  // No callback is given: the call only moves `since` past the inserts.
  ext->ChangedSince(since.data(), static_cast<uint32_t>(since.size()), nullptr, nullptr);
  std::vector<Bytes> cache(n), scratch(64);
  std::vector<int64_t> copied(64);
  // Fills the baseline that the compare-everything way is checked against, 64 records a call with
  // a shorter last call: n=100 is copied as 64 and 36.
  for (uint32_t i = 0; i < n; i += 64) {
    ext->CopyRecords(&t.records()[i], std::min<uint32_t>(64, n - i), 0, &cache[i], kRecordSize,
                     kRecordSize, copied.data());
  }
  uint64_t state = 0x2545F4914F6CDD1Dull;
  uint64_t stamp = 1;
  std::vector<uint32_t> picks(n);
  for (uint32_t i = 0; i < n; ++i) picks[i] = i;
  // The first `changed` steps of a shuffle: step k swaps in a pick from positions k to n-1, so no
  // record is drawn twice in one call. With n=5 and changed=2 it draws from positions 0-4, then
  // from 1-4. Being distinct matters because the checks below compare the number of records
  // reported with `changed`. The ever-growing stamp makes each write differ from the value before
  // it, so the byte comparison can't miss one.
  const auto change = [&] {
    for (uint32_t k = 0; k < changed; ++k) {
      std::swap(picks[k], picks[k + RandomBelow(NextRandom(state), n - k)]);
      t.Update(picks[k], ++stamp);
    }
  };
  Series series;
  const char* const kPoll = "lumo poll + copies (ChangesOf)";
  const char* const kOld = "ChangedSince + KeyOf + CopyOut";
  const char* const kAll = "copy and compare every record";
  // The parts of a poll and its copies, through the calls themselves: a
  // cursor of their own, open, and the records' copies into one array.
  std::vector<uint64_t> raw(static_cast<size_t>(ext->ChangedRecords(nullptr, 0, nullptr, nullptr)));
  const auto raw_words = static_cast<uint32_t>(raw.size());
  if (ext->OpenChanges(raw.data(), raw_words) != 0) Fault("OpenChanges");
  // Brings the newly opened cursor up to date before any timing, as was done for the other states.
  ext->ChangedRecords(raw.data(), raw_words, nullptr, nullptr);
  std::vector<const DataRef*> reported;
  // Room for every record up front, here and in the two arrays below, so the timed section never
  // grows a vector, even if all n records are reported.
  reported.reserve(n);
  std::vector<Bytes> copies(n);
  std::vector<int64_t> copies_copied(n);
  // The ways take the same changes, in an order that turns with each
  // repetition (the first brings the changed records into the cache).
  for (int rep = -o.warmup; rep < o.reps; ++rep) {
    // One set of changes per repetition, made outside the timing and consumed by all four ways
    // below.
    change();
    double poll = 0, old = 0, all = 0, alone = 0, copies_alone = 0;
    for (int k = 0; k < 4; ++k) {
      // Rotates the starting way: the first repetition runs 0, 1, 2, 3, the second 1, 2, 3, 0. The
      // cost of bringing freshly changed records into the cache thus falls on a different way each
      // time.
      const int way = (k + rep + o.warmup) % 4;
      const auto start = Clock::now();
      if (way == 3) {
        reported.clear();
        ext->ChangedRecords(
            raw.data(), raw_words,
            [](void* context, const DataRef* record) {
              static_cast<std::vector<const DataRef*>*>(context)->push_back(record);
            },
            &reported);
        // Read before the copies start, which splits the work of way 0 into finding the records
        // and copying them.
        alone = SecondsSince(start);
        const auto copying = Clock::now();
        ext->CopyRecords(reported.data(), static_cast<uint32_t>(reported.size()), 0, copies.data(),
                         kRecordSize, kRecordSize, copies_copied.data());
        copies_alone = SecondsSince(copying);
      } else if (way == 0) {
        const size_t polled = changes.Poll();
        poll = SecondsSince(start);
        // The picks are distinct and the cursor was up to date, so the poll must report exactly
        // `changed` records; fewer would be lost changes, more would be extra copies in the
        // timing.
        if (polled != changed) {
          Fault("a poll reported " + std::to_string(polled) + " of " + std::to_string(changed) +
                " changed records");
        }
      } else if (way == 1) {
        old_way.clear();
        ext->ChangedSince(
            since.data(), static_cast<uint32_t>(since.size()),
            [](void* context, const DataRef* record) {
              static_cast<std::vector<const DataRef*>*>(context)->push_back(record);
            },
            &old_way);
        // Each reported record costs a KeyOf and then a lookup by that key in CopyOut, which is
        // the extra work this way is here to show. The 8-byte buffer is enough because these
        // tables hold 'I' keys only. The number of records found is not checked against `changed`;
        // it is reported as a figure of its own.
        for (size_t j = 0; j < old_way.size(); ++j) {
          char key[8];
          const int64_t length = ext->KeyOf(old_way[j], key, sizeof key);
          DataRef ref{key, static_cast<uint32_t>(length)};
          // Goes round the 64 scratch slots, so the destination stays small whatever the number of
          // records.
          ext->CopyOut(&ref, 0, &scratch[j % 64], kRecordSize);
        }
        old = SecondsSince(start);
      } else {
        uint32_t differ = 0;
        for (uint32_t i = 0; i < n; i += 64) {
          const uint32_t m = std::min<uint32_t>(64, n - i);
          ext->CopyRecords(&t.records()[i], m, 0, scratch.data(), kRecordSize, kRecordSize,
                           copied.data());
          for (uint32_t j = 0; j < m; ++j) {
            if (std::memcmp(&scratch[j], &cache[i + j], kRecordSize) == 0) continue;
            // Keeps the baseline current. Without it, this record would still differ in the next
            // repetition and the count below would come out too high.
            cache[i + j] = scratch[j];
            ++differ;
          }
        }
        all = SecondsSince(start);
        // Every write used a fresh stamp and the baseline held the previous contents, so the
        // number of differing records must equal the number changed.
        if (differ != changed) Fault("copies found " + std::to_string(differ) + " changed records");
      }
    }
    if (rep < 0) continue;
    series.Record("poll and copy the changed records", kPoll, poll * 1e6, "us", false);
    series.Record("poll and copy the changed records", kOld, old * 1e6, "us", false);
    series.Record("poll and copy the changed records", kAll, all * 1e6, "us", false);
    series.Record("poll and copy the changed records", "ChangedRecords alone", alone * 1e6, "us",
                  false);
    series.Record("poll and copy the changed records", "CopyRecords of those alone",
                  copies_alone * 1e6, "us", false);
    series.Record("records the poll reported", kOld, static_cast<double>(old_way.size()), "records",
                  false);
  }
  // Closed while the table is still alive, so the workloads that follow on the same table do not
  // run with this cursor open.
  ext->CloseChanges(raw.data(), raw_words);
  // A ratio of two medians, not a median of ratios: 500 us for copying everything against 20 us
  // for the poll gives 25x.
  const double share = series.MedianOf("poll and copy the changed records", kAll) /
                       series.MedianOf("poll and copy the changed records", kPoll);
  series.AddTo(group, report);
  report.Add({group, "copying every record over the poll and copies", kPoll, share, "x", true});
}

// Copies of the 8 bytes an update writes, and of whole records, in a random
// order: by record, and by key.
void Copies(const ChangesOptions& o, Table& t, const std::string& group, Report& report) {
  ILUMOTableExt2* ext = t.ext();
  const uint32_t n = t.size();
  // At least n copies a round, so even the largest table is walked in full, and at least a
  // million, so small tables are walked many times: n=1000 is gone through 1000 times a round.
  const uint64_t rounds = std::max<uint32_t>(n, 1000000);
  uint64_t sink = 0;
  Series series;
  alignas(16) char whole[64][kRecordSize];
  uint64_t eight[64];
  int64_t copied[64];
  for (int rep = -o.warmup; rep < o.reps; ++rep) {
    // Answers seconds per copy: PerRound gives the time of a round of `rounds` copies, which is
    // then divided by that number. An 8-byte copy starts where an update writes; any other length
    // starts at the head of the record.
    const auto one = [&](bool by_record, uint32_t length) {
      uint32_t j = 0;
      return PerRound(
                 o.min_ms, 1,
                 [&] {
                   for (uint64_t k = 0; k < rounds; ++k) {
                     const int64_t got =
                         by_record
                             ? ext->CopyRecord(t.shuffled()[j], length == 8 ? kUpdateOffset : 0,
                                               whole[0], length)
                             : ext->CopyOut(&t.refs()[j], length == 8 ? kUpdateOffset : 0, whole[0],
                                            length);
                     // Using both the result and a copied byte keeps the compiler from dropping
                     // the call; the sum is looked at once, after the last repetition.
                     sink += static_cast<uint64_t>(got) + static_cast<unsigned char>(whole[0][0]);
                     if (++j == n) j = 0;
                   }
                 }) /
             static_cast<double>(rounds);
    };
    const auto many = [&](bool by_record) {
      uint32_t j = 0;
      return PerRound(o.min_ms, 1,
                      [&] {
                        for (uint64_t k = 0; k < rounds; k += 64) {
                          const uint32_t m = std::min<uint32_t>(64, n - j);
                          sink += by_record ? ext->CopyRecords(&t.shuffled()[j], m, kUpdateOffset,
                                                               eight, 8, 8, copied)
                                            : ext->CopyMany(&t.refs()[j], m, kUpdateOffset, eight,
                                                            8, 8, copied);
                          sink += eight[0];
                          j += m;
                          if (j == n) j = 0;
                        }
                      }) /
             static_cast<double>(rounds);
    };
    const double record8 = one(true, 8), key8 = one(false, 8);
    const double record128 = one(true, kRecordSize), key128 = one(false, kRecordSize);
    const double records64 = many(true), keys64 = many(false);
    if (rep < 0) continue;
    // Seconds per copy become millions of copies a second: 50 ns is 5e-8, and 1e-6 / 5e-8 is 20
    // Mops/s.
    series.Record("copy 8 bytes, a record a call", "lumo CopyRecord", 1e-6 / record8, "Mops/s",
                  true);
    series.Record("copy 8 bytes, a record a call", "CopyOut by key", 1e-6 / key8, "Mops/s", true);
    series.Record("copy the record, a record a call", "lumo CopyRecord", 1e-6 / record128, "Mops/s",
                  true);
    series.Record("copy the record, a record a call", "CopyOut by key", 1e-6 / key128, "Mops/s",
                  true);
    series.Record("copy 8 bytes, 64 records a call", "lumo CopyRecords", 1e-6 / records64, "Mops/s",
                  true);
    series.Record("copy 8 bytes, 64 records a call", "CopyMany by key", 1e-6 / keys64, "Mops/s",
                  true);
  }
  series.AddTo(group, report);
  if (sink == 1) std::fprintf(stderr, " ");  // keeps the copies
}

// `count` distinct random records of t, by insertion index.
std::vector<uint32_t> Basket(uint32_t n, uint32_t count, uint64_t seed) {
  std::vector<uint32_t> picks;
  uint64_t state = seed;
  // Draws again when an index is already there, so `count` must not exceed n or the loop cannot
  // end. The search is linear, which suits small baskets. The same arguments give the same basket,
  // and FeedRate relies on that to find a key each waiter watches.
  while (picks.size() < count) {
    const uint32_t i = RandomBelow(NextRandom(state), n);
    if (std::find(picks.begin(), picks.end(), i) == picks.end()) picks.push_back(i);
  }
  return picks;
}

// A watch of the keys of some records, open for its life.
class Watching {
 public:
  Watching(ILUMOTableExt2* ext, std::vector<DataRef> keys) : ext_(ext), keys_(std::move(keys)) {
    const auto count = static_cast<uint32_t>(keys_.size());
    // OpenWatch is called twice: with no buffer it answers the number of words needed, then it
    // opens the watch in words_ and answers 0 on success.
    words_.resize(static_cast<size_t>(ext_->OpenWatch(keys_.data(), count, nullptr, 0)));
    if (ext_->OpenWatch(keys_.data(), count, words_.data(), size()) != 0) Fault("OpenWatch");
    // Without this call the first real Wait would return at once with every key, and WakeLatency
    // would take that for a wake.
    ext_->WaitWatch(words_.data(), size(), nullptr, nullptr, 0);  // a new watch reports all
  }
  // Runs before words_ is freed, so the watch is closed while its words still exist. The table
  // must outlive this object.
  ~Watching() { ext_->CloseWatch(words_.data(), size()); }
  // A copy would carry the words of the same watch and close it a second time.
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
  // WaitWatch, calling fn(index, record) for each key reported.
  template <class Fn>
  int64_t Wait(uint32_t timeout_us, Fn& fn) {
    // The lambda captures nothing, so it converts to the plain function pointer the call takes;
    // `fn` travels as the context pointer, which is why it is taken by reference and must be a
    // named object.
    return ext_->WaitWatch(
        words_.data(), size(),
        [](void* context, uint32_t i, const DataRef* record) {
          (*static_cast<Fn*>(context))(i, record);
        },
        &fn, timeout_us);
  }

 private:
  // The size of the watch state in words, not the number of keys.
  uint32_t size() const { return static_cast<uint32_t>(words_.size()); }
  ILUMOTableExt2* ext_;
  std::vector<DataRef> keys_;
  std::vector<uint64_t> words_;
};

std::vector<DataRef> KeysOf(const Table& t, const std::vector<uint32_t>& picks) {
  std::vector<DataRef> keys;
  for (const uint32_t i : picks) keys.push_back(t.Key(i));
  return keys;
}

// Nearest rank, on samples the caller has already sorted in ascending order. For 5 samples and
// q=0.5 the rank is ceil(2.5)=3, so the third is answered; for 200 samples and q=0.999 it is
// ceil(199.8)=200, the largest. The clamp keeps q=0 on the first sample.
double Percentile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// The floor of a wake on this machine: a thread asleep in the OS (a futex)
// woken by another that stamps the clock just before it moves the word, in
// the pattern of the feed below (a wake every 200 us or more); the time from
// the stamp to the sleeper's return. Empty where there is no futex.
std::vector<double> FutexWakes(int ms) {
  std::vector<double> wakes;
#if defined(__linux__)
  std::atomic<uint32_t> word{0};
  std::atomic<int64_t> moved_at{0};
  std::atomic<bool> asleep{false}, stop{false};
  const auto futex = [&](int op, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
  };
  std::thread sleeper([&] {
    PinThread(2);
    while (!stop.load()) {
      const uint32_t seen = word.load();
      asleep.store(true);
      futex(FUTEX_WAIT_PRIVATE, seen);
      // Read right after the call returns, before anything else, so the check and the push below
      // do not count as wake time.
      const int64_t now = NowNs();
      // The wait can also return without the word having moved; such a return has no stamp of its
      // own and is left out.
      if (word.load() != seen) wakes.push_back(static_cast<double>(now - moved_at.load()) / 1e3);
    }
  });
  PinThread(1);
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    while (!asleep.exchange(false)) std::this_thread::yield();
    const auto due = Clock::now() + std::chrono::microseconds(200 + 100 * (wakes.size() % 4));
    while (Clock::now() < due) {
    }
    // The stamp goes first: a sleeper that sees the moved word must find the stamp that belongs to
    // it.
    moved_at.store(NowNs());
    // The word must change before the wake, since the sleeper takes an unchanged word for a return
    // to be ignored.
    word.fetch_add(1);
    futex(FUTEX_WAKE_PRIVATE, 1);
  }
  stop.store(true);
  word.fetch_add(1);
  futex(FUTEX_WAKE_PRIVATE, 1);
  sleeper.join();
  PinThread(0);
#else
  (void)ms;
#endif
  return wakes;
}

// A feed paced at o.feed_rate over random records; now and then, while its
// waiter sleeps (it went back to its wait 200 us ago at least), one of the
// waiter's keys instead, stamping the clock just before its release. The
// waiter, woken, takes the time from that stamp to its return. Beside it,
// the machine's floor (FutexWakes).
void WakeLatency(const ChangesOptions& o, Table& t, const std::string& group, Report& report) {
  const uint32_t n = t.size();
  const std::vector<uint32_t> basket = Basket(n, o.watched, 77);
  Watching watch(t.ext(), KeysOf(t, basket));
  // Also the hand-over between the threads: the feeder stamps only when it finds 0, and the waiter
  // sets it back to 0 when it takes the stamp, so at most one timed wake is under way.
  std::atomic<int64_t> closed_at{0};    // the watched bracket's close, 0 when none waits
  std::atomic<int64_t> returned_at{0};  // the waiter's last return
  std::atomic<bool> stop{false};
  std::vector<double> wakes;
  // Space for about a million samples, so that recording one does not normally reallocate in the
  // waiter.
  wakes.reserve(1 << 20);
  std::thread waiter([&] {
    PinThread(2);
    auto took = [&](uint32_t, const DataRef*) {};
    while (!stop.load(std::memory_order_relaxed)) {
      // Nothing reported, for example because the 20 ms ran out: go back and look at the stop
      // flag.
      if (watch.Wait(20000, took) <= 0) continue;
      const int64_t now = NowNs();
      // Takes the stamp and clears it in one step. It is 0 when the wake came from an ordinary
      // feed update that happened to hit a watched key; such wakes are not timed, but they still
      // count as a return below.
      const int64_t closed = closed_at.exchange(0, std::memory_order_acq_rel);
      if (closed != 0) wakes.push_back(static_cast<double>(now - closed) / 1e3);
      returned_at.store(NowNs());
    }
  });
  PinThread(1);
  // The number of updates is fixed in advance from rate and time: 500000 a second for 2000 ms
  // makes 1000000 updates, one due every 2000 ns.
  const auto total = static_cast<uint64_t>(o.feed_rate * o.ms / 1000.0);
  const double period_ns = 1e9 / o.feed_rate;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto start = Clock::now();
  uint64_t made = 0;
  for (; made < total; ++made) {
    // Due times are counted from the start, not from the last update, so one slow update does not
    // shift all later ones; a feed that falls behind runs without pause until it has caught up.
    const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(made * period_ns));
    while (Clock::now() < due) {
    }
    const int64_t now = NowNs();
    // Three conditions: no timed wake is pending, the waiter returned more than 200000 ns ago and
    // so should be asleep again, and a 1 in 64 draw. The draw comes last and is made only when the
    // first two hold; it spreads the timed wakes out instead of firing at the first chance.
    const bool watched = closed_at.load(std::memory_order_relaxed) == 0 &&
                         now - returned_at.load(std::memory_order_relaxed) > 200000 &&
                         RandomBelow(NextRandom(state), 64) == 0;
    if (watched) {
      t.Update(basket[RandomBelow(NextRandom(state), o.watched)], made, &closed_at);
    } else {
      t.Update(RandomBelow(NextRandom(state), n), made);
    }
  }
  // The rate reached, which can be below o.feed_rate when the updates cannot keep the pace.
  const double rate = static_cast<double>(made) / SecondsSince(start);
  // Set before the update, so that the waiter finds the flag up when this update wakes it. The
  // waiter is joined before `watch` goes out of scope and closes.
  stop.store(true);
  t.Update(basket[0], 0);  // wakes the waiter to see the stop
  waiter.join();
  PinThread(0);
  const std::string store = "lumo WaitWatch, " + std::to_string(o.watched) + " keys";
  // Run after the feed has ended, for the same length of time and on the same two cores, so the
  // two distributions can be set side by side.
  std::vector<double> floor = FutexWakes(o.ms);
  for (const auto& [name, samples] :
       {std::pair{store, &wakes}, std::pair{std::string("futex wake alone"), &floor}}) {
    // A feed with no timed wake, or a platform without futexes, gets no rows instead of rows of
    // zeros.
    if (samples->empty()) continue;
    // Percentile and the maximum taken from back() both need ascending order.
    std::sort(samples->begin(), samples->end());
    report.Add({group, "wake p50", name, Percentile(*samples, 0.5), "us", false});
    report.Add({group, "wake p99", name, Percentile(*samples, 0.99), "us", false});
    report.Add({group, "wake p99.9", name, Percentile(*samples, 0.999), "us", false});
    report.Add({group, "wake max", name, samples->back(), "us", false});
    report.Add({group, "wakes timed", name, static_cast<double>(samples->size()), "wakes", true});
  }
  report.Add({group, "feed rate", store, rate / 1e6, "M updates/s", true});
}

// The feed at full speed over random records for o.ms, with no waiter, with
// o.waiters waiters of o.watched keys each (each copies what it is told of),
// and with a cursor open and polled each millisecond; the repetitions take
// the three in turn.
void FeedRate(const ChangesOptions& o, Table& t, const std::string& group, Report& report) {
  const uint32_t n = t.size();
  // One timed run of the feed; `beside` picks the company: 0 none, 1 the waiters, 2 a single
  // polling thread. It answers updates a second.
  const auto run = [&](int beside) {
    std::atomic<bool> stop{false};
    // Counts the helpers that have finished setting up. The feed starts its clock only when all of
    // them have, so opening watches and first polls stay out of the rate.
    std::atomic<uint32_t> ready{0};
    std::vector<std::thread> others;
    const uint32_t helpers = beside == 1 ? o.waiters : beside == 2 ? 1 : 0;
    for (uint32_t w = 0; w < helpers; ++w) {
      others.emplace_back([&, w] {
        PinThread(2 + w);
        if (beside == 1) {
          // The seed depends only on w, so the feeder can rebuild this basket at the end and
          // update a key that this waiter watches.
          Watching watch(t.ext(), KeysOf(t, Basket(n, o.watched, 1000 + w)));
          uint64_t copy[2];
          auto took = [&](uint32_t, const DataRef* record) {
            t.ext()->CopyRecord(record, kUpdateOffset, copy, sizeof copy);
          };
          ready.fetch_add(1);
          while (!stop.load(std::memory_order_relaxed)) watch.Wait(50000, took);
        } else {
          lumo::client::Changes changes{lumo::client::TableRef(t.table())};
          // Takes what a new cursor reports at first, before the helper declares itself ready.
          changes.Poll();
          ready.fetch_add(1);
          while (!stop.load(std::memory_order_relaxed)) {
            changes.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      });
    }
    while (ready.load() < helpers) std::this_thread::yield();
    // The same seed in each run, so all three kinds of run update the same sequence of records and
    // differ only in what goes on beside them.
    uint64_t state = 0xD1B54A32D192ED03ull;
    uint64_t made = 0;
    PinThread(1);
    const auto start = Clock::now();
    const auto until = start + std::chrono::milliseconds(o.ms);
    while (Clock::now() < until) {
      // 256 updates between looks at the clock, which keeps its cost out of the rate; a run can go
      // past o.ms by at most one such batch.
      for (int k = 0; k < 256; ++k) t.Update(RandomBelow(NextRandom(state), n), ++made);
    }
    const double rate = static_cast<double>(made) / SecondsSince(start);
    PinThread(0);
    // Raised before the updates that wake the waiters, so a woken waiter sees it. The polling
    // helper needs no wake, as it looks at the flag after each 1 ms sleep.
    stop.store(true);
    if (beside == 1) {
      // Wakes each waiter to see the stop.
      for (uint32_t w = 0; w < o.waiters; ++w) t.Update(Basket(n, o.watched, 1000 + w)[0], 0);
    }
    for (std::thread& other : others) other.join();
    return rate;
  };
  Series series;
  const std::string waiting =
      std::to_string(o.waiters) + " waiters of " + std::to_string(o.watched) + " keys";
  for (int rep = -o.warmup; rep < o.reps; ++rep) {
    // The three runs follow one another within each repetition, so slow drift of the machine
    // touches them all alike.
    const double none = run(0), waiters = run(1), polled = run(2);
    if (rep < 0) continue;
    series.Record("feed rate", "lumo, no waiter", none / 1e6, "M updates/s", true);
    series.Record("feed rate", "lumo, " + waiting, waiters / 1e6, "M updates/s", true);
    series.Record("feed rate", "lumo, an open cursor polled each ms", polled / 1e6, "M updates/s",
                  true);
    // The ratio is taken within a repetition, where both runs are close in time, and the median is
    // over these ratios: 9 M updates/s with waiters against 10 without gives 0.9x.
    series.Record("feed rate with waiters over none", waiting, waiters / none, "x", true);
  }
  series.AddTo(group, report);
}

}  // namespace

void RunChanges(const ChangesOptions& o, Report& report) {
  QuietPoll(o, report);
  for (const uint32_t n : o.sizes) {
    const std::string group = "changes I keys N=" + std::to_string(n);
    std::fprintf(stderr, "running %s\n", group.c_str());
    // One table serves all four workloads of this size. They leave its records changed but add and
    // remove none, so the pointers and keys gathered at construction hold throughout.
    Table t(n);
    char share[64];
    std::snprintf(share, sizeof share, "; %g%% changed", o.changed * 100);
    PollAndCopy(o, t, group + share, report);
    Copies(o, t, group, report);
    char feed[64];
    std::snprintf(feed, sizeof feed, "; feed %.0f/s", o.feed_rate);
    WakeLatency(o, t, "wake I keys N=" + std::to_string(n) + feed, report);
    FeedRate(o, t, "feed I keys N=" + std::to_string(n), report);
  }
}

}  // namespace bench
