// ChangedRecords: exactly the records whose bracket opened, or that were
// inserted, since a cursor last saw them; open cursors read the summary of
// changed nodes rather than every node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "change_fixture.h"
#include "ilumo_table_ext.h"
#include "reliability/failing_heap.h"
#include "table/lumo_table.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

// The cursors a poll may have: one that reads every node, and one open,
// whose polls read the summary.
struct Way {
  const char* name;
  bool open;
};
constexpr Way kWays[] = {{"cursor not open", false}, {"open cursor", true}};

std::set<const DataRef*> AllRecords(CLUMOTableImpl* table) {
  std::set<const DataRef*> all;
  for (uint32_t i = 0; i < table->GetCount(); ++i) all.insert(table->GetAt(i));
  return all;
}

// Integer keys whose records begin with their key; `first` on.
void InsertKeys(CLUMOTableImpl* table, uint32_t first, uint32_t count) {
  for (uint32_t id = first; id < first + count; ++id) {
    ASSERT_GE(InsertInt(table, id, std::string(reinterpret_cast<const char*>(&id), 4) + "v"), 0);
  }
}

// Two keys of one node (a is key 0), and a third key, among keys [0, records).
struct Neighbours {
  uint32_t a, b, c;
};
Neighbours FindNeighbours(CLUMOTableImpl* table, uint32_t records) {
  Neighbours n{0, 0, 0};
  DataRef ref0 = IntKeyRef(n.a);
  const uint32_t node = table->ext()->NodeOf(&ref0);
  for (uint32_t id = 1; id < records && n.b == 0; ++id) {
    DataRef ref = IntKeyRef(id);
    if (table->ext()->NodeOf(&ref) == node) n.b = id;
  }
  EXPECT_NE(0u, n.b) << "no two keys of one node";
  n.c = n.b == 1 ? 2 : 1;
  return n;
}

TEST(ChangedRecords, SizesACursorAndRefusesAShortOne) {
  TableHolder table(7, 'I');
  ILUMOTableExt2* ext = Ext2(table.get());
  ASSERT_NE(nullptr, ext);
  const int64_t sized = ext->ChangedRecords(nullptr, 0, nullptr, nullptr);
  ASSERT_GT(sized, 0);
  const auto empty = static_cast<uint32_t>(sized);  // a cursor of no records
  InsertKeys(table.get(), 0, 9);
  EXPECT_EQ(empty + 3,
            ext->ChangedRecords(nullptr, 5, nullptr, nullptr));  // 9 records, four a word
  std::vector<uint64_t> cursor(empty + 3, 0);
  std::vector<const DataRef*> seen;
  EXPECT_EQ(-1, ext->ChangedRecords(cursor.data(), empty - 1, &Cursor::Keep, &seen));
  EXPECT_EQ(LUMO_CURSOR_SHORT, ext->ChangedRecords(cursor.data(), empty + 2, &Cursor::Keep, &seen));
  EXPECT_EQ(std::vector<uint64_t>(empty + 3, 0), cursor);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(9, ext->ChangedRecords(cursor.data(), empty + 3, &Cursor::Keep, &seen));
  // Grown by zero words, it keeps what it saw.
  InsertKeys(table.get(), 9, 4);
  EXPECT_EQ(LUMO_CURSOR_SHORT, ext->ChangedRecords(cursor.data(), empty + 3, &Cursor::Keep, &seen));
  cursor.resize(empty + 4, 0);
  seen.clear();
  const uint32_t words = empty + 4;
  EXPECT_EQ(4, ext->ChangedRecords(cursor.data(), words, &Cursor::Keep, &seen));
  EXPECT_EQ(FindIntKey(table.get(), 9), seen.front());
  // Opening: a cursor once, a short one never.
  EXPECT_EQ(-1, ext->OpenChanges(cursor.data(), empty - 1));
  EXPECT_EQ(-1, ext->OpenChanges(nullptr, words));
  EXPECT_EQ(-1, ext->CloseChanges(cursor.data(), words));
  EXPECT_EQ(0, ext->OpenChanges(cursor.data(), words));
  EXPECT_EQ(-1, ext->OpenChanges(cursor.data(), words));
  EXPECT_EQ(0, ext->CloseChanges(cursor.data(), words));
  EXPECT_EQ(-1, ext->CloseChanges(cursor.data(), words));
}

// Each step of a reader's life on one table, for both kinds of cursor, a node
// of a few records and nodes grown past their first entries (read a chunk at
// a time when more than one bracket opened).
TEST(ChangedRecords, ReportsTheRecordsThatChangedAndNoOther) {
  struct Shape {
    int32_t nodes;
    uint32_t records;
  };
  for (const Shape shape : {Shape{1, 20}, Shape{4, 500}}) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(shape.nodes) + " nodes");
      TableHolder table(shape.nodes, 'I');
      InsertKeys(table.get(), 0, shape.records);
      const Neighbours n = FindNeighbours(table.get(), shape.records);
      const DataRef* a = FindIntKey(table.get(), n.a);
      const DataRef* b = FindIntKey(table.get(), n.b);
      Cursor cursor(table.get(), way.open);
      EXPECT_EQ(AllRecords(table.get()), cursor.Poll());
      EXPECT_TRUE(cursor.Poll().empty());
      EXPECT_TRUE(cursor.Poll().empty());

      Bracket(table.get(), a);
      EXPECT_EQ(std::set<const DataRef*>{a}, cursor.Poll()) << "one bracket";
      Bracket(table.get(), a);
      Bracket(table.get(), b);
      Bracket(table.get(), a);
      EXPECT_EQ((std::set<const DataRef*>{a, b}), cursor.Poll())
          << "brackets of two records of a node";
      EXPECT_TRUE(cursor.Poll().empty());

      // Reported while open, and again once closed.
      DataRef key_b = IntKeyRef(const_cast<uint32_t&>(n.b));
      DataRef* held = table->FindForUpdate(&key_b);
      ASSERT_EQ(b, held);
      EXPECT_EQ(std::set<const DataRef*>{b}, cursor.Poll());
      EXPECT_TRUE(cursor.Poll().empty()) << "the same bracket, still open";
      EXPECT_EQ(0, table->EndUpdate(&key_b));
      EXPECT_EQ(std::set<const DataRef*>{b}, cursor.Poll());
      EXPECT_TRUE(cursor.Poll().empty());

      InsertKeys(table.get(), shape.records, 1);
      const DataRef* added = FindIntKey(table.get(), shape.records);
      EXPECT_EQ(std::set<const DataRef*>{added}, cursor.Poll()) << "an insert";
      Bracket(table.get(), added);
      EXPECT_EQ(std::set<const DataRef*>{added}, cursor.Poll());

      // Moved to now without a report, it answers how many it passed.
      Bracket(table.get(), a);
      Bracket(table.get(), FindIntKey(table.get(), n.c));
      EXPECT_EQ(2,
                Ext2(table.get())->ChangedRecords(cursor.data(), cursor.words(), nullptr, nullptr));
      EXPECT_TRUE(cursor.Poll().empty());
    }
  }
}

TEST(ChangedRecords, TextKeysToo) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TableHolder table(2, 'S');
    for (const char* symbol : {"AAPL", "MSFT", "IBM", "ORCL", "ACME", "A-VERY-LONG-SYMBOL"}) {
      ASSERT_GE(InsertText(table.get(), symbol, "q"), 0);
    }
    Cursor cursor(table.get(), way.open);
    EXPECT_EQ(AllRecords(table.get()), cursor.Poll());
    const std::string symbol = "A-VERY-LONG-SYMBOL";
    DataRef key = TextKeyRef(symbol);
    DataRef* record = table->FindForUpdate(&key);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(0, table->EndUpdate(&key));
    EXPECT_EQ(std::set<const DataRef*>{record}, cursor.Poll());
  }
}

// A record's own count comes back to a value after 32768 brackets: a node
// that took that many since the poll reports it all the same, and one that
// took one fewer reports the record alone.
TEST(ChangedRecords, ARecordWhoseCountCameBackIsReported) {
  for (const uint32_t brackets : {32767u, 32768u}) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(brackets) + " brackets");
      TableHolder table(1, 'I');
      InsertKeys(table.get(), 0, 2);
      const DataRef* a = FindIntKey(table.get(), 0);
      Cursor cursor(table.get(), way.open);
      cursor.Poll();
      for (uint32_t i = 0; i < brackets; ++i) Bracket(table.get(), a);
      const std::set<const DataRef*> reported = cursor.Poll();
      EXPECT_EQ(1u, reported.count(a));
      if (brackets < 32768) {
        EXPECT_EQ(std::set<const DataRef*>{a}, reported);
      }
    }
  }
}

// Several cursors follow one table: one's polls hide nothing from another's.
TEST(ChangedRecords, EachCursorSeesEveryChange) {
  TableHolder table(64, 'I');
  InsertKeys(table.get(), 0, 500);
  Cursor first(table.get(), true), second(table.get(), true), all_nodes(table.get(), false);
  for (Cursor* c : {&first, &second, &all_nodes}) c->Poll();
  const DataRef* r1 = FindIntKey(table.get(), 17);
  const DataRef* r2 = FindIntKey(table.get(), 301);
  Bracket(table.get(), r1);
  EXPECT_EQ(std::set<const DataRef*>{r1}, first.Poll());
  Bracket(table.get(), r2);
  EXPECT_EQ((std::set<const DataRef*>{r1, r2}), second.Poll());
  EXPECT_EQ((std::set<const DataRef*>{r1, r2}), all_nodes.Poll());
  EXPECT_EQ(std::set<const DataRef*>{r2}, first.Poll());
  for (Cursor* c : {&first, &second, &all_nodes}) EXPECT_TRUE(c->Poll().empty());
}

// An open cursor's poll of a quiet table visits no node, one after a few
// brackets visits their nodes only (three levels of stamps above 5000
// nodes); a cursor that is not open visits every node each time.
TEST(ChangedRecords, AnOpenCursorVisitsTheChangedNodesOnly) {
  constexpr int32_t kNodes = 5000;
  TableHolder table(kNodes, 'I');
  InsertKeys(table.get(), 0, 20000);
  Cursor open(table.get(), true), not_open(table.get(), false);
  const auto visits = [&](Cursor& cursor, std::set<const DataRef*>* reported) {
    *reported = cursor.Poll();
    return CLUMOTableTestPeer::PollVisits(cursor.data());
  };
  std::set<const DataRef*> reported;
  EXPECT_EQ(uint64_t{kNodes}, visits(open, &reported)) << "its first poll reads every node";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0u, visits(open, &reported));
    EXPECT_TRUE(reported.empty());
  }
  std::set<const DataRef*> changed;
  std::set<uint32_t> nodes;
  for (const uint32_t id : {3u, 9000u, 19999u}) {
    const DataRef* record = FindIntKey(table.get(), id);
    Bracket(table.get(), record);
    changed.insert(record);
    DataRef key = IntKeyRef(const_cast<uint32_t&>(id));
    nodes.insert(table->ext()->NodeOf(&key));
  }
  EXPECT_EQ(nodes.size(), visits(open, &reported));
  EXPECT_EQ(changed, reported);
  EXPECT_EQ(0u, visits(open, &reported));
  not_open.Poll();
  EXPECT_EQ(uint64_t{kNodes}, visits(not_open, &reported));
  EXPECT_TRUE(reported.empty());
}

// A copy of an open cursor's words carries its opening: the first of the two
// closed ends it, and the other then reads as not open (its close refused,
// its polls reading every node), while a cursor open all along still visits
// only the changed nodes and is told of each change. A table's open cursors
// are LUMO_WAIT_PLACES at most.
TEST(ChangedRecords, ACursorAndItsCopyCloseOnce) {
  constexpr int32_t kNodes = 500;
  TableHolder table(kNodes, 'I');
  InsertKeys(table.get(), 0, 2000);
  ILUMOTableExt2* ext = Ext2(table.get());
  Cursor other(table.get(), true);
  other.Poll();
  const auto words = static_cast<uint32_t>(ext->ChangedRecords(nullptr, 0, nullptr, nullptr));
  std::vector<uint64_t> opened(words, 0);
  ASSERT_EQ(0, ext->OpenChanges(opened.data(), words));
  std::vector<uint64_t> copy = opened;
  EXPECT_EQ(-1, ext->OpenChanges(copy.data(), words)) << "open already";
  EXPECT_EQ(0, ext->CloseChanges(copy.data(), words));
  EXPECT_EQ(-1, ext->CloseChanges(opened.data(), words)) << "closed through its copy";
  ext->ChangedRecords(opened.data(), words, nullptr, nullptr);
  ext->ChangedRecords(opened.data(), words, nullptr, nullptr);
  EXPECT_EQ(uint64_t{kNodes}, CLUMOTableTestPeer::PollVisits(opened.data())) << "not open";

  const DataRef* record = FindIntKey(table.get(), 77);
  Bracket(table.get(), record);
  EXPECT_EQ(std::set<const DataRef*>{record}, other.Poll());
  EXPECT_EQ(1u, CLUMOTableTestPeer::PollVisits(other.data()));

  std::vector<std::unique_ptr<Cursor>> more;
  for (uint32_t i = 1; i < LUMO_WAIT_PLACES; ++i) {
    more.push_back(std::make_unique<Cursor>(table.get(), true));
  }
  EXPECT_EQ(LUMO_NO_WAIT_PLACE, ext->OpenChanges(opened.data(), words));
  more.pop_back();
  EXPECT_EQ(0, ext->OpenChanges(opened.data(), words));
  EXPECT_EQ(0, ext->CloseChanges(opened.data(), words));
}

// A reader that inserts into the table for every record reported is told of
// each record there was once, and of the ones it added by the next poll.
TEST(ChangedRecords, AReportThatInsertsEnds) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TableHolder table(1, 'I');
    for (uint32_t id = 0; id < 200; ++id) InsertKeys(table.get(), id * 2, 1);
    Cursor cursor(table.get(), way.open);
    cursor.Poll();
    for (uint32_t id = 0; id < 200; id += 3) Bracket(table.get(), FindIntKey(table.get(), id * 2));
    struct Adding {
      CLUMOTableImpl* table;
      std::vector<const DataRef*> seen;
      uint32_t next;
    } adding{table.get(), {}, 1};
    const int64_t reported =
        Ext2(table.get())
            ->ChangedRecords(
                cursor.data(), cursor.words(),
                [](void* context, const DataRef* record) {
                  auto* a = static_cast<Adding*>(context);
                  a->seen.push_back(record);
                  ASSERT_GE(InsertInt(a->table, a->next, "new"), 0);  // between the keys
                  a->next += 2;
                },
                &adding);
    EXPECT_EQ(67, reported);
    EXPECT_EQ(67u, std::set<const DataRef*>(adding.seen.begin(), adding.seen.end()).size());
    EXPECT_EQ(67u, cursor.Poll().size());
  }
}

TEST(ChangedRecords, AllocatesNothing) {
  TableHolder table(4, 'I');
  InsertKeys(table.get(), 0, 300);
  ILUMOTableExt2* ext = Ext2(table.get());
  std::vector<uint64_t> cursor(
      static_cast<size_t>(ext->ChangedRecords(nullptr, 0, nullptr, nullptr)));
  const auto words = static_cast<uint32_t>(cursor.size());
  std::vector<const DataRef*> seen;
  seen.reserve(1000);
  uint32_t ids[] = {1, 2, 400};
  const DataRef keys[] = {IntKeyRef(ids[0]), IntKeyRef(ids[1]), IntKeyRef(ids[2])};
  std::vector<uint64_t> watch(static_cast<size_t>(ext->OpenWatch(keys, 3, nullptr, 0)));
  const DataRef* records[] = {FindIntKey(table.get(), 5), FindIntKey(table.get(), 6)};
  char out[2][8];
  int64_t copied[2];
  FailingHeap heap;
  heap.FailAt(1, FailingHeap::Mode::kPersistent);
  const int64_t opened = ext->OpenChanges(cursor.data(), words);
  const int64_t first = ext->ChangedRecords(cursor.data(), words, &Cursor::Keep, &seen);
  Bracket(table.get(), records[0]);
  const int64_t second = ext->ChangedRecords(cursor.data(), words, &Cursor::Keep, &seen);
  const int64_t waited = ext->WaitChangedRecords(cursor.data(), words, &Cursor::Keep, &seen, 10);
  const int64_t closed = ext->CloseChanges(cursor.data(), words);
  const int64_t one = ext->CopyRecord(records[0], 0, out[0], sizeof out[0]);
  const uint32_t many = ext->CopyRecords(records, 2, 0, out, sizeof out[0], sizeof out[0], copied);
  const int64_t watched =
      ext->OpenWatch(keys, 3, watch.data(), static_cast<uint32_t>(watch.size()));
  const int64_t woke =
      ext->WaitWatch(watch.data(), static_cast<uint32_t>(watch.size()), nullptr, nullptr, 10);
  const int64_t unwatched = ext->CloseWatch(watch.data(), static_cast<uint32_t>(watch.size()));
  EXPECT_EQ(0u, heap.calls());
  heap.Disarm();
  EXPECT_EQ(0, opened);
  EXPECT_EQ(300, first);
  EXPECT_EQ(1, second);
  EXPECT_EQ(0, waited);
  EXPECT_EQ(0, closed);
  EXPECT_EQ(5, one);
  EXPECT_EQ(2u, many);
  EXPECT_EQ(0, watched);
  EXPECT_EQ(2, woke);
  EXPECT_EQ(0, unwatched);
}

// A feed of two threads updates random records and inserts new ones beside
// three pollers (two open cursors, one not), each with a cursor of its own.
// Before each poll a poller notes the stamp each record's last finished
// bracket left and the clock; after it, it copies each record reported.
// Every record must then hold at least the stamps noted (each change before
// a poll is reported by it or an earlier one), and each record reported must
// have had a bracket that opened or closed since the poll that last reported
// it began (no record is reported that did not change since).
TEST(ChangedRecords, EveryChangeIsReportedByTheNextPollAndNoOther) {
  constexpr uint32_t kFirst = 3000, kMost = 9000;
  LoggedTable table(400, kMost);
  for (uint32_t id = 0; id < kFirst; ++id) table.Insert(id);
  std::atomic<uint32_t> inserted{kFirst};
  std::atomic<bool> stop{false};
  std::vector<std::thread> feed;
  for (uint32_t parity = 0; parity < 2; ++parity) {
    feed.emplace_back([&, parity] {
      std::mt19937 random(29 + parity);
      while (!stop.load()) {
        const uint32_t upto = inserted.load();
        if (parity == 0 && upto < kMost && random() % 8 == 0) {
          table.Insert(upto);
          inserted.store(upto + 1);
          continue;
        }
        const uint32_t id = (static_cast<uint32_t>(random() % upto) & ~1u) | parity;
        if (id < upto) table.Update(id);
      }
    });
  }
  struct Result {
    uint64_t polls = 0, reported = 0, behind = 0, unjustified = 0;
  };
  std::vector<Result> results(3);
  std::vector<std::thread> pollers;
  for (uint32_t p = 0; p < 3; ++p) {
    pollers.emplace_back([&, p] {
      Cursor cursor(table.get(), p < 2);
      std::vector<uint64_t> copy(kMost, 0), due(kMost), last_start(kMost, 0);
      Result& r = results[p];
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until || r.polls < 20) {
        const uint32_t upto = inserted.load();
        for (uint32_t id = 0; id < upto; ++id) due[id] = table.Stamp(id);
        const uint64_t start = table.Now();
        const std::set<const DataRef*> reported = cursor.Poll();
        for (const DataRef* record : reported) {
          const Row row = table.Copy(record);
          if (last_start[row.key] != 0 && !table.BracketSince(row.key, last_start[row.key])) {
            ++r.unjustified;
          }
          last_start[row.key] = start;
          copy[row.key] = std::max(copy[row.key], row.stamp);
        }
        r.reported += reported.size();
        ++r.polls;
        for (uint32_t id = 0; id < upto; ++id) r.behind += copy[id] < due[id];
      }
    });
  }
  for (std::thread& t : pollers) t.join();
  stop.store(true);
  for (std::thread& t : feed) t.join();
  for (uint32_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p < 2 ? "open cursor " + std::to_string(p) : std::string("cursor not open"));
    EXPECT_EQ(0u, results[p].behind) << "changes before a poll not reported";
    EXPECT_EQ(0u, results[p].unjustified) << "records reported that had not changed";
    std::printf("poller %u: %llu polls, %llu records reported\n", p,
                static_cast<unsigned long long>(results[p].polls),
                static_cast<unsigned long long>(results[p].reported));
  }
}

}  // namespace
}  // namespace lumo_test
