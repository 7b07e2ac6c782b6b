/*
 * Gives each test one process-wide service and turns packer calls into lists of strings that can
 * be compared whole. SetUp obtains the service, tables made through the fixture collect in
 * tables_, and TearDown frees those still listed before it releases the service. Request runs a
 * fake request against a recording packer, while the free functions at the end build the expected
 * transcript in the same textual form.
 */
#include "service_fixture.h"

#include <algorithm>

#include "host_double/host_double.h"

namespace lumo_test {

void ServiceTest::SetUp() {
  ASSERT_EQ(lumo::CurrentService(), nullptr) << "an earlier test left its service behind";
  service_ = lumo::ServiceInstance();
  ASSERT_NE(service_, nullptr);
}

void ServiceTest::TearDown() {
  for (ILUMOTable* table : tables_) table->Free();
  tables_.clear();
  // TearDown also runs when SetUp stopped at its first check, and service_ is then still null.
  if (service_ != nullptr) {
    EXPECT_EQ(service_->Release(), 1);
  }
  EXPECT_EQ(lumo::CurrentService(), nullptr);
}

// A null result fails the test but is not recorded, so TearDown never calls Free on null.
ILUMOTable* ServiceTest::CreateTable(const char* name, int32_t nodes, char key_type,
                                     int32_t extra) {
  ILUMOTable* table = service_->CreateTable(name, nodes, key_type, extra);
  EXPECT_NE(table, nullptr) << name;
  if (table != nullptr) tables_.push_back(table);
  return table;
}

// Only compares pointer values, so it may be called after the table is gone.
void ServiceTest::Destroyed(ILUMOTable* table) {
  tables_.erase(std::remove(tables_.begin(), tables_.end(), table), tables_.end());
}

IIoC* ServiceTest::ioc() {
  void* out = nullptr;
  EXPECT_EQ(service_->QueryInterface(LUMO_ID_IOC, &out), 1);
  return static_cast<IIoC*>(out);
}

IManager* ServiceTest::mgr() {
  void* out = nullptr;
  EXPECT_EQ(service_->QueryInterface(LUMO_ID_MANAGER, &out), 1);
  return static_cast<IManager*>(out);
}

std::vector<std::string> ServiceTest::Request(int32_t function_id, int32_t* answer) {
  FakeRequest request(function_id);
  RecordingPacker packer;
  *answer = mgr()->ProcessRequest(&request, &packer);
  // Whatever the function, the plug-in asks the request for its id alone.
  EXPECT_EQ(request.asked(), std::vector<std::string>{"function_id"});
  return packer.calls();
}

// All records share one eight-byte value; only the four-byte key differs. The first refused insert
// ends the loop.
void InsertIntRecords(ILUMOTable* table, uint32_t count) {
  char bytes[8] = "record";
  for (uint32_t key = 0; key < count; ++key) {
    uint32_t key_word = key;
    DataRef key_ref{reinterpret_cast<char*>(&key_word), sizeof key_word};
    DataRef value{bytes, sizeof bytes};
    ASSERT_GE(table->Insert(&key_ref, &value), 0) << "key " << key;
  }
}

std::vector<std::string> TableListColumns() {
  return {"DefineField(table_name,S,255,4)", "DefineField(init_size,I,255,4)",
          "DefineField(hash_node_num,I,255,4)", "DefineField(key_type,C,255,4)",
          "DefineField(data_count,I,255,4)", "DefineField(cur_size,I,255,4)"};
}

std::vector<std::string> TableRow(const std::string& name, int32_t nodes, char key_type,
                                  int32_t count, int32_t capacity) {
  // The key type is a char, so the text before it must be a std::string; adding a char to a
  // literal would move the pointer instead.
  return {"PutString(" + name + ")",
          "PutInt(100)",
          "PutInt(" + std::to_string(nodes) + ")",
          std::string("PutChar(") + key_type + ")",
          "PutInt(" + std::to_string(count) + ")",
          "PutInt(" + std::to_string(capacity) + ")"};
}

// With no rows the result is the six column calls alone; each row adds six more.
std::vector<std::string> TableListing(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> calls = TableListColumns();
  for (const auto& row : rows) calls.insert(calls.end(), row.begin(), row.end());
  return calls;
}

}  // namespace lumo_test
