/*
 * Checks the lifetime of the process-wide service and the directory of tables it keeps. Most tests
 * take the service from a fixture, create tables through it and compare the directory, flattened
 * to text rows, with the exact rows expected. Because the service is shared by the whole process,
 * a test that releases it midway must fetch a new one into the fixture's pointer, which the
 * fixture releases at the end. Tables are ended separately, by Free or Release, and may do so
 * after the service that made them.
 */
#include "service/lumo_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "table/lumo_table.h"

namespace {

// The directory as rows "name/init/nodes/type/count/capacity", newest first.
std::vector<std::string> Listing(const CLUMOServiceImpl* service) {
  std::vector<std::string> rows;
  // The callback captures nothing, so the vector travels through the context pointer and is cast
  // back inside.
  service->directory().ForEach(
      [](const lumo::TableListing& t, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(
            std::string(t.name) + "/" + std::to_string(t.init_size) + "/" +
            std::to_string(t.hash_node_count) + "/" + t.key_type + "/" +
            std::to_string(t.record_count) + "/" + std::to_string(t.record_capacity));
      },
      &rows);
  return rows;
}

// A fresh process-wide service for each test, released at its end.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : service_(lumo::ServiceInstance()) {}
  ~ServiceTest() override {
    if (service_ != nullptr) service_->Release();
  }
  CLUMOServiceImpl* service_;
};

TEST_F(ServiceTest, InstanceIsCreatedOnceAndRenewedAfterRelease) {
  EXPECT_EQ(service_, lumo::ServiceInstance());
  EXPECT_EQ(service_, lumo::CurrentService());
  EXPECT_EQ(1, service_->AddRef());
  EXPECT_EQ(1, service_->AddRef());
  EXPECT_EQ(1, service_->Release());  // one Release ends it despite the AddRefs
  EXPECT_EQ(nullptr, lumo::CurrentService());
  // Refills the pointer released above; otherwise the fixture's destructor would call Release on a
  // service that has already ended.
  service_ = lumo::ServiceInstance();
  ASSERT_NE(nullptr, service_);
  EXPECT_EQ(service_, lumo::CurrentService());
}

// Uses no fixture, since its constructor would already have created the service and no thread
// would make a first call.
TEST(ServiceInstance, ConcurrentFirstCallsAgreeOnOneService) {
  ASSERT_EQ(nullptr, lumo::CurrentService());
  constexpr int kThreads = 8;
  std::vector<CLUMOServiceImpl*> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins until all eight threads have arrived, so that their calls overlap as closely as
      // possible.
      while (ready.load() < kThreads) {
      }
      got[t] = lumo::ServiceInstance();
    });
  }
  for (auto& t : threads) t.join();
  for (CLUMOServiceImpl* s : got) EXPECT_EQ(got[0], s);
  EXPECT_EQ(got[0], lumo::CurrentService());
  // A single Release balances all eight calls, as ServiceInstance hands out the same service
  // without asking for a Release per call.
  got[0]->Release();
}

TEST_F(ServiceTest, CreateTableListsWhatWasPassedNewestFirst) {
  char name[] = "quotes";
  ILUMOTable* quotes = service_->CreateTable(name, 1000, 'S', 7);
  ASSERT_NE(nullptr, quotes);
  name[0] = 'Q';  // the directory keeps a copy of its own
  ILUMOTable* ids = service_->CreateTable("ids", 3, 'I', -1);
  ILUMOTable* same = service_->CreateTable("ids", 5, 'x', 0);
  ILUMOTable* unnamed = service_->CreateTable("", 1, 'S', 0);
  EXPECT_NE(ids, same);
  // The second argument shows up as the node count, while the initial size is 100 in every row.
  // Both "ids" tables are listed, since names need not be unique, and an empty name leaves nothing
  // before the first slash.
  EXPECT_EQ((std::vector<std::string>{"/100/1/S/0/100", "ids/100/5/x/0/100",
                                      "ids/100/3/I/0/100", "quotes/100/1000/S/0/100"}),
            Listing(service_));
  for (ILUMOTable* t : {quotes, ids, same, unnamed}) t->Free();
  EXPECT_TRUE(Listing(service_).empty());
}

TEST_F(ServiceTest, NodeCountBelowOneIsRefused) {
  for (int32_t nodes : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(nodes);
    EXPECT_EQ(nullptr, service_->CreateTable("bad", nodes, 'I', 0));
  }
  EXPECT_TRUE(Listing(service_).empty());
}

// Capacity is expected to grow by 100 only when a record no longer fits: 100 records still show
// 100, the 101st makes it 200, and the 201st makes it 300.
TEST_F(ServiceTest, ListingFollowsRecordCountAndCapacity) {
  ILUMOTable* table = service_->CreateTable("grow", 8, 'I', 0);
  char value[8] = {};
  DataRef value_ref{value, sizeof value};
  const struct {
    uint32_t records;
    const char* row;
  } steps[] = {{100, "grow/100/8/I/100/100"}, {101, "grow/100/8/I/101/200"},
               {150, "grow/100/8/I/150/200"}, {201, "grow/100/8/I/201/300"}};
  uint32_t inserted = 0;
  for (const auto& step : steps) {
    // The counter carries over between steps, so the second step inserts just one record, key 100,
    // and no key repeats.
    for (; inserted < step.records; ++inserted) {
      uint32_t key = inserted;
      DataRef key_ref{reinterpret_cast<char*>(&key), 4};
      ASSERT_GE(table->Insert(&key_ref, &value_ref), 0);
    }
    EXPECT_EQ(std::vector<std::string>{step.row}, Listing(service_));
  }
  EXPECT_EQ(1, table->Release());
}

TEST_F(ServiceTest, TablesOutliveTheirService) {
  ILUMOTable* kept = service_->CreateTable("kept", 4, 'I', 0);
  ILUMOTable* freed_later = service_->CreateTable("later", 4, 'I', 0);
  service_->Release();
  // The new service must not inherit the two tables still alive, and the fixture needs it for its
  // own Release.
  service_ = lumo::ServiceInstance();
  EXPECT_TRUE(Listing(service_).empty()) << "a new service lists only its own tables";

  uint32_t key = 9;
  char value[] = "still here";
  DataRef key_ref{reinterpret_cast<char*>(&key), 4};
  DataRef value_ref{value, sizeof value};
  EXPECT_EQ(0, kept->Insert(&key_ref, &value_ref));
  ASSERT_NE(nullptr, kept->Find(&key_ref));
  EXPECT_STREQ("still here", kept->Find(&key_ref)->data);
  kept->Free();
  EXPECT_EQ(1, freed_later->Release());
  EXPECT_TRUE(Listing(service_).empty());
}

TEST_F(ServiceTest, ConcurrentCreateTableKeepsTheDirectoryWhole) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::vector<ILUMOTable*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread touches only its own inner vector, and the outer one was sized beforehand,
        // so the test needs no lock here.
        made[t].push_back(service_->CreateTable(("t" + std::to_string(t)).c_str(), 2, 'S', 0));
        // Every other table is destroyed again while others list and create.
        if (i % 2 == 1) {
          made[t].back()->Free();
          made[t].pop_back();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<std::string> rows = Listing(service_);
  // Each thread keeps the tables of its even rounds, 100 of 200, so 8 * 200 / 2 = 800 rows remain.
  EXPECT_EQ(size_t{kThreads} * kPerThread / 2, rows.size());
  for (int t = 0; t < kThreads; ++t) {
    const std::string row = "t" + std::to_string(t) + "/100/2/S/0/100";
    EXPECT_EQ(kPerThread / 2, std::count(rows.begin(), rows.end(), row)) << row;
    for (ILUMOTable* table : made[t]) table->Free();
  }
  EXPECT_TRUE(Listing(service_).empty());
}

TEST_F(ServiceTest, SetDependSvrStoresOnlyTheLogService) {
  IKnown* log = service_;  // any IKnown will do
  // An unknown name must give -1 and leave the log pointer null; further down, passing null under
  // the accepted name succeeds and clears it.
  EXPECT_EQ(-1, service_->SetDependSvr("com.kelpora.tavex.lumo", log));
  EXPECT_EQ(nullptr, service_->log_service());
  EXPECT_EQ(0, service_->SetDependSvr("com.kelpora.tavex.log", log));
  EXPECT_EQ(log, service_->log_service());
  EXPECT_EQ(0, service_->SetDependSvr("com.kelpora.tavex.log", nullptr));
  EXPECT_EQ(nullptr, service_->log_service());
}

}  // namespace
