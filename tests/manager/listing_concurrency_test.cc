// The table listing running beside CreateTable, Insert and table destruction
// on other threads. Work is bounded by counts; every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_double/host_double.h"
#include "service_fixture.h"

namespace lumo_test {
namespace {

constexpr int32_t kNodes = 3;
constexpr int kTablesPerCreator = 200;
// Listers go on while tables are made and destroyed, within these counts.
constexpr int kMinListings = 20;
constexpr int kMaxListings = 1000;
constexpr auto kPatience = std::chrono::seconds(30);

// Records given to the i-th table of a creator: none, a few, or enough to
// grow the record list once.
uint32_t RecordsFor(int i) { return i % 3 == 0 ? 0 : i % 3 == 1 ? 3 : 101; }
int32_t CapacityFor(uint32_t records) { return records > 100 ? 200 : 100; }

struct Known {
  int creator;  // -1 for the tables made before the run
  int index;    // order of creation within its creator
  uint32_t records;
};

// Tables handed from creators to destroyers.
class DoomedQueue {
 public:
  void Push(ILUMOTable* table) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      tables_.push_back(table);
    }
    ready_.notify_one();
  }
  // The next table, or null when none came within kPatience.
  ILUMOTable* Pop() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!ready_.wait_for(hold, kPatience, [this] { return !tables_.empty(); })) return nullptr;
    ILUMOTable* table = tables_.back();
    tables_.pop_back();
    return table;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<ILUMOTable*> tables_;
};

// The table name in a "PutString(name)" call.
std::string NameIn(const std::string& put_name) {
  return put_name.substr(10, put_name.size() - 11);
}

bool IntCall(const std::string& call, int64_t* value) {
  if (call.rfind("PutInt(", 0) != 0 || call.back() != ')') return false;
  try {
    *value = std::stoll(call.substr(7, call.size() - 8));
  } catch (...) {
    return false;
  }
  return true;
}

// Checks one listing taken at any moment: the columns, then rows of six well
// formed values, each a known table listed once, with counts it can have had,
// each creator's tables newest first. Answers "" or what is wrong.
std::string CheckListing(const std::vector<std::string>& calls,
                         const std::map<std::string, Known>& known) {
  const std::vector<std::string> columns = ListingColumnCalls();
  if (calls.size() < columns.size() || !std::equal(columns.begin(), columns.end(), calls.begin()))
    return "columns not declared first";
  if ((calls.size() - columns.size()) % 6 != 0) return "a row without six values";
  std::set<std::string> seen;
  std::map<int, int> last_index;  // creator -> index of its last listed table
  for (size_t at = columns.size(); at < calls.size(); at += 6) {
    const std::string& put_name = calls[at];
    if (put_name.rfind("PutString(", 0) != 0) return "row starts with " + put_name;
    const std::string name = NameIn(put_name);
    const auto found = known.find(name);
    if (found == known.end()) return "unknown table " + name;
    if (!seen.insert(name).second) return "listed twice: " + name;
    const Known& k = found->second;
    if (k.creator >= 0) {
      const auto last = last_index.find(k.creator);
      if (last != last_index.end() && last->second <= k.index) return "out of order: " + name;
      last_index[k.creator] = k.index;
    }
    int64_t count = 0;
    int64_t capacity = 0;
    if (calls[at + 1] != "PutInt(100)" ||
        calls[at + 2] != "PutInt(" + std::to_string(kNodes) + ")" ||
        calls[at + 3] != "PutChar(I)" || !IntCall(calls[at + 4], &count) ||
        !IntCall(calls[at + 5], &capacity)) {
      return "malformed row of " + name;
    }
    if (count < 0 || count > k.records || capacity < count ||
        (capacity != 100 && capacity != CapacityFor(k.records))) {
      return "impossible sizes for " + name + ": " + calls[at + 4] + " " + calls[at + 5];
    }
  }
  return "";
}

struct Mix {
  int creators;
  int destroyers;
  int listers;
};

class ListingConcurrencyTest : public ServiceTest, public testing::WithParamInterface<Mix> {};

TEST_P(ListingConcurrencyTest, ListingCreateAndDestroyAtOnce) {
  const Mix mix = GetParam();
  // Half of each creator's tables are destroyed, shared out evenly.
  const int doomed_total = mix.creators * kTablesPerCreator / 2;
  ASSERT_EQ(doomed_total % mix.destroyers, 0);

  std::map<std::string, Known> known;
  known["pre0"] = {-1, 0, 101};
  known["pre1"] = {-1, 1, 0};
  InsertIntRecords(CreateTable("pre0", kNodes), 101);
  CreateTable("pre1", kNodes);
  for (int t = 0; t < mix.creators; ++t) {
    for (int i = 0; i < kTablesPerCreator; ++i) {
      known["c" + std::to_string(t) + "." + std::to_string(i)] = {t, i, RecordsFor(i)};
    }
  }
  IManager* const manager = mgr();

  DoomedQueue doomed;
  std::vector<std::vector<ILUMOTable*>> kept(mix.creators);
  std::vector<std::string> lister_faults(mix.listers);
  std::vector<int> destroyed(mix.destroyers, 0);
  // A spinning start gate: std::latch loses wake-ups with MinGW's GCC 12.
  struct {
    std::atomic<ptrdiff_t> left;
    void arrive_and_wait() {
      for (left.fetch_sub(1); left.load() > 0;) std::this_thread::yield();
    }
  } start{mix.creators + mix.destroyers + mix.listers};
  std::atomic<int> working(mix.creators + mix.destroyers);
  std::vector<std::thread> threads;

  for (int t = 0; t < mix.creators; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kTablesPerCreator; ++i) {
        const std::string name = "c" + std::to_string(t) + "." + std::to_string(i);
        ILUMOTable* table = service_->CreateTable(name.c_str(), kNodes, 'I', 0);
        ASSERT_NE(table, nullptr);
        InsertIntRecords(table, RecordsFor(i));
        if (i % 2 == 1) {
          doomed.Push(table);
        } else {
          kept[t].push_back(table);
        }
      }
      --working;
    });
  }
  for (int d = 0; d < mix.destroyers; ++d) {
    threads.emplace_back([&, d] {
      start.arrive_and_wait();
      for (int n = 0; n < doomed_total / mix.destroyers; ++n) {
        ILUMOTable* table = doomed.Pop();
        ASSERT_NE(table, nullptr) << "no table to destroy came in time";
        if (n % 2 == 0) {
          EXPECT_EQ(table->Release(), 1);
        } else {
          table->Free();
        }
        ++destroyed[d];
      }
      --working;
    });
  }
  for (int l = 0; l < mix.listers; ++l) {
    threads.emplace_back([&, l] {
      start.arrive_and_wait();
      for (int n = 0; n < kMaxListings && lister_faults[l].empty(); ++n) {
        if (n >= kMinListings && working.load() == 0) break;
        FakeRequest request(LUMO_FUNC_GET_TABLE_LIST);
        RecordingPacker packer;
        if (manager->ProcessRequest(&request, &packer) != 0) {
          lister_faults[l] = "listing did not answer 0";
        } else {
          lister_faults[l] = CheckListing(packer.calls(), known);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int l = 0; l < mix.listers; ++l) EXPECT_EQ(lister_faults[l], "") << "lister " << l;
  int destroyed_total = 0;
  for (int d : destroyed) destroyed_total += d;
  EXPECT_EQ(destroyed_total, doomed_total);
  for (const auto& tables : kept) tables_.insert(tables_.end(), tables.begin(), tables.end());

  // Exactly the living tables, each with its final sizes, each creator's
  // newest first, and the tables made before the run last.
  FakeRequest request(LUMO_FUNC_GET_TABLE_LIST);
  RecordingPacker packer;
  ASSERT_EQ(manager->ProcessRequest(&request, &packer), 0);
  const std::vector<std::string>& calls = packer.calls();
  ASSERT_EQ(CheckListing(calls, known), "");
  std::map<std::string, std::vector<std::string>> rows;
  for (size_t at = 6; at + 6 <= calls.size(); at += 6) {
    rows[NameIn(calls[at])].assign(calls.begin() + static_cast<std::ptrdiff_t>(at),
                      calls.begin() + static_cast<std::ptrdiff_t>(at + 6));
  }
  std::set<std::string> alive = {"pre0", "pre1"};
  for (int t = 0; t < mix.creators; ++t) {
    for (int i = 0; i < kTablesPerCreator; i += 2) {
      alive.insert("c" + std::to_string(t) + "." + std::to_string(i));
    }
  }
  ASSERT_EQ(rows.size(), alive.size());
  for (const std::string& name : alive) {
    SCOPED_TRACE(name);
    const uint32_t records = known[name].records;
    EXPECT_EQ(rows[name], ListingRowCalls(name, kNodes, 'I', static_cast<int32_t>(records),
                                          CapacityFor(records)));
  }
  EXPECT_EQ(calls[calls.size() - 12], "PutString(pre1)");
  EXPECT_EQ(calls[calls.size() - 6], "PutString(pre0)");
}

INSTANTIATE_TEST_SUITE_P(Mixes, ListingConcurrencyTest,
                         testing::Values(Mix{1, 1, 1}, Mix{3, 2, 3}),
                         [](const testing::TestParamInfo<Mix>& mix_info) {
                           const Mix& m = mix_info.param;
                           return "c" + std::to_string(m.creators) + "d" +
                                  std::to_string(m.destroyers) + "l" +
                                  std::to_string(m.listers);
                         });

}  // namespace
}  // namespace lumo_test
