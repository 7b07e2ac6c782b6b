// Waits for changes: a watch of keys (OpenWatch, WaitWatch, CloseWatch) and
// a cursor's wait (WaitChangedRecords). A waiter answers for a change of its
// own records, misses none, and answers 0 once its time is out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "change_fixture.h"
#include "ilumo_table_ext.h"
#include "support/attempt.h"
#include "table/lumo_table.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

using Clock = std::chrono::steady_clock;

// Ten records on four nodes, keys 1 to 3 watched.
class WatchOfThree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t id = 0; id < 10; ++id) ASSERT_GE(InsertInt(table.get(), id, "v"), 0);
    ext = Ext2(table.get());
  }
  TableHolder table{4, 'I'};
  ILUMOTableExt2* ext = nullptr;
  std::vector<uint32_t> ids = {1, 2, 3};
  const std::vector<DataRef> keys = IntKeys(ids);
};

TEST_F(WatchOfThree, OpensOnceAndRefusesWhatIsNotAWatch) {
  EXPECT_EQ(10, ext->OpenWatch(keys.data(), 3, nullptr, 0));
  std::vector<uint64_t> watch(10, 0);
  EXPECT_EQ(-1, ext->OpenWatch(nullptr, 3, watch.data(), 10));
  EXPECT_EQ(-1, ext->OpenWatch(keys.data(), 0, watch.data(), 4));
  EXPECT_EQ(-1, ext->OpenWatch(keys.data(), LUMO_BASKET_MAX_KEYS + 1, nullptr, 0));
  EXPECT_EQ(-1, ext->OpenWatch(keys.data(), 3, watch.data(), 9));
  EXPECT_EQ(-1, ext->WaitWatch(watch.data(), 10, nullptr, nullptr, 0)) << "not open";
  EXPECT_EQ(-1, ext->CloseWatch(watch.data(), 10));
  ASSERT_EQ(0, ext->OpenWatch(keys.data(), 3, watch.data(), 10));
  EXPECT_EQ(-1, ext->OpenWatch(keys.data(), 3, watch.data(), 10)) << "open already";
  EXPECT_EQ(-1, ext->WaitWatch(watch.data(), 9, nullptr, nullptr, 0));
  TableHolder other(4, 'I');
  EXPECT_EQ(-1, Ext2(other.get())->WaitWatch(watch.data(), 10, nullptr, nullptr, 0));
  EXPECT_EQ(-1, Ext2(other.get())->CloseWatch(watch.data(), 10));
  EXPECT_EQ(0, ext->CloseWatch(watch.data(), 10));

  // The table's places: every one taken, then one given back.
  std::vector<std::unique_ptr<KeyWatch>> watches;
  for (uint32_t i = 0; i < LUMO_WAIT_PLACES; ++i) {
    watches.push_back(std::make_unique<KeyWatch>(table.get(), keys));
    ASSERT_EQ(0, watches.back()->opened()) << i;
  }
  EXPECT_EQ(LUMO_NO_WAIT_PLACE, KeyWatch(table.get(), keys).opened());
  Cursor cursor(table.get(), true);
  cursor.Poll();
  int64_t answer = 0;
  cursor.Wait(0, &answer);
  EXPECT_EQ(LUMO_NO_WAIT_PLACE, answer);
  watches.pop_back();
  EXPECT_EQ(0, KeyWatch(table.get(), keys).opened());
}

// A copy of an open watch's words carries its place: the first of the two
// closed ends the watch, and the other is then not open (its wait and close
// refused). The table counted the watch off once: a waiter opened after it
// sleeps and is woken by its record's bracket, and every place can be taken.
TEST_F(WatchOfThree, AWatchAndItsCopyCloseOnce) {
  std::vector<uint64_t> watch(10, 0);
  ASSERT_EQ(0, ext->OpenWatch(keys.data(), 3, watch.data(), 10));
  std::vector<uint64_t> copy = watch;
  EXPECT_EQ(-1, ext->OpenWatch(keys.data(), 3, copy.data(), 10)) << "open already";
  EXPECT_EQ(0, ext->CloseWatch(copy.data(), 10));
  EXPECT_EQ(-1, ext->CloseWatch(watch.data(), 10)) << "closed through its copy";
  EXPECT_EQ(-1, ext->WaitWatch(watch.data(), 10, nullptr, nullptr, 0));

  {
    KeyWatch waiter(table.get(), keys);
    ASSERT_EQ(0, waiter.opened());
    waiter.Wait(0);  // its first report: every key
    std::atomic<bool> woke{false};
    std::thread sleeper([&] { woke.store(!waiter.Wait(20000000).empty()); });
    EXPECT_TRUE(
        Eventually([&] { return CLUMOTableTestPeer::WatchAsleep(*table.get(), waiter.data()); }));
    Bracket(table.get(), 2);
    EXPECT_TRUE(Eventually([&] { return woke.load(); })) << "the bracket's close woke no one";
    sleeper.join();
  }
  std::vector<std::unique_ptr<KeyWatch>> watches;
  for (uint32_t i = 0; i < LUMO_WAIT_PLACES; ++i) {
    watches.push_back(std::make_unique<KeyWatch>(table.get(), keys));
    ASSERT_EQ(0, watches.back()->opened()) << i;
  }
  EXPECT_EQ(LUMO_NO_WAIT_PLACE, KeyWatch(table.get(), keys).opened());
}

// One node, so that every record shares the watched ones' node: key 99 is
// absent at first, 7 is not watched.
TEST(Watch, ReportsItsChangedKeysOnlyAndAnswersOnTime) {
  TableHolder table(1, 'I');
  for (uint32_t id = 0; id < 10; ++id) ASSERT_GE(InsertInt(table.get(), id, "v"), 0);
  std::vector<uint32_t> ids = {1, 2, 99, 3};
  KeyWatch watch(table.get(), IntKeys(ids));
  ASSERT_EQ(0, watch.opened());
  EXPECT_EQ((std::set<uint32_t>{0, 1, 3}), watch.Wait(0)) << "a new watch reports its present keys";

  int64_t answer = -9;
  std::set<uint32_t> changed{~0u};
  ExpectTimesOut("a watch's wait with nothing changed", [&](std::chrono::microseconds timeout) {
    changed = watch.Wait(static_cast<uint32_t>(timeout.count()), &answer);
  });
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(0, answer);

  Bracket(table.get(), 7);
  EXPECT_TRUE(watch.Wait(0).empty()) << "another record of the node";
  Bracket(table.get(), 2);
  Bracket(table.get(), 2);
  EXPECT_EQ(std::set<uint32_t>{1}, watch.Wait(0));
  EXPECT_TRUE(watch.Wait(0).empty());

  uint32_t three = 3;
  DataRef key = IntKeyRef(three);
  DataRef* held = table->FindForUpdate(&key);
  ASSERT_NE(nullptr, held);
  EXPECT_EQ(std::set<uint32_t>{3}, watch.Wait(0)) << "while its bracket is open";
  EXPECT_TRUE(watch.Wait(0).empty());
  EXPECT_EQ(0, table->EndUpdate(&key));
  EXPECT_EQ(std::set<uint32_t>{3}, watch.Wait(0)) << "once it closed";

  ASSERT_GE(InsertInt(table.get(), 98, "v"), 0);
  EXPECT_TRUE(watch.Wait(0).empty());
  ASSERT_GE(InsertInt(table.get(), 99, "v"), 0);
  EXPECT_EQ(std::set<uint32_t>{2}, watch.Wait(0)) << "an absent key inserted";
  Bracket(table.get(), 99);
  EXPECT_EQ(std::set<uint32_t>{2}, watch.Wait(0));
}

// Waiters over disjoint baskets sleep beside a feed that, each round, updates
// records no one watches (most in the watched nodes), then one of a waiter's
// keys, writing the round into it: that waiter answers with the new round's
// record, and no other waiter answers with anything new. An answer may come
// twice for one bracket (once seen open, once closed), but no more: a waiter
// that answered for other records would answer far more often.
TEST(Watch, AWaiterWakesForItsOwnRecordsAlone) {
  constexpr uint32_t kWaiters = 4, kKeys = 16, kRecords = 1000, kRounds = 200;
  TableHolder table(64, 'I');
  for (uint32_t id = 0; id < kRecords; ++id) ASSERT_GE(InsertInt(table.get(), id, "vvvvvvvv"), 0);
  ILUMOTableExt2* ext = Ext2(table.get());
  struct Waiter {
    std::vector<uint32_t> ids;
    std::unique_ptr<KeyWatch> watch;
    std::atomic<uint64_t> answers{0};  // every answer
    std::atomic<uint64_t> news{0};     // answers with a round the waiter had not seen
    std::atomic<uint32_t> last{~0u};   // the key of its last news
  };
  std::vector<Waiter> waiters(kWaiters);
  for (uint32_t w = 0; w < kWaiters; ++w) {
    for (uint32_t k = 0; k < kKeys; ++k) waiters[w].ids.push_back(w + kWaiters * k * 7);
    waiters[w].watch = std::make_unique<KeyWatch>(table.get(), IntKeys(waiters[w].ids));
    ASSERT_EQ(0, waiters[w].watch->opened());
    ASSERT_EQ(size_t{kKeys}, waiters[w].watch->Wait(0).size());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (Waiter& waiter : waiters) {
    threads.emplace_back([&] {
      std::vector<uint32_t> rounds(kKeys, 0);
      while (!stop.load()) {
        const std::set<uint32_t> changed = waiter.watch->Wait(20000);
        if (changed.empty()) continue;
        waiter.answers.fetch_add(1);
        for (const uint32_t i : changed) {
          DataRef key = IntKeyRef(waiter.ids[i]);
          uint32_t round = 0;
          EXPECT_EQ(4, ext->CopyRecord(table->Find(&key), 4, &round, sizeof round));
          if (round == rounds[i]) continue;
          rounds[i] = round;
          waiter.last.store(waiter.ids[i]);
          waiter.news.fetch_add(1);
        }
      }
    });
  }
  const auto watched = [&](uint32_t id) {
    return std::any_of(waiters.begin(), waiters.end(), [&](const Waiter& x) {
      return std::find(x.ids.begin(), x.ids.end(), id) != x.ids.end();
    });
  };
  std::mt19937 random(7);
  std::vector<uint64_t> want(kWaiters, 0);
  bool woken = true;
  for (uint32_t round = 1; round <= kRounds && woken; ++round) {
    for (int other = 0; other < 3; ++other) {
      uint32_t id = static_cast<uint32_t>(random() % kRecords);
      while (watched(id)) id = (id + 1) % kRecords;
      Bracket(table.get(), id);
    }
    const uint32_t w = round % kWaiters;
    const uint32_t id = waiters[w].ids[random() % kKeys];
    DataRef key = IntKeyRef(const_cast<uint32_t&>(id));
    DataRef* record = table->ext()->AcquireWrite(&key);
    ASSERT_NE(nullptr, record);
    std::memcpy(record->data + 4, &round, sizeof round);
    ASSERT_EQ(0, table->ext()->ReleaseWrite(record));
    ++want[w];
    woken = Eventually([&] { return waiters[w].news.load() == want[w]; });
    EXPECT_TRUE(woken) << "round " << round << ": waiter " << w << " not woken";
    EXPECT_EQ(id, waiters[w].last.load());
    for (uint32_t x = 0; x < kWaiters; ++x) {
      EXPECT_EQ(want[x], waiters[x].news.load()) << "round " << round << ", waiter " << x;
    }
  }
  stop.store(true);
  for (Waiter& waiter : waiters) Bracket(table.get(), waiter.ids[0]);  // wakes it to see the stop
  for (std::thread& t : threads) t.join();
  for (uint32_t x = 0; x < kWaiters; ++x) {
    EXPECT_LE(waiters[x].answers.load(), 2 * want[x] + 2) << "waiter " << x;
  }
}

// Eight waiters over baskets of 64 random keys (shared keys too) beside a feed
// of two threads: each key a waiter reports had a bracket since the answer
// that last reported it began, and once the feed stops and the waiters have
// taken what is left, each holds the stamp every key's last bracket wrote.
TEST(Watch, NoChangeIsMissedBesideAFeed) {
  constexpr uint32_t kRecords = 4000, kWaiters = 8, kKeys = 64;
  LoggedTable table(500, kRecords);
  for (uint32_t id = 0; id < kRecords; ++id) table.Insert(id);
  std::atomic<bool> stop{false};
  std::atomic<bool> fed{false};     // the feed's last bracket closed and logged
  std::atomic<uint32_t> filled{0};  // waiters done with their run beside the feed
  std::vector<std::thread> feed;
  for (uint32_t parity = 0; parity < 2; ++parity) {
    feed.emplace_back([&, parity] {
      std::mt19937 random(41 + parity);
      while (!stop.load())
        table.Update((static_cast<uint32_t>(random() % kRecords) & ~1u) | parity);
    });
  }
  struct Result {
    uint64_t answers = 0, reported = 0, unjustified = 0, stale = 0;
  };
  std::vector<Result> results(kWaiters);
  std::vector<std::thread> waiters;
  for (uint32_t w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      std::mt19937 random(100 + w);
      std::vector<uint32_t> ids;
      for (uint32_t k = 0; k < kKeys; ++k)
        ids.push_back(static_cast<uint32_t>(random() % kRecords));
      KeyWatch watch(table.get(), IntKeys(ids));
      ASSERT_EQ(0, watch.opened());
      std::vector<const DataRef*> records;
      for (uint32_t& id : ids) {
        DataRef key = IntKeyRef(id);
        records.push_back(table.get()->Find(&key));
      }
      std::vector<uint64_t> copy(kKeys, 0), last_start(kKeys, 0);
      Result& r = results[w];
      const auto take = [&](uint32_t timeout_us) {
        const uint64_t start = table.Now();
        const std::set<uint32_t> changed = watch.Wait(timeout_us);
        for (const uint32_t i : changed) {
          if (last_start[i] != 0 && !table.BracketSince(ids[i], last_start[i])) ++r.unjustified;
          last_start[i] = start;
          copy[i] = table.Copy(records[i]).stamp;
        }
        r.reported += changed.size();
        return changed.size();
      };
      const auto until = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < until || r.answers < 20) r.answers += take(50000) != 0;
      filled.fetch_add(1);
      ASSERT_TRUE(Eventually([&] { return fed.load(); }));
      while (take(0) != 0) {
      }
      for (uint32_t i = 0; i < kKeys; ++i) r.stale += copy[i] != table.Stamp(ids[i]);
    });
  }
  // The feed stops once every waiter has had its fill; once its last update
  // is logged, they take the rest.
  EXPECT_TRUE(Eventually([&] { return filled.load() == kWaiters; }));
  stop.store(true);
  for (std::thread& t : feed) t.join();
  fed.store(true);
  for (std::thread& t : waiters) t.join();
  for (uint32_t w = 0; w < kWaiters; ++w) {
    SCOPED_TRACE("waiter " + std::to_string(w));
    EXPECT_EQ(0u, results[w].unjustified) << "keys reported that had not changed";
    EXPECT_EQ(0u, results[w].stale) << "changes missed";
    EXPECT_LT(0u, results[w].reported);
  }
  std::printf("waiter 0: %llu answers, %llu keys reported\n",
              static_cast<unsigned long long>(results[0].answers),
              static_cast<unsigned long long>(results[0].reported));
}

// A cursor's wait sleeps while nothing changes and answers with the change
// once a bracket closes; on time out it answers 0, and not before.
TEST(WaitChangedRecords, SleepsUntilABracketClosesOrItsTimeIsOut) {
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open cursor" : "cursor not open");
    TableHolder table(16, 'I');
    for (uint32_t id = 0; id < 100; ++id) ASSERT_GE(InsertInt(table.get(), id, "v"), 0);
    Cursor cursor(table.get(), open);
    int64_t answer = -9;
    EXPECT_EQ(size_t{100}, cursor.Wait(0, &answer).size()) << "a new cursor reports at once";
    answer = -9;
    std::set<const DataRef*> changed{nullptr};
    ExpectTimesOut("a cursor's wait with nothing changed", [&](std::chrono::microseconds timeout) {
      changed = cursor.Wait(static_cast<uint32_t>(timeout.count()), &answer);
    });
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(0, answer);

    std::set<const DataRef*> woke;
    Attempt waiter([&] { woke = cursor.Wait(60000000, &answer); });
    EXPECT_FALSE(waiter.DoneWithin(kHeldBack)) << "answered with nothing changed";
    uint32_t id = 42;
    DataRef key = IntKeyRef(id);
    DataRef* record = table->ext()->AcquireWrite(&key);
    ASSERT_NE(nullptr, record);
    ASSERT_EQ(0, table->ext()->ReleaseWrite(record));
    FinishOrStop(waiter, "a cursor's wait for a closed bracket");
    EXPECT_EQ(1, answer);
    EXPECT_EQ(std::set<const DataRef*>{record}, woke);
  }
}

// A watch sleeps while its records do not change, and a bracket of another
// record of their node does not end its sleep.
TEST(Watch, SleepsThroughOtherRecordsOfItsNodes) {
  TableHolder table(1, 'I');
  for (uint32_t id = 0; id < 10; ++id) ASSERT_GE(InsertInt(table.get(), id, "v"), 0);
  std::vector<uint32_t> ids = {4};
  KeyWatch watch(table.get(), IntKeys(ids));
  ASSERT_EQ(1u, watch.Wait(0).size());
  std::set<uint32_t> woke;
  Attempt waiter([&] { woke = watch.Wait(60000000); });
  EXPECT_FALSE(waiter.DoneWithin(kHeldBack));
  ASSERT_TRUE(
      Eventually([&] { return CLUMOTableTestPeer::WatchAsleep(*table.get(), watch.data()); }));
  for (int i = 0; i < 20; ++i) Bracket(table.get(), 5);
  EXPECT_FALSE(waiter.DoneWithin(kHeldBack)) << "answered for another record of the node";
  Bracket(table.get(), 4);
  FinishOrStop(waiter, "a watch's wait for its record");
  EXPECT_EQ(std::set<uint32_t>{0}, woke);
}

}  // namespace
}  // namespace lumo_test
