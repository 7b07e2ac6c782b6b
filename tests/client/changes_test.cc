// The helpers of changes and waits: Changes and ChangesOf<T> (changes.h),
// Watch (watch.h), through the second set of the extension and without it.
#include "lumo/client/changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lumo/client/watch.h"
#include "support/attempt.h"
#include "table/lumo_table.h"
#include "table/table_fixture.h"

namespace {

using lumo::client::TableRef;
using lumo_test::Attempt;
using lumo_test::ExpectTimesOut;
using lumo_test::FinishOrStop;
using lumo_test::InsertInt;
using lumo_test::InsertText;
using lumo_test::IntKeyRef;
using lumo_test::kHeldBack;
using lumo_test::TableHolder;

// A quote as a component keeps it: the key first, so that a test finds it.
struct Quote {
  uint32_t id;
  uint32_t price;
};

// A table of `count` quotes (ids 0, 1, ...) on `nodes` nodes, and one short
// record under id 1000.
class Quotes {
 public:
  explicit Quotes(uint32_t count, int32_t nodes = 4) : table_(nodes, 'I') {
    for (uint32_t id = 0; id < count; ++id) Put(id, Quote{id, 100 + id});
    EXPECT_GE(InsertInt(table_.get(), 1000, "x"), 0);
  }

  CLUMOTableImpl* get() const { return table_.get(); }
  void Put(uint32_t id, Quote quote) {
    EXPECT_GE(InsertInt(table_.get(), id,
                        std::string(reinterpret_cast<const char*>(&quote), sizeof quote)),
              0);
  }
  // Updates the price of `id` in a write bracket.
  void Price(uint32_t id, uint32_t price) {
    DataRef key = IntKeyRef(id);
    DataRef* record = table_->FindForUpdate(&key);
    ASSERT_NE(nullptr, record);
    std::memcpy(record->data + offsetof(Quote, price), &price, sizeof price);
    EXPECT_EQ(0, table_->EndUpdate(&key));
  }
  const DataRef* Record(uint32_t id) const {
    DataRef key = IntKeyRef(id);
    return table_->Find(&key);
  }

 private:
  TableHolder table_;
};

std::set<uint32_t> Ids(const lumo::client::ChangesOf<Quote>& changes) {
  std::set<uint32_t> ids;
  for (const auto& c : changes) {
    EXPECT_EQ(c.value.id, *reinterpret_cast<const uint32_t*>(c.record->data));
    ids.insert(c.value.id);
  }
  return ids;
}

std::set<uint32_t> AllIds(uint32_t count) {
  std::set<uint32_t> ids;
  for (uint32_t id = 0; id < count; ++id) ids.insert(id);
  return ids;
}

// The ways a helper reaches a table: the second set of the extension, or the
// table's own calls.
struct Way {
  const char* name;
  TableRef::Calls calls;
};
constexpr Way kWays[] = {{"second set", TableRef::kExtensionWhereOffered},
                         {"table calls", TableRef::kTableCallsOnly}};

TEST(ChangesOf, YieldsTheChangedRecordsWithTheirCopies) {
  Quotes quotes(50);
  const TableRef table(quotes.get());
  ASSERT_EQ(2u, table.extension_sets());
  lumo::client::ChangesOf<Quote> changes(table);
  EXPECT_EQ(50u, changes.Poll());
  EXPECT_EQ(AllIds(50), Ids(changes));
  EXPECT_EQ(1u, changes.left_out()) << "the short record";
  EXPECT_EQ(0u, changes.Poll());
  quotes.Price(7, 777);
  quotes.Price(8, 888);
  quotes.Price(7, 778);
  std::vector<Quote> seen;
  EXPECT_EQ(2u, changes.Poll([&](const DataRef* record, const Quote& quote) {
    EXPECT_EQ(quotes.Record(quote.id), record);
    seen.push_back(quote);
  }));
  ASSERT_EQ(2u, seen.size());
  for (const Quote& q : seen) EXPECT_EQ(q.id == 7 ? 778u : 888u, q.price);
  quotes.Put(60, Quote{60, 6});
  EXPECT_EQ(std::set<uint32_t>{60}, (changes.Poll(), Ids(changes)));
  quotes.Price(9, 9);
  changes.MarkNow();
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(0u, changes.Poll());
  changes.Reset();
  EXPECT_EQ(51u, changes.Poll());
  EXPECT_EQ(0u, changes.Poll()) << "still open after Reset";
}

// Without the second set the records still come (Changes), but a record
// cannot be copied without its key (ChangesOf leaves them out).
TEST(ChangesOf, TheTablesOwnCallsReportEveryRecordAndCopyNone) {
  Quotes quotes(10);
  const TableRef table(quotes.get(), TableRef::kTableCallsOnly);
  lumo::client::ChangesOf<Quote> changes(table);
  EXPECT_EQ(0u, changes.Poll());
  EXPECT_EQ(11u, changes.left_out());
}

// The cursor grows as the table does, and its polls stay exact.
TEST(Changes, GrowsItsCursorWithTheTable) {
  Quotes quotes(10, 64);
  lumo::client::Changes changes{TableRef(quotes.get())};
  EXPECT_EQ(11u, changes.Poll());
  for (uint32_t id = 2000; id < 12000; ++id) quotes.Put(id, Quote{id, 1});
  EXPECT_EQ(10000u, changes.Poll());
  quotes.Price(11999, 2);
  EXPECT_EQ(1u, changes.Poll());
  EXPECT_EQ(quotes.Record(11999), *changes.begin());
}

TEST(Changes, WaitSleepsUntilAChangeOrItsTimeIsOut) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    Quotes quotes(20);
    lumo::client::Changes changes{TableRef(quotes.get(), way.calls)};
    EXPECT_EQ(21u, changes.Wait(std::chrono::seconds(10)));
    if (way.calls == TableRef::kTableCallsOnly) continue;  // every Poll reports every record
    size_t answered = ~size_t{0};
    ExpectTimesOut("Changes::Wait with nothing changed",
                   [&](std::chrono::microseconds timeout) { answered = changes.Wait(timeout); });
    EXPECT_EQ(0u, answered);
    size_t woke = 0;
    Attempt waiter([&] { woke = changes.Wait(std::chrono::seconds(60)); });
    EXPECT_FALSE(waiter.DoneWithin(kHeldBack));
    quotes.Price(3, 33);
    FinishOrStop(waiter, "Changes::Wait for a bracket's close");
    EXPECT_EQ(1u, woke);
    EXPECT_EQ(quotes.Record(3), *changes.begin());
  }
}

// A watch reports its present keys first, then the keys whose records
// changed (an absent one once inserted), and waits out its time otherwise;
// through the table's own calls it compares copies of the records.
TEST(Watch, ReportsItsKeysThatChangedAndCopiesThem) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    Quotes quotes(20, 1);
    lumo::client::Watch watch(TableRef(quotes.get(), way.calls), std::vector<uint32_t>{4, 5, 77});
    ASSERT_TRUE(watch);
    EXPECT_EQ(2u, watch.Wait(std::chrono::seconds(10)));
    Quote copies[3] = {};
    EXPECT_EQ(2u, watch.Copy(copies));
    EXPECT_EQ(104u, copies[0].price);
    EXPECT_EQ(105u, copies[1].price);
    size_t answered = ~size_t{0};
    ExpectTimesOut("Watch::Wait with nothing changed",
                   [&](std::chrono::microseconds timeout) { answered = watch.Wait(timeout); });
    EXPECT_EQ(0u, answered);
    quotes.Price(6, 66);  // another record of the node
    EXPECT_EQ(0u, watch.Wait(std::chrono::microseconds(0)));
    quotes.Price(5, 55);
    ASSERT_EQ(1u, watch.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(1u, watch.changed()[0].index);
    EXPECT_EQ(quotes.Record(5), watch.changed()[0].record);
    EXPECT_EQ(1u, watch.Copy(copies));
    EXPECT_EQ(55u, copies[1].price);
    quotes.Put(77, Quote{77, 7});
    ASSERT_EQ(1u, watch.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(2u, watch.changed()[0].index);
  }
}

TEST(Watch, TextKeysAndTheWrongKind) {
  TableHolder raw(3, 'S');
  for (const char* symbol : {"AAPL", "MSFT"}) ASSERT_GE(InsertText(raw.get(), symbol, "quote"), 0);
  const TableRef table(raw.get());
  lumo::client::Watch texts(table, std::vector<std::string>{"MSFT", "IBM"});
  ASSERT_TRUE(texts);
  EXPECT_EQ(1u, texts.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(0u, texts.changed()[0].index);
  EXPECT_FALSE(lumo::client::Watch(table, std::vector<uint32_t>{1}));
  EXPECT_FALSE(lumo::client::Watch(TableRef(), std::vector<uint32_t>{1}));
  EXPECT_FALSE(lumo::client::Watch(table, std::vector<std::string>{}));
}

}  // namespace
