// Arguments a careless host may pass: null pointers where the entry points
// expect keys, values, names, identifiers, out-pointers, requests and
// responses. Each answers its failure value and changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_double/host_double.h"
#include "iioc.h"
#include "ilumo_table.h"
#include "imanager.h"
#include "manager/service_fixture.h"
#include "t_os/read_sides.h"
#include "service/lumo_service.h"
#include "t_os/rw_lock.h"

namespace {

using lumo_test::ServiceTest;

struct TableCall {
  const char* name;
  std::function<intptr_t(ILUMOTable*)> call;
  intptr_t want;
};

template <class T>
intptr_t Word(T value) {
  return (intptr_t)(value);
}

DataRef g_null_data{nullptr, 3};
char g_bytes[] = "key\0value";
DataRef g_value{g_bytes, sizeof g_bytes};
DataRef g_null_value_data{nullptr, 5};

const TableCall kTableCalls[] = {
    {"Find(null)", [](ILUMOTable* t) { return Word(t->Find(nullptr)); }, 0},
    {"Find(null data)", [](ILUMOTable* t) { return Word(t->Find(&g_null_data)); }, 0},
    {"Insert(null, value)", [](ILUMOTable* t) { return Word(t->Insert(nullptr, &g_value)); },
     LUMO_INSERT_BAD_KEY},
    {"Insert(null data, value)",
     [](ILUMOTable* t) { return Word(t->Insert(&g_null_data, &g_value)); }, LUMO_INSERT_BAD_KEY},
    {"Insert(key, null)",
     [](ILUMOTable* t) {
       DataRef key{g_bytes + 1, 2};  // "ey", inside the value and not yet present
       return Word(t->Insert(&key, nullptr));
     },
     LUMO_INSERT_BAD_KEY},
    {"Insert(key, null value data)",
     [](ILUMOTable* t) {
       DataRef key{g_bytes + 1, 2};
       return Word(t->Insert(&key, &g_null_value_data));
     },
     LUMO_INSERT_BAD_KEY},
    {"FindForUpdate(null)", [](ILUMOTable* t) { return Word(t->FindForUpdate(nullptr)); }, 0},
    {"FindForUpdate(null data)",
     [](ILUMOTable* t) { return Word(t->FindForUpdate(&g_null_data)); }, 0},
    {"EndUpdate(null)", [](ILUMOTable* t) { return Word(t->EndUpdate(nullptr)); }, 0},
    {"EndUpdate(null data)", [](ILUMOTable* t) { return Word(t->EndUpdate(&g_null_data)); }, 0},
    {"ReadLock(null)", [](ILUMOTable* t) { return Word(t->ReadLock(nullptr)); }, -1},
    {"ReadLock(null data)", [](ILUMOTable* t) { return Word(t->ReadLock(&g_null_data)); }, -1},
    {"ReadUnlock(null)", [](ILUMOTable* t) { return Word(t->ReadUnlock(nullptr)); }, -1},
    {"ReadUnlock(null data)", [](ILUMOTable* t) { return Word(t->ReadUnlock(&g_null_data)); },
     -1},
    {"QueryInterface(null, null)",
     [](ILUMOTable* t) { return Word(t->QueryInterface(nullptr, nullptr)); }, 1},
};

TEST_F(ServiceTest, TableOperationsRefuseNullKeysAndValues) {
  for (const char key_type : {'I', 'S'}) {
    ILUMOTable* table = CreateTable("t", 1, key_type);
    // One record, so that searches have an entry to compare with.
    uint32_t int_key = 0x0079656B;  // the bytes "key\0" as an integer key
    DataRef key{key_type == 'I' ? reinterpret_cast<char*>(&int_key) : g_bytes, 3};
    DataRef value = g_value;
    ASSERT_EQ(table->Insert(&key, &value), 0);
    DataRef* record = table->GetAt(0);
    for (const TableCall& c : kTableCalls) {
      SCOPED_TRACE(std::string(c.name) + ", key type " + key_type);
      EXPECT_EQ(c.call(table), c.want);
      EXPECT_EQ(table->GetCount(), 1u);
      EXPECT_EQ(table->GetAt(0), record);
      EXPECT_EQ(table->Find(&key), record);
      // No node lock was taken or released: the write side is free and no
      // read side is held.
      EXPECT_EQ(table->FindForUpdate(&key), record);
      EXPECT_EQ(table->EndUpdate(&key), 0);
      EXPECT_EQ(TAVEX2::ReadSides::Total(), 0u);
    }
  }
}

// A key moves into the stored copy with its length, so the bytes it hashes
// must lie inside the value too, or the moved key would reach past the copy.
TEST_F(ServiceTest, TextKeyHashingPastItsValueIsRefused) {
  ILUMOTable* table = CreateTable("t", 3, 'S');
  char buffer[] = "KEY\0rest";  // the caller's bytes; the value is the first 5
  DataRef value{buffer, 5};
  DataRef key{buffer, 6};
  EXPECT_EQ(table->Insert(&key, &value), LUMO_INSERT_BAD_KEY);
  EXPECT_EQ(key.data, buffer);
  EXPECT_EQ(table->GetCount(), 0u);
  key.length = 5;  // "KEY\0r": every hashed byte inside the value
  EXPECT_EQ(table->Insert(&key, &value), 0);
  EXPECT_EQ(key.data, table->GetAt(0)->data);
  EXPECT_EQ(table->Find(&key), table->GetAt(0));
}

TEST_F(ServiceTest, ComponentsRefuseNullIdentifiersAndOutPointers) {
  int32_t answer = 0;
  const std::vector<std::string> listing = Request(LUMO_FUNC_GET_TABLE_LIST, &answer);
  IKnown* const components[] = {service_, ioc(), mgr()};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("component " + std::to_string(i));
    void* out = &out;
    EXPECT_EQ(components[i]->QueryInterface(nullptr, &out), 0);
    // The service leaves `out` as it was for an identifier it does not
    // answer; its companions put null there.
    EXPECT_EQ(out, i == 0 ? &out : nullptr);
    EXPECT_EQ(components[i]->QueryInterface(LUMO_ID_SERVICE, nullptr), 0);
  }

  EXPECT_EQ(service_->CreateTable(nullptr, 7, 'I', 0), nullptr);
  lumo_test::CountingKnown log;
  EXPECT_EQ(service_->SetDependSvr(nullptr, &log), -1);
  EXPECT_EQ(ioc()->SetDependSvr(nullptr, &log), 1);
  EXPECT_EQ(service_->log_service(), nullptr);
  EXPECT_EQ(ioc()->SetObject(nullptr, &log), 1);
  EXPECT_EQ(log.add_ref_calls(), 0);
  EXPECT_EQ(service_->plugin_object(), nullptr);
  EXPECT_EQ(service_->pub_object(), nullptr);
  EXPECT_EQ(Request(LUMO_FUNC_GET_TABLE_LIST, &answer), listing);
}

TEST_F(ServiceTest, ProcessRequestRefusesNullRequestOrResponse) {
  lumo_test::RecordingPacker packer;
  EXPECT_EQ(mgr()->ProcessRequest(nullptr, &packer), -1);
  EXPECT_EQ(mgr()->ProcessRequest(nullptr, nullptr), -1);
  EXPECT_TRUE(packer.calls().empty());
  for (const int32_t id : {LUMO_FUNC_GET_FUNC_LIST, LUMO_FUNC_GET_TABLE_LIST, 2}) {
    SCOPED_TRACE(id);
    lumo_test::FakeRequest request(id);
    EXPECT_EQ(mgr()->ProcessRequest(&request, nullptr), -1);
  }
}

}  // namespace
