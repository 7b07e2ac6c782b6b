// Every allocation of CreateTable and Insert fails in turn, N = 1, 2, ...
// until the operation goes through, once alone (transient) and once with all
// that follow (persistent). Each failure must give its documented answer and
// leave the table, its counts, the listing and the caller's key as before;
// the table must stay usable, and nothing may be left over at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/store_model.h"
#include "host_double/host_double.h"
#include "imanager.h"
#include "reliability/failing_heap.h"
#include "service/lumo_service.h"
#include "service/table_directory.h"
#include "table/lumo_table.h"
#include "table/node_index.h"
#include "table/record_block.h"
#include "table/record_carver.h"

namespace {

using lumo_test::FailingHeap;

// The GBK bytes of the line written when an entry array cannot grow.
const std::string kDiagnostic =
    "\xD1\xCF\xD6\xD8\xBE\xAF\xB8\xE6:\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3,"
    "\xC0\xA9\xD5\xB9\xD0\xD0\xC7\xE9\xCB\xF7\xD2\xFD\xCA\xFD\xBE\xDD"
    "\xBF\xD5\xBC\xE4\xCA\xA7\xB0\xDC!\n";

constexpr FailingHeap::Mode kModes[] = {FailingHeap::Mode::kTransient,
                                        FailingHeap::Mode::kPersistent};

const char* ModeName(FailingHeap::Mode mode) {
  return mode == FailingHeap::Mode::kTransient ? "transient" : "persistent";
}

// What one failed allocation makes of the operation.
struct Outcome {
  int32_t code;
  bool diagnostic;
  size_t size;  // what the failed allocation asked for
  bool operator<(const Outcome& o) const {
    return std::tie(code, diagnostic, size) < std::tie(o.code, o.diagnostic, o.size);
  }
  bool operator==(const Outcome& o) const {
    return std::tie(code, diagnostic, size) == std::tie(o.code, o.diagnostic, o.size);
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.code << (o.diagnostic ? ", line" : ", no line") << ", " << o.size << "}";
}

// A record to insert. Text keys stand at kKeyOffset inside the value.
struct Record {
  uint32_t int_key = 0;
  std::string value;
  DataRef key{};
  DataRef val{};
};

constexpr size_t kKeyOffset = 3;
constexpr uint32_t kValueLength = 37;
constexpr uint32_t kLargeValue = 5000;  // too large for a shared record block

class OutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = lumo::ServiceInstance();
    ASSERT_EQ(service_->QueryInterface(LUMO_ID_MANAGER, reinterpret_cast<void**>(&mgr_)), 1);
  }
  void TearDown() override {
    service_->Release();
    EXPECT_EQ(heap_.outstanding_blocks(), 0u);
    EXPECT_EQ(heap_.outstanding_bytes(), 0u);
  }

  std::vector<std::string> Listing() {
    lumo_test::FakeRequest request(LUMO_FUNC_GET_TABLE_LIST);
    lumo_test::RecordingPacker packer;
    EXPECT_EQ(mgr_->ProcessRequest(&request, &packer), 0);
    return packer.calls();
  }

  // A record for the key numbered `seq` in `node`: integer keys are
  // node + nodes * seq; text keys the seq-th of "<prefix><n>" that hash there.
  Record* NewRecord(char key_type, int32_t nodes, uint32_t node, uint32_t seq, char prefix,
                    uint32_t length = kValueLength) {
    Record& r = records_.emplace_back();
    if (key_type == 'I') {
      r.int_key = node + static_cast<uint32_t>(nodes) * seq;
      r.value.assign(length, 'v');
      r.key = DataRef{reinterpret_cast<char*>(&r.int_key), 4};
    } else {
      std::string text;
      for (uint32_t n = 0, found = 0;; ++n) {
        text = prefix + std::to_string(n);
        if (lumo_model::TextNode(text, nodes) == node && found++ == seq) break;
      }
      r.value = std::string(kKeyOffset, '.') + text + '\0';
      r.value.resize(length, 'v');
      r.key = DataRef{r.value.data() + kKeyOffset, static_cast<uint32_t>(text.size())};
    }
    r.val = DataRef{r.value.data(), static_cast<uint32_t>(r.value.size())};
    return &r;
  }

  FailingHeap heap_;
  CLUMOServiceImpl* service_ = nullptr;
  IManager* mgr_ = nullptr;
  std::deque<Record> records_;  // addresses stay put as it grows
};

// What a table answers, to compare before and after a failed operation.
struct Snapshot {
  uint32_t count;
  std::vector<DataRef*> at;     // GetAt(0) .. GetAt(count), the last null
  std::vector<DataRef*> found;  // Find of every key inserted so far
  std::vector<std::string> listing;
};

void ExpectSame(const Snapshot& before, const Snapshot& after) {
  EXPECT_EQ(after.count, before.count);
  EXPECT_EQ(after.at, before.at);
  EXPECT_EQ(after.found, before.found);
  EXPECT_EQ(after.listing, before.listing);
}

struct InsertCase {
  const char* name;
  int32_t nodes;
  uint32_t in_node;    // records already in node 0, the new key's node
  uint32_t elsewhere;  // records already in the other nodes, spread evenly
  std::vector<Outcome> outcomes;  // one for each allocation of the insert
  uint32_t length = kValueLength;  // of the new record
};

// Every node's first 50 entries come with the table.
constexpr size_t kFirstEntries = 50 * sizeof(lumo::IndexEntry);
constexpr size_t kEntryGrowth = 100 * sizeof(lumo::IndexEntry);
constexpr size_t kListGrowth = 100 * sizeof(DataRef*);  // one more chunk of the list
const Outcome kGrow{LUMO_INSERT_NO_MEMORY, true, kEntryGrowth};
const Outcome kList{LUMO_INSERT_NO_MEMORY, false, kListGrowth};
// Records are carved from blocks the table takes as they fill: a first one,
// then one twice its size. A record of kValueLength bytes (its short key
// copied beside it or none) takes 80 bytes of them, so 51 fill the first.
constexpr size_t kFirstBlock = lumo::RecordCarver::kFirstBlock;
static_assert((kFirstBlock - lumo::RecordCarver::kBlockLink) / lumo::RecordSpan(0, kValueLength) ==
              51);
const Outcome kNewBlock{LUMO_INSERT_NO_MEMORY, false, kFirstBlock};
const Outcome kSecondBlock{LUMO_INSERT_NO_MEMORY, false, 2 * kFirstBlock};
// A large record takes a block of its own.
const Outcome kOwnBlock{LUMO_INSERT_NO_MEMORY, false,
                        lumo::RecordCarver::kBlockLink + lumo::RecordSpan(0, kLargeValue)};

const InsertCase kInsertCases[] = {
    {"first record of a table", 1, 0, 0, {kNewBlock}},
    {"first entry of a node", 2, 0, 30, {}},
    {"50th entry of a node", 1, 49, 0, {}},
    {"51st entry of a node", 1, 50, 0, {kGrow}},
    {"52nd record, past the first record block", 2, 1, 50, {kSecondBlock}},
    {"100th record", 4, 24, 75, {}},
    {"101st record", 4, 25, 75, {kList}},
    {"51st entry and 101st record", 2, 50, 50, {kGrow, kList}},
    {"first entry of a node and 101st record", 3, 0, 100, {kList}},
    {"a large record", 2, 0, 10, {kOwnBlock}, kLargeValue},
    {"a large first record and 101st record", 3, 0, 100, {kOwnBlock, kList}, kLargeValue},
};

TEST_F(OutOfMemoryTest, EveryInsertAllocationFailsInTurn) {
  const std::vector<std::string> empty_listing = Listing();
  for (const InsertCase& c : kInsertCases) {
    for (const char key_type : {'I', 'S', 'X'}) {
      for (const FailingHeap::Mode mode : kModes) {
        SCOPED_TRACE(std::string(c.name) + ", key type " + key_type + ", " + ModeName(mode));
        std::vector<Outcome> seen;
        for (uint64_t n = 1;; ++n) {
          ASSERT_LE(n, c.outcomes.size() + 1) << "more allocations than expected";
          SCOPED_TRACE("allocation " + std::to_string(n));
          records_.clear();
          ILUMOTable* table = service_->CreateTable("t", c.nodes, key_type, 0);
          std::vector<Record*> present;
          for (uint32_t i = 0; i < c.in_node + c.elsewhere; ++i) {
            const uint32_t node = i < c.in_node ? 0 : 1 + i % static_cast<uint32_t>(c.nodes - 1);
            present.push_back(NewRecord(key_type, c.nodes, node, i + 1, 'k'));
            ASSERT_GE(table->Insert(&present.back()->key, &present.back()->val), 0);
          }
          // Sorts before every present key, so success moves all of node 0.
          Record* fresh = NewRecord(key_type, c.nodes, 0, 0, 'a', c.length);

          auto snap = [&] {
            Snapshot s{table->GetCount(), {}, {}, Listing()};
            for (uint32_t i = 0; i <= s.count; ++i) s.at.push_back(table->GetAt(i));
            for (Record* r : present) s.found.push_back(table->Find(&r->key));
            return s;
          };
          const Snapshot before = snap();
          const DataRef key_before = fresh->key;

          heap_.FailAt(n, mode);
          testing::internal::CaptureStdout();
          const int32_t answer = table->Insert(&fresh->key, &fresh->val);
          const std::string printed = testing::internal::GetCapturedStdout();
          const std::vector<FailingHeap::Failure> failures = heap_.failures();
          const uint64_t calls = heap_.calls();
          heap_.Disarm();

          if (answer >= 0) {
            EXPECT_EQ(answer, 0);
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(calls, n - 1);
            EXPECT_EQ(printed, "");
          } else {
            ASSERT_FALSE(failures.empty()) << "failed with no failed allocation: " << answer;
            seen.push_back(Outcome{answer, printed == kDiagnostic, failures.front().size});
            EXPECT_TRUE(printed.empty() || printed == kDiagnostic) << printed;
            // What was made ready before a later failure (a grown index
            // array, a record block) may be kept for the next insert; every
            // answer must be as before, and nothing lost when the table goes.
            ExpectSame(before, snap());
            EXPECT_EQ(fresh->key.data, key_before.data);
            EXPECT_EQ(fresh->key.length, key_before.length);
            EXPECT_EQ(table->Find(&fresh->key), nullptr);
            // Once memory returns the same insert goes through.
            EXPECT_EQ(table->Insert(&fresh->key, &fresh->val), 0);
          }
          DataRef* stored = table->GetAt(before.count);
          ASSERT_NE(stored, nullptr);
          EXPECT_EQ(table->GetCount(), before.count + 1);
          EXPECT_EQ(table->Find(&fresh->key), stored);
          EXPECT_EQ(std::string(stored->data, stored->length), fresh->value);
          if (key_type != 'I') {
            EXPECT_EQ(fresh->key.data, stored->data + kKeyOffset);
          }
          for (size_t i = 0; i < present.size(); ++i) {
            EXPECT_EQ(table->Find(&present[i]->key), before.found[i]);
          }
          EXPECT_EQ(table->Release(), 1);
          EXPECT_EQ(Listing(), empty_listing);
          EXPECT_EQ(heap_.outstanding_blocks(), 0u);
          if (answer >= 0) break;
        }
        std::vector<Outcome> want = c.outcomes;
        std::sort(want.begin(), want.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, want);
      }
    }
  }
}

TEST_F(OutOfMemoryTest, EveryCreateTableAllocationFailsInTurn) {
  const std::string name = "orders-book-1";
  struct CreateCase {
    int32_t nodes;
    char key_type;
  };
  for (const CreateCase c : {CreateCase{1, 'I'}, CreateCase{7, 'S'}, CreateCase{1000, 'X'}}) {
    for (const FailingHeap::Mode mode : kModes) {
      SCOPED_TRACE(std::to_string(c.nodes) + " nodes, key type " + c.key_type + ", " +
                   ModeName(mode));
      ILUMOTable* older = service_->CreateTable("older", 3, 'I', 0);
      const std::vector<std::string> listing = Listing();
      const size_t blocks = heap_.outstanding_blocks();
      const size_t bytes = heap_.outstanding_bytes();
      std::vector<size_t> failed_sizes;
      for (uint64_t n = 1;; ++n) {
        ASSERT_LE(n, 8u) << "more allocations than expected";
        SCOPED_TRACE("allocation " + std::to_string(n));
        heap_.FailAt(n, mode);
        ILUMOTable* table = nullptr;
        try {
          table = service_->CreateTable(name.c_str(), c.nodes, c.key_type, 0);
        } catch (const std::bad_alloc&) {
          ASSERT_FALSE(heap_.failures().empty());
          failed_sizes.push_back(heap_.failures().front().size);
        }
        heap_.Disarm();
        if (table == nullptr) {
          EXPECT_EQ(Listing(), listing);
          EXPECT_EQ(heap_.outstanding_blocks(), blocks);
          EXPECT_EQ(heap_.outstanding_bytes(), bytes);
          // Once memory returns the same call goes through.
          table = service_->CreateTable(name.c_str(), c.nodes, c.key_type, 0);
          ASSERT_NE(table, nullptr);
        }
        std::vector<std::string> grown = listing;
        const std::vector<std::string> row =
            lumo_model::ListingRowCalls(name, c.nodes, c.key_type, 0, 100);
        grown.insert(grown.begin() + 6, row.begin(), row.end());
        EXPECT_EQ(Listing(), grown);
        uint32_t key = 12345;
        char text[] = "12345";
        DataRef k{c.key_type == 'I' ? reinterpret_cast<char*>(&key) : text, 5};
        DataRef v{text, sizeof text};
        EXPECT_EQ(table->Insert(&k, &v), 0);
        EXPECT_NE(table->Find(&k), nullptr);
        table->Free();
        EXPECT_EQ(Listing(), listing);
        EXPECT_EQ(heap_.outstanding_blocks(), blocks);
        if (failed_sizes.size() < n) break;
      }
      // Directory entry, name copy, table object, node locks, the nodes'
      // indexes with their first entries (a 32-byte index each, in a block
      // aligned to a line), record list, the summary of changed nodes with
      // the waiters' places.
      EXPECT_EQ(failed_sizes.size(), 7u);
      for (const size_t size : {sizeof(lumo::TableDirEntry), name.size() + 1,
                                sizeof(CLUMOTableImpl), c.nodes * (32 + kFirstEntries) + 63,
                                100 * sizeof(DataRef*),
                                lumo::ChangeWatch::BlockBytes(static_cast<uint32_t>(c.nodes))}) {
        EXPECT_NE(std::find(failed_sizes.begin(), failed_sizes.end(), size), failed_sizes.end())
            << "no failure of a " << size << "-byte allocation";
      }
      older->Release();
    }
  }
}

TEST_F(OutOfMemoryTest, BadNodeCountTakesNothing) {
  const std::vector<std::string> listing = Listing();
  for (const int32_t nodes : {0, -1, -1000, INT32_MIN}) {
    SCOPED_TRACE(nodes);
    heap_.FailAt(1000, FailingHeap::Mode::kTransient);  // counts without failing
    EXPECT_EQ(service_->CreateTable("bad", nodes, 'I', 0), nullptr);
    EXPECT_EQ(heap_.calls(), 0u);
    heap_.Disarm();
    EXPECT_EQ(Listing(), listing);
  }
}

}  // namespace
