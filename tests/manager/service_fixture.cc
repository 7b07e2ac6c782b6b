/*
 * Gives a test a service whose whole life lies within that test. SetUp insists that no
 * process-wide service exists and then takes one; TearDown frees the tables still in tables_,
 * releases the service and checks that it is gone. CreateTable and Destroyed keep that list in
 * step with what the test does, while Request goes through mgr() to run one call against a
 * recording packer.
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
  // SetUp can stop at its first check with service_ still null, and GoogleTest runs TearDown all
  // the same.
  if (service_ != nullptr) {
    EXPECT_EQ(service_->Release(), 1);
  }
  EXPECT_EQ(lumo::CurrentService(), nullptr);
}

ILUMOTable* ServiceTest::CreateTable(const char* name, int32_t nodes, char key_type,
                                     int32_t extra) {
  ILUMOTable* table = service_->CreateTable(name, nodes, key_type, extra);
  EXPECT_NE(table, nullptr) << name;
  if (table != nullptr) tables_.push_back(table);
  return table;
}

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

void InsertIntRecords(ILUMOTable* table, uint32_t count) {
  char bytes[8] = "record";
  for (uint32_t key = 0; key < count; ++key) {
    // DataRef takes a writable char*, so the key is a copy and the loop counter stays out of
    // Insert's reach.
    uint32_t key_word = key;
    DataRef key_ref{reinterpret_cast<char*>(&key_word), sizeof key_word};
    DataRef value{bytes, sizeof bytes};
    ASSERT_GE(table->Insert(&key_ref, &value), 0) << "key " << key;
  }
}

}  // namespace lumo_test
