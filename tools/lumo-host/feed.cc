/*
 * Loads the same instruments into two tables, then has one thread update them while others read at
 * random, to show that no reader meets a half-written record and no update is lost. Load must come
 * before Run, because it stores the record addresses that the feed compares on every update. The
 * threads of a run share a RunState: the first failure stored there stops them all, and Run raises
 * it as a HostError once they are joined. After a run without failure, VerifyFinal works out from
 * the tick count alone which sequence each record must hold.
 */
#include "feed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "host_error.h"
#include "record.h"

namespace lumo_host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxHashNodes = 1u << 20;
// The time limit is looked at only here, so a run can pass its deadline by up to this many
// updates, and one limited to fewer ticks never looks at it. The progress count moves in the same
// steps.
constexpr uint64_t kTicksPerCheck = 1024;  // updates between looks at the clock

[[noreturn]] void Fault(const std::string& message) { throw HostError(kExitPluginFault, message); }

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t NanosSince(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // A count below zero would wrap to a huge value when made unsigned, so it becomes 0.
  return ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
}

// What the threads of one run share.
class RunState {
 public:
  // Keeps the first failure and stops every thread.
  void Fail(std::string message) {
    std::lock_guard<std::mutex> hold(mutex_);
    // An empty string means no failure yet, so callers must pass a message with text in it.
    if (failure_.empty()) failure_ = std::move(message);
    // Relaxed order is enough because the flag carries no data: the message is read under the
    // mutex.
    stop.store(true, std::memory_order_relaxed);
  }
  std::string failure() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failure_;
  }
  // Sets the totals and the flag under one lock, so whoever sees the feed done also sees its final
  // numbers.
  void FinishFeed(uint64_t made, double seconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    ticks_made_ = made;
    feed_seconds_ = seconds;
    feed_done_ = true;
    done_.notify_all();
  }
  // Waits at most `timeout` for the feed to finish; answers whether it has.
  bool WaitFeed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate covers a feed that finished before the wait began as well as spurious
    // wake-ups.
    return done_.wait_for(hold, timeout, [this] { return feed_done_; });
  }
  uint64_t ticks_made() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ticks_made_;
  }
  double feed_seconds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return feed_seconds_;
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ticks{0};  // for the progress line
  std::atomic<uint64_t> reads{0};
  LatencyHistogram updates;             // the feed's, written by it alone
  std::vector<LatencyHistogram> timed;  // one per reader, each written by it alone

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::string failure_;  // guarded by mutex_, and the rest below
  bool feed_done_ = false;
  uint64_t ticks_made_ = 0;
  double feed_seconds_ = 0;
};

std::string Describe(const char* table, const Instrument& instrument) {
  return std::string(table) + " record " + instrument.symbol + " (id " +
         std::to_string(instrument.id) + ")";
}

// Calls fn with instrument's key for a table of `key_type`, as the helpers
// take it: a view of the symbol text, or the id.
template <class Fn>
void WithKey(char key_type, const Instrument& instrument, Fn&& fn) {
  if (key_type == 'S') {
    fn(lumo::client::TextView(instrument.symbol));
  } else {
    fn(lumo::client::IntKey(instrument.id));
  }
}

}  // namespace

MarketFeed::MarketFeed(ILUMOService* service, std::vector<Instrument> instruments, bool table_calls)
    : service_(service),
      instruments_(std::move(instruments)),
      table_calls_(table_calls),
      tables_{{kBySymbol, 'S', nullptr, {}, {}, {}}, {kById, 'I', nullptr, {}, {}, {}}} {}

const char* MarketFeed::calls() const {
  bool extension = true;
  // Both tables must offer the extension for it to be reported; one without it is enough for the
  // other answers.
  for (const Table& t : tables_) extension = extension && t.ref.extension() != nullptr;
  if (extension) return "table extension (updates AcquireWrite/ReleaseWrite, reads CopyOut)";
  if (table_calls_) {
    return "table calls (updates FindForUpdate/EndUpdate, reads ReadLock/Find/ReadUnlock)";
  }
  return "table calls (updates FindForUpdate/EndUpdate, reads ReadLock/Find/ReadUnlock): "
         "no extension offered";
}

bool MarketFeed::ReadRecord(const Table& t, size_t i, InstrumentRecord* copy) const {
  std::optional<InstrumentRecord> read;
  WithKey(t.key_type, instruments_[i], [&](auto key) {
    read = lumo::client::ReadCopy<InstrumentRecord>(t.ref, std::move(key));
  });
  // The keys never change: a copy holding other keys is another record's.
  if (!read || std::memcmp(read->symbol, instruments_[i].symbol, kSymbolSize) != 0 ||
      read->id != instruments_[i].id) {
    // The caller's copy is left untouched on this path, so it must not be used after false.
    return false;
  }
  *copy = *read;
  return true;
}

// One hash node for every eight instruments, at least one: 1000 instruments give 125 nodes, and 5
// give 0, raised to 1.
uint32_t MarketFeed::hash_nodes() const {
  return std::clamp<uint32_t>(static_cast<uint32_t>(instruments_.size() / 8), 1, kMaxHashNodes);
}

// The keys point into instruments_ and own nothing, so that vector must not grow or be reassigned
// while they are in use. A text key's length leaves out the NUL, so AAAA has length 4; an id key
// is the number's raw bytes.
void MarketFeed::FillKeys(Table& t) {
  t.keys.resize(instruments_.size());
  for (size_t i = 0; i < instruments_.size(); ++i) {
    Instrument& instrument = instruments_[i];
    t.keys[i] =
        t.key_type == 'S'
            ? DataRef{instrument.symbol, static_cast<uint32_t>(std::strlen(instrument.symbol))}
            : DataRef{reinterpret_cast<char*>(&instrument.id), sizeof instrument.id};
  }
}

// Fills and checks one table completely before creating the next. Each table pointer is stored at
// once, so when a later step raises a fault the destructor still frees what was created.
void MarketFeed::Load() {
  const auto node_count = static_cast<int32_t>(hash_nodes());
  for (Table& t : tables_) {
    t.table = service_->CreateTable(t.name, node_count, t.key_type, 0);
    if (t.table == nullptr) Fault(std::string("CreateTable(") + t.name + ") answered null");
    t.ref = lumo::client::TableRef(t.table, table_calls_
                                                ? lumo::client::TableRef::kTableCallsOnly
                                                : lumo::client::TableRef::kExtensionWhereOffered);
    FillKeys(t);
    for (const Instrument& instrument : instruments_) {
      InstrumentRecord record = InitialRecord(instrument);
      DataRef value{reinterpret_cast<char*>(&record), sizeof record};
      // A text key lies inside the record it is inserted with.
      DataRef key = t.key_type == 'S'
                        ? DataRef{record.symbol, static_cast<uint32_t>(std::strlen(record.symbol))}
                        : DataRef{reinterpret_cast<char*>(&record.id), sizeof record.id};
      const int32_t answer = t.table->Insert(&key, &value);
      if (answer < 0) {
        Fault("Insert of " + Describe(t.name, instrument) + " answered " + std::to_string(answer));
      }
    }
    // Catches inserts that were answered without an error but did not each add a record.
    if (t.table->GetCount() != instruments_.size()) {
      Fault(std::string(t.name) + " counts " + std::to_string(t.table->GetCount()) +
            " records after " + std::to_string(instruments_.size()) + " inserts");
    }
    // Records never move, so the feed keeps these pointers.
    t.records.resize(instruments_.size());
    // Run has started no threads yet, so these lookups take no read lock.
    for (size_t i = 0; i < instruments_.size(); ++i) {
      DataRef* stored = t.table->Find(&t.keys[i]);
      InstrumentRecord copy;
      if (stored == nullptr || stored->length != sizeof copy) {
        Fault("Find of " + Describe(t.name, instruments_[i]) + " answered no record of its size");
      }
      std::memcpy(&copy, stored->data, sizeof copy);
      if (std::memcmp(copy.symbol, instruments_[i].symbol, kSymbolSize) != 0 ||
          copy.id != instruments_[i].id) {
        Fault("Find of " + Describe(t.name, instruments_[i]) + " answered the record of another instrument");
      }
      // Keeps the address of the table's own DataRef, not of its bytes; Run compares this address
      // to tell that an update reached the same record.
      t.records[i] = stored;
    }
  }
}

// Needs at least one instrument, since n is a divisor in the feed, the readers and VerifyFinal.
// The calling thread only reports progress and waits; the threads it starts hold references to its
// locals, so they must be joined before it returns.
FeedResult MarketFeed::Run(const FeedLimits& limits, const FeedProgress& progress) {
  RunState state;
  const size_t n = instruments_.size();
  // A spinning start gate: std::latch loses wake-ups with MinGW's GCC 12.
  struct {
    std::atomic<ptrdiff_t> left;
    void arrive_and_wait() {
      // Each thread takes one off the count and yields until it reaches zero. The count is the
      // readers plus the feed and the calling thread, so 2 readers make 4 arrivals.
      for (left.fetch_sub(1); left.load() > 0;) std::this_thread::yield();
    }
  } start{static_cast<ptrdiff_t>(limits.readers) + 2};

  // Tick t updates instrument t % n in both tables to sequence t / n + 1.
  std::thread feed([&] {
    start.arrive_and_wait();
    const Clock::time_point began = Clock::now();
    const auto deadline = began + std::chrono::seconds(limits.seconds);
    uint64_t t = 0;
    for (; t < limits.ticks && !state.stop.load(std::memory_order_relaxed); ++t) {
      const size_t i = t % n;
      InstrumentRecord record = InitialRecord(instruments_[i]);
      // With 1000 instruments, tick 2500 updates instrument 500 to sequence 3. The record is built
      // before the write access opens, which keeps the access down to one copy.
      Stamp(record, t / n + 1);
      const bool time_it = t % kUpdateTimedEvery == 0;
      for (Table& table : tables_) {
        const Clock::time_point bracket = time_it ? Clock::now() : Clock::time_point{};
        const DataRef* stored = nullptr;
        WithKey(table.key_type, instruments_[i], [&](auto key) {
          const lumo::client::WriteAccess access(table.ref, std::move(key));
          stored = access.record();
          // Writes only into the record Load found, so a wrong lookup overwrites nothing. The
          // access ends with this lambda; afterwards stored is compared as an address and not
          // followed.
          if (stored == table.records[i]) std::memcpy(access.data(), &record, sizeof record);
        });
        if (stored != table.records[i]) {
          state.Fail("the update of " + Describe(table.name, instruments_[i]) + " found " +
                     (stored == nullptr ? "no record" : "another record"));
          // Leaves only the loop over the tables; the stop flag set by Fail then ends the tick
          // loop.
          break;
        }
        if (time_it) state.updates.Add(NanosSince(bracket));
      }
      if ((t + 1) % kTicksPerCheck == 0) {
        state.ticks.store(t + 1, std::memory_order_relaxed);
        if (limits.seconds != 0 && Clock::now() >= deadline) {
          // The break skips the loop's own increment. Stopping after tick 1023 must report 1024
          // updates, or VerifyFinal would expect one too few of the last instrument.
          ++t;
          break;
        }
      }
    }
    // Reached after a failure too; without it the calling thread would wait for the feed forever.
    state.FinishFeed(t, SecondsSince(began));
  });

  // Sized before any reader starts, because each reader keeps a reference to its element and a
  // later resize could move them.
  state.timed.resize(limits.readers);
  std::vector<std::thread> readers;
  for (uint32_t r = 0; r < limits.readers; ++r) {
    readers.emplace_back([&, r] {
      LatencyHistogram& timed = state.timed[r];
      // The seed must not be zero, as xorshift would then stay at zero. Multiplying by r + 1 gives
      // each reader its own sequence, the same in every run.
      uint64_t rng = 0x9E3779B97F4A7C15ull * (r + 1);  // xorshift64
      uint64_t reads = 0;
      start.arrive_and_wait();
      while (!state.stop.load(std::memory_order_relaxed)) {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        // The lowest bit picks the table and the remaining bits the instrument, so the two choices
        // share no bits.
        Table& table = tables_[rng & 1];
        const size_t i = (rng >> 1) % n;
        InstrumentRecord copy;
        const bool time_it = reads % kReadTimedEvery == 0;
        const Clock::time_point bracket = time_it ? Clock::now() : Clock::time_point{};
        const bool read = ReadRecord(table, i, &copy);
        if (time_it) timed.Add(NanosSince(bracket));
        if (!read) {
          state.Fail("the read of " + Describe(table.name, instruments_[i]) +
                     " found no record or another record");
          break;
        }
        ++reads;
        // Checks the private copy after the access has ended, so the check neither holds up the
        // feed nor counts in the timed span.
        if (const std::string fault = CheckWhole(copy); !fault.empty()) {
          state.Fail(Describe(table.name, instruments_[i]) + " seen half-updated: " + fault);
          break;
        }
      }
      // Added once at the end, so the readers do not contend for a shared counter while they run.
      state.reads.fetch_add(reads, std::memory_order_relaxed);
    });
  }

  start.arrive_and_wait();
  const Clock::time_point began = Clock::now();
  while (!state.WaitFeed(std::chrono::milliseconds(100))) {
    if (progress) progress(state.ticks.load(std::memory_order_relaxed), SecondsSince(began));
  }
  // The feed is done by now; this ends the readers, which have no limit of their own.
  state.stop.store(true, std::memory_order_relaxed);
  feed.join();
  // The joins make everything the threads wrote visible here, so the histograms can be read
  // without a lock.
  for (std::thread& reader : readers) reader.join();

  // Raised only after the joins, since destroying a std::thread that is still joinable ends the
  // process.
  if (const std::string failure = state.failure(); !failure.empty()) Fault(failure);
  FeedResult result;
  result.ticks = state.ticks_made();
  result.reads = state.reads.load(std::memory_order_relaxed);
  result.seconds = state.feed_seconds();
  result.updates = state.updates;
  for (const LatencyHistogram& timed : state.timed) result.reads_timed.Merge(timed);
  VerifyFinal(result.ticks);
  return result;
}

void MarketFeed::VerifyFinal(uint64_t ticks) const {
  const uint64_t n = instruments_.size();
  for (const Table& t : tables_) {
    for (size_t i = 0; i < n; ++i) {
      // Each full round gives every instrument one update and the remainder goes to the first
      // ones: 2500 ticks over 1000 instruments leave 3 on numbers 0 to 499 and 2 on the rest. An
      // instrument the feed never reached must hold 0.
      const uint64_t want = ticks / n + (i < ticks % n ? 1 : 0);
      InstrumentRecord copy;
      if (!ReadRecord(t, i, &copy)) {
        Fault("the read of " + Describe(t.name, instruments_[i]) +
              " found no record or another record");
      }
      if (const std::string fault = CheckWhole(copy); !fault.empty()) {
        Fault(Describe(t.name, instruments_[i]) + " left half-updated: " + fault);
      }
      if (copy.seq_head != want) {
        Fault(Describe(t.name, instruments_[i]) + " holds update " + std::to_string(copy.seq_head) +
              ", the feed's last was " + std::to_string(want));
      }
    }
  }
}

void MarketFeed::FreeTables() {
  for (Table& t : tables_) {
    if (t.table != nullptr) t.table->Free();
    // Makes a second call do nothing for this table.
    t.table = nullptr;
  }
}

}  // namespace lumo_host
