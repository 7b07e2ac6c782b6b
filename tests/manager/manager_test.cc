// The management component: dispatch by function id, the two listings
// compared call for call, host events and Inquire.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host_double/host_double.h"
#include "service_fixture.h"

namespace lumo_test {
namespace {

using Calls = std::vector<std::string>;

// Adds nothing to ServiceTest but a suite name, so each TEST_F below starts from the fresh
// process-wide service that SetUp takes and leaves its tables to TearDown.
class ManagerTest : public ServiceTest {};

TEST_F(ManagerTest, FuncListIsExactlyTheTwoRegisteredFunctions) {
  int32_t answer = -7;
  EXPECT_EQ(Request(LUMO_FUNC_GET_FUNC_LIST, &answer),
            (Calls{"DefineField(function_id,S,255,4)", "DefineField(function_name,S,255,4)",
                   "PutInt(0)", "PutString(GetFuncList)", "PutInt(1)",
                   "PutString(GetTableList)"}));
  EXPECT_EQ(answer, 0);
}

TEST_F(ManagerTest, UnregisteredFunctionIdsAnswerMinusOneAndTouchNoPacker) {
  // The function list above registers ids 0 and 1, so 2 and -1 sit just outside on either side,
  // and the INT limits are the far ends.
  for (const int32_t id : {2, -1, 3, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(id);
    int32_t answer = 0;
    // No calls at all: an unknown id does not even get the column definitions that an empty
    // listing has.
    EXPECT_EQ(Request(id, &answer), Calls{});
    EXPECT_EQ(answer, -1);
  }
}

TEST_F(ManagerTest, TableListWithNoTablesDeclaresTheColumnsOnly) {
  int32_t answer = -7;
  EXPECT_EQ(Request(LUMO_FUNC_GET_TABLE_LIST, &answer), ListingColumnCalls());
  EXPECT_EQ(answer, 0);
}

TEST_F(ManagerTest, TableListIsNewestFirstWithTheCreationArguments) {
  // Names repeat and may be empty; extra changes nothing.
  CreateTable("A", 7, 'I', 0);
  // The extra arguments -5 and 123456 must leave no trace: the rows expected below still show 0
  // records and a capacity of 100.
  CreateTable("B", 1000, 'S', -5);
  CreateTable("A", 1, 'I', 123456);
  CreateTable("", 3, 'S', 0);
  int32_t answer = -7;
  EXPECT_EQ(Request(LUMO_FUNC_GET_TABLE_LIST, &answer),
            ListingCalls({ListingRowCalls("", 3, 'S', 0, 100), ListingRowCalls("A", 1, 'I', 0, 100),
                          ListingRowCalls("B", 1000, 'S', 0, 100),
                          ListingRowCalls("A", 7, 'I', 0, 100)}));
  EXPECT_EQ(answer, 0);
}

TEST_F(ManagerTest, TableListReportsRecordCountAndRecordListCapacity) {
  struct Case {
    uint32_t records;
    int32_t capacity;
  };
  // Capacity moves in steps of 100 and starts at one step even with no records: 100 records still
  // fit in 100, the 101st takes it to 200, and the 201st to 300.
  const Case cases[] = {{0, 100}, {1, 100}, {100, 100}, {101, 200}, {150, 200}, {201, 300}};
  std::vector<std::vector<std::string>> rows;
  for (const Case& c : cases) {
    const std::string name = "t" + std::to_string(c.records);
    InsertIntRecords(CreateTable(name.c_str()), c.records);
    // Newest first: each new table goes in front of the rows seen so far.
    rows.insert(rows.begin(),
                ListingRowCalls(name, 7, 'I', static_cast<int32_t>(c.records), c.capacity));
  }
  int32_t answer = -7;
  EXPECT_EQ(Request(LUMO_FUNC_GET_TABLE_LIST, &answer), ListingCalls(rows));
  EXPECT_EQ(answer, 0);
}

TEST_F(ManagerTest, DestroyedTableLeavesTheListing) {
  struct Case {
    const char* how;
    void (*destroy)(ILUMOTable*);
  };
  const Case cases[] = {
      {"Release", [](ILUMOTable* t) { EXPECT_EQ(t->Release(), 1); }},
      {"Free", [](ILUMOTable* t) { t->Free(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The second round builds its four tables on the list the first one emptied, so an entry left
    // behind by Release would show among the rows for Free.
    ILUMOTable* a = CreateTable("A");
    ILUMOTable* b = CreateTable("B");
    ILUMOTable* cc = CreateTable("C");
    ILUMOTable* d = CreateTable("D");
    // A middle entry, then the newest, then the oldest.
    const std::vector<std::pair<ILUMOTable*, std::vector<std::vector<std::string>>>> steps = {
        {b, {ListingRowCalls("D", 7, 'I', 0, 100), ListingRowCalls("C", 7, 'I', 0, 100),
             ListingRowCalls("A", 7, 'I', 0, 100)}},
        {d, {ListingRowCalls("C", 7, 'I', 0, 100), ListingRowCalls("A", 7, 'I', 0, 100)}},
        {a, {ListingRowCalls("C", 7, 'I', 0, 100)}},
        {cc, {}},
    };
    for (const auto& [table, rows] : steps) {
      c.destroy(table);
      // Takes the table off the fixture's list, or TearDown would free it a second time.
      Destroyed(table);
      int32_t answer = -7;
      EXPECT_EQ(Request(LUMO_FUNC_GET_TABLE_LIST, &answer), ListingCalls(rows));
      EXPECT_EQ(answer, 0);
    }
  }
}

TEST_F(ManagerTest, TableListReadsTheProcessWideService) {
  // A service that is not the process-wide one: its manager still lists the
  // process-wide service's tables, not its own.
  auto* other = new CLUMOServiceImpl();
  // Made directly on other, so the fixture does not track it and the test must free it by hand.
  ILUMOTable* own = other->CreateTable("other", 7, 'I', 0);
  CreateTable("shared");
  void* out = nullptr;
  ASSERT_EQ(other->QueryInterface(LUMO_ID_MANAGER, &out), 1);
  FakeRequest request(LUMO_FUNC_GET_TABLE_LIST);
  RecordingPacker packer;
  EXPECT_EQ(static_cast<IManager*>(out)->ProcessRequest(&request, &packer), 0);
  EXPECT_EQ(packer.calls(), ListingCalls({ListingRowCalls("shared", 7, 'I', 0, 100)}));
  own->Free();
  EXPECT_EQ(other->Release(), 1);
  EXPECT_EQ(lumo::CurrentService(), service_);
}

// Uses plain TEST because the ServiceTest fixture would create the very process-wide service whose
// absence is tested.
TEST(ManagerWithoutProcessWideService, TableListIsEmptyAndCreatesNoService) {
  // A service that is not the process-wide one, while there is none: its
  // listing has no rows and brings no process-wide service into being.
  ASSERT_EQ(lumo::CurrentService(), nullptr);
  auto* other = new CLUMOServiceImpl();
  ILUMOTable* own = other->CreateTable("other", 7, 'I', 0);
  void* out = nullptr;
  ASSERT_EQ(other->QueryInterface(LUMO_ID_MANAGER, &out), 1);
  FakeRequest request(LUMO_FUNC_GET_TABLE_LIST);
  RecordingPacker packer;
  EXPECT_EQ(static_cast<IManager*>(out)->ProcessRequest(&request, &packer), 0);
  EXPECT_EQ(packer.calls(), ListingColumnCalls());
  // Checked while other is still alive, so neither its construction nor the listing may have made
  // a process-wide service.
  EXPECT_EQ(lumo::CurrentService(), nullptr);
  own->Free();
  EXPECT_EQ(other->Release(), 1);
}

TEST_F(ManagerTest, EventsOneToThreeCallTheCallbackOnceWith5000) {
  struct Case {
    int32_t type;
    int32_t param1;
    int32_t param2;
    HostCallback callback;
    std::vector<int32_t> calls;
  };
  const std::vector<int32_t> once{5000};
  // The cases cover types 1 to 3, nonzero parameters that must not change the 5000, types outside
  // the range on both sides, and a null callback, for which no call is expected.
  const Case cases[] = {
      {1, 0, 0, CountingCallback::Call, once},    {2, 0, 0, CountingCallback::Call, once},
      {3, 0, 0, CountingCallback::Call, once},    {3, -9, 77, CountingCallback::Call, once},
      {0, 0, 0, CountingCallback::Call, {}},      {4, 0, 0, CountingCallback::Call, {}},
      {-1, 0, 0, CountingCallback::Call, {}},     {INT_MIN, 1, 2, CountingCallback::Call, {}},
      {1, 0, 0, nullptr, {}},                     {2, 0, 0, nullptr, {}},
      {3, 0, 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << (c.callback ? "" : ", no callback"));
    // The recorded arguments outlive a single case, so without a reset each case would also see
    // the calls of those before it.
    CountingCallback::Reset();
    // The answer is 1 whatever the type and even with no callback, so the recorded arguments alone
    // tell a handled event from an ignored one.
    EXPECT_EQ(mgr()->OnEvent(c.type, c.param1, c.param2, c.callback), 1);
    EXPECT_EQ(CountingCallback::arguments(), c.calls);
  }
}

TEST_F(ManagerTest, InquireAnswersZero) {
  int anything = 0;
  EXPECT_EQ(mgr()->Inquire(nullptr), 0);
  EXPECT_EQ(mgr()->Inquire(&anything), 0);
  // Address 1 cannot be read, so this passes only if Inquire leaves its argument unfollowed.
  EXPECT_EQ(mgr()->Inquire(reinterpret_cast<void*>(uintptr_t{1})), 0);
}

}  // namespace
}  // namespace lumo_test
