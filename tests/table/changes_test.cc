// ChangedSince: the records of the nodes updated or inserted into since a
// cursor last looked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ilumo_table_ext.h"
#include "reliability/failing_heap.h"
#include "support/attempt.h"
#include "table/lumo_table.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

// A cursor over one table, and what its last call reported.
class Poller {
 public:
  explicit Poller(ILUMOTableExt* ext)
      : ext_(ext), cursor_(static_cast<size_t>(ext->ChangedSince(nullptr, 0, nullptr, nullptr))) {
    seen_.reserve(1 << 16);
  }
  // The records reported, as a set; checks the answer counts them.
  std::set<const DataRef*> Poll() {
    seen_.clear();
    const int64_t answer = ext_->ChangedSince(cursor_.data(), words(), &Keep, &seen_);
    EXPECT_EQ(static_cast<int64_t>(seen_.size()), answer);
    return {seen_.begin(), seen_.end()};
  }
  int64_t Sync() { return ext_->ChangedSince(cursor_.data(), words(), nullptr, nullptr); }
  uint32_t words() const { return static_cast<uint32_t>(cursor_.size()); }
  uint64_t* cursor() { return cursor_.data(); }
  const std::vector<const DataRef*>& seen() const { return seen_; }
  static void Keep(void* context, const DataRef* record) {
    static_cast<std::vector<const DataRef*>*>(context)->push_back(record);
  }

 private:
  ILUMOTableExt* ext_;
  std::vector<uint64_t> cursor_;
  std::vector<const DataRef*> seen_;
};

std::set<const DataRef*> AllRecords(CLUMOTableImpl* table) {
  std::set<const DataRef*> all;
  for (uint32_t i = 0; i < table->GetCount(); ++i) all.insert(table->GetAt(i));
  return all;
}

// The records of node `at`, found by key among keys [0, up_to).
std::set<const DataRef*> RecordsOfNode(CLUMOTableImpl* table, uint32_t at, uint32_t up_to) {
  std::set<const DataRef*> of;
  for (uint32_t id = 0; id < up_to; ++id) {
    DataRef key = IntKeyRef(id);
    if (table->ext()->NodeOf(&key) == at) of.insert(table->Find(&key));
  }
  return of;
}

TEST(TableExtChanges, ACursorSizesItselfAndRefusesAnotherSize) {
  TableHolder table(7, 'I');
  ILUMOTableExt* ext = table->ext();
  EXPECT_EQ(14, ext->ChangedSince(nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(14, ext->ChangedSince(nullptr, 3, &Poller::Keep, nullptr));
  std::vector<uint64_t> cursor(15, 0);
  std::vector<const DataRef*> seen;
  EXPECT_EQ(-1, ext->ChangedSince(cursor.data(), 13, &Poller::Keep, &seen));
  EXPECT_EQ(-1, ext->ChangedSince(cursor.data(), 15, &Poller::Keep, &seen));
  EXPECT_EQ(std::vector<uint64_t>(15, 0), cursor);
}

// A new cursor reports every record once; a quiet table nothing; an update
// or an insert the records of its node, with integer and text keys and
// nodes grown past their first entries (reported a chunk at a time).
TEST(TableExtChanges, ReportsTheNodesUpdatedOrInsertedIntoOnly) {
  for (const uint32_t records : {20u, 500u}) {
    SCOPED_TRACE(records);
    TableHolder table(4, 'I');
    for (uint32_t id = 0; id < records; ++id) ASSERT_GE(InsertInt(table.get(), id, "v"), 0);
    ILUMOTableExt* ext = table->ext();
    Poller poller(ext);
    EXPECT_EQ(AllRecords(table.get()), poller.Poll());
    EXPECT_EQ(records, poller.seen().size()) << "a record reported twice";
    EXPECT_TRUE(poller.Poll().empty());
    EXPECT_TRUE(poller.Poll().empty());

    uint32_t id = 5;
    DataRef key = IntKeyRef(id);
    const uint32_t node = ext->NodeOf(&key);
    DataRef* record = ext->AcquireWrite(&key);
    ASSERT_NE(nullptr, record);
    // Reported while the bracket is open, and again once it is closed.
    EXPECT_EQ(RecordsOfNode(table.get(), node, records), poller.Poll());
    EXPECT_EQ(0, ext->ReleaseWrite(record));
    EXPECT_EQ(RecordsOfNode(table.get(), node, records), poller.Poll());
    EXPECT_TRUE(poller.Poll().empty());

    // The table's own bracket moves the same count.
    ASSERT_NE(nullptr, table->FindForUpdate(&key));
    EXPECT_EQ(0, table->EndUpdate(&key));
    EXPECT_EQ(RecordsOfNode(table.get(), node, records), poller.Poll());

    ASSERT_GE(InsertInt(table.get(), records + 1, "new"), 0);
    uint32_t added = records + 1;
    DataRef added_key = IntKeyRef(added);
    const std::set<const DataRef*> after_insert = poller.Poll();
    EXPECT_EQ(RecordsOfNode(table.get(), ext->NodeOf(&added_key), records + 2), after_insert);
    EXPECT_EQ(1u, after_insert.count(table->Find(&added_key)));

    // A cursor moved to now without a report reports nothing new.
    ASSERT_NE(nullptr, ext->AcquireWrite(&key));
    EXPECT_EQ(0, ext->ReleaseWrite(table->Find(&key)));
    EXPECT_EQ(0, poller.Sync());
    EXPECT_TRUE(poller.Poll().empty());
  }
  TableHolder texts(3, 'S');
  for (const char* symbol : {"AAPL", "MSFT", "IBM", "ORCL", "ACME"}) {
    ASSERT_GE(InsertText(texts.get(), symbol, "q"), 0);
  }
  Poller poller(texts->ext());
  EXPECT_EQ(AllRecords(texts.get()), poller.Poll());
  EXPECT_TRUE(poller.Poll().empty());
  const std::string added = "NEWCO";
  ASSERT_GE(InsertText(texts.get(), added, "q"), 0);
  DataRef added_key = TextKeyRef(added);
  EXPECT_EQ(1u, poller.Poll().count(texts->Find(&added_key)));
}

// A reader that inserts into the node it is told about, for every record,
// is told about each record there was when the call began, once, and about
// the records it added by the next call.
TEST(TableExtChanges, AReportThatInsertsIntoItsNodeEnds) {
  constexpr uint32_t kRecords = 200;  // past the node's first entries, several chunks
  TableHolder table(1, 'I');
  for (uint32_t id = 0; id < kRecords; ++id) ASSERT_GE(InsertInt(table.get(), id * 2, "v"), 0);
  struct Adding {
    CLUMOTableImpl* table;
    std::vector<const DataRef*> seen;
    uint32_t next;
  } adding{table.get(), {}, 1};
  const std::set<const DataRef*> before = AllRecords(table.get());
  Poller poller(table->ext());
  int64_t reported = 0;
  Attempt report([&] {
    reported = table->ext()->ChangedSince(
        poller.cursor(), poller.words(),
        [](void* context, const DataRef* record) {
          auto* a = static_cast<Adding*>(context);
          a->seen.push_back(record);
          ASSERT_GE(InsertInt(a->table, a->next, "new"), 0);  // between the keys, moving entries
          a->next += 2;
        },
        &adding);
  });
  FinishOrStop(report, "a report that inserts into its node");
  EXPECT_EQ(int64_t{kRecords}, reported);
  EXPECT_EQ(before, std::set<const DataRef*>(adding.seen.begin(), adding.seen.end()));
  EXPECT_EQ(size_t{kRecords}, adding.seen.size()) << "a record reported twice";
  EXPECT_EQ(AllRecords(table.get()), poller.Poll());
  EXPECT_EQ(size_t{2 * kRecords}, poller.seen().size());
}

TEST(TableExtChanges, AllocatesNothing) {
  TableHolder table(4, 'I');
  for (uint32_t id = 0; id < 300; ++id) ASSERT_GE(InsertInt(table.get(), id, "v"), 0);
  Poller poller(table->ext());
  std::vector<const DataRef*> seen;
  seen.reserve(1000);
  FailingHeap heap;
  heap.FailAt(1, FailingHeap::Mode::kPersistent);
  const int64_t first = table->ext()->ChangedSince(poller.cursor(), poller.words(),
                                                   &Poller::Keep, &seen);
  const int64_t again = table->ext()->ChangedSince(poller.cursor(), poller.words(),
                                                   &Poller::Keep, &seen);
  EXPECT_EQ(0u, heap.calls());
  heap.Disarm();
  EXPECT_EQ(300, first);
  EXPECT_EQ(0, again);
}

// Records hold their key and a stamp; a feed stamps random records and
// inserts new ones beside a poller. Before each poll the poller notes the
// stamp each record's last finished update left, and every key inserted;
// after the poll it copies what was reported. Its copies must then hold at
// least those stamps: every change before a poll is seen by that poll or an
// earlier one.
TEST(TableExtChanges, EveryChangeBeforeAPollIsReportedByIt) {
  struct Row {
    uint32_t key;
    uint32_t pad;
    uint64_t stamp;
  };
  constexpr uint32_t kFirst = 4000, kMost = 12000;
  TableHolder table(64, 'I');
  ILUMOTableExt* ext = table->ext();
  std::vector<std::atomic<uint64_t>> finished(kMost);
  const auto insert = [&](uint32_t id, uint64_t stamp) {
    const Row row{id, 0, stamp};
    DataRef key = IntKeyRef(id);
    DataRef value{const_cast<char*>(reinterpret_cast<const char*>(&row)), sizeof row};
    ASSERT_GE(table->Insert(&key, &value), 0);
    finished[id].store(stamp);
  };
  for (uint32_t id = 0; id < kFirst; ++id) insert(id, 1);
  std::atomic<uint32_t> inserted{kFirst};
  // Stopped and joined however the test leaves, a failed assertion included.
  std::jthread feed([&](const std::stop_token& stop) {
    std::mt19937 random(29);
    uint64_t stamp = 2;
    while (!stop.stop_requested()) {
      const uint32_t upto = inserted.load();
      if (upto < kMost && random() % 8 == 0) {
        insert(upto, stamp++);
        inserted.store(upto + 1);
        continue;
      }
      uint32_t id = static_cast<uint32_t>(random() % upto);
      DataRef key = IntKeyRef(id);
      DataRef* record = ext->AcquireWrite(&key);
      ASSERT_NE(nullptr, record);
      const uint64_t now = stamp++;
      std::memcpy(record->data + offsetof(Row, stamp), &now, sizeof now);
      EXPECT_EQ(0, ext->ReleaseWrite(record));
      finished[id].store(now);
    }
  });
  Poller poller(ext);
  std::vector<uint64_t> copy(kMost, 0), due(kMost);
  uint64_t polls = 0, reported = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until || polls < 20) {
    const uint32_t upto = inserted.load();
    for (uint32_t id = 0; id < upto; ++id) due[id] = finished[id].load();
    poller.Poll();
    for (const DataRef* record : poller.seen()) {
      Row row;
      std::memcpy(&row.key, record->data, sizeof row.key);  // never rewritten
      DataRef key = IntKeyRef(row.key);
      ASSERT_EQ(int64_t{sizeof row}, ext->CopyOut(&key, 0, &row, sizeof row));
      copy[row.key] = std::max(copy[row.key], row.stamp);
    }
    reported += poller.seen().size();
    ++polls;
    uint32_t behind = 0;
    for (uint32_t id = 0; id < upto; ++id) behind += copy[id] < due[id];
    ASSERT_EQ(0u, behind) << "poll " << polls << ": changes before it not reported";
  }
  feed.request_stop();
  feed.join();
  std::printf("%llu polls, %llu records reported, %u records at the end\n",
              static_cast<unsigned long long>(polls), static_cast<unsigned long long>(reported),
              inserted.load());
}

}  // namespace
}  // namespace lumo_test
