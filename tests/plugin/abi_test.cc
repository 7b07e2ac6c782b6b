// Sees the plug-in as a foreign host does: the ABI comes from the host's own
// declarations, not the project's headers, and the library is loaded by path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host_double/foreign_abi.h"

namespace host = host_abi;

namespace {

using InfoFn = host::GetInfoFn;
using InitFn = host::InitFn;
using InstanceFn = host::GetInstanceFn;
using DependFn = host::GetDependSvrFn;

// The callback receives just the value, so the call count and the last value are kept in globals
// for the test to read.
int g_callback_calls = 0;
int32_t g_callback_value = 0;
int32_t Callback(int32_t value) {
  ++g_callback_calls;
  g_callback_value = value;
  // Differs from the 0 expected of lumoInit, so passing the callback's result through would show.
  return -7;
}

// Loads the plug-in by path for each test and finds its four entry points by exported name, so the
// tests depend on what the binary exports and not on linking to it.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle_) << dlerror();
    info_ = reinterpret_cast<InfoFn>(dlsym(handle_, "GetlumoInfo"));
    init_ = reinterpret_cast<InitFn>(dlsym(handle_, "lumoInit"));
    instance_ = reinterpret_cast<InstanceFn>(dlsym(handle_, "GetlumoInstance"));
    depend_ = reinterpret_cast<DependFn>(dlsym(handle_, "GetlumoDependSvr"));
    ASSERT_TRUE(info_ && init_ && instance_ && depend_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp stopped at a failed dlopen, when the handle is
    // null.
    if (handle_ != nullptr) dlclose(handle_);
  }

  void* handle_ = nullptr;
  InfoFn info_ = nullptr;
  InitFn init_ = nullptr;
  InstanceFn instance_ = nullptr;
  DependFn depend_ = nullptr;
};

TEST_F(PluginTest, InfoDescribesThePlugin) {
  host::PluginInfo info;
  // A pattern fill makes stray writes visible: the refused arguments 1 and -1 must leave the
  // structure as it was.
  std::memset(&info, 0xAB, sizeof info);
  const host::PluginInfo untouched = info;
  EXPECT_EQ(0, info_(1, &info));
  EXPECT_EQ(0, info_(-1, &info));
  EXPECT_EQ(0, std::memcmp(&info, &untouched, sizeof info));
  EXPECT_EQ(1, info_(0, nullptr));

  ASSERT_EQ(1, info_(0, &info));
  EXPECT_STREQ("com.kelpora.tavex.lumo", info.id);
  EXPECT_EQ(20080927, info.version);
  EXPECT_EQ(reinterpret_cast<void*>(init_), reinterpret_cast<void*>(info.init));
  EXPECT_EQ(reinterpret_cast<void*>(instance_), reinterpret_cast<void*>(info.getInstance));
  EXPECT_EQ(reinterpret_cast<void*>(depend_), reinterpret_cast<void*>(info.getDependSvr));
  // "Mmm dd yyyy", the day padded with a blank.
  ASSERT_EQ(11u, std::strlen(info.buildDate));
  EXPECT_NE(nullptr, std::strstr("JanFebMarAprMayJunJulAugSepOctNovDec",
                                 std::string(info.buildDate, 3).c_str()));
  EXPECT_EQ(' ', info.buildDate[3]);
  // Index 4 holds the tens digit of the day, a blank for days 1 to 9; index 5 holds the units, and
  // index 6 the blank before the four digits of the year.
  EXPECT_TRUE(info.buildDate[4] == ' ' || (info.buildDate[4] >= '0' && info.buildDate[4] <= '3'));
  EXPECT_TRUE(info.buildDate[5] >= '0' && info.buildDate[5] <= '9');
  EXPECT_EQ(' ', info.buildDate[6]);
  for (int i = 7; i < 11; ++i) EXPECT_TRUE(info.buildDate[i] >= '0' && info.buildDate[i] <= '9');
}

TEST_F(PluginTest, InitCallsBackOnlyWithBothArguments) {
  int context = 0;
  g_callback_calls = 0;
  EXPECT_EQ(0, init_(nullptr, Callback));
  EXPECT_EQ(0, init_(&context, nullptr));
  EXPECT_EQ(0, g_callback_calls);
  EXPECT_EQ(0, init_(&context, Callback));
  EXPECT_EQ(1, g_callback_calls);
  EXPECT_EQ(5000, g_callback_value);
  // A repeated call is not swallowed: the count goes from 1 to 2.
  EXPECT_EQ(0, init_(&context, Callback));
  EXPECT_EQ(2, g_callback_calls);
}

TEST_F(PluginTest, DependsOnTheLogServiceWhateverTheArgument) {
  int anything = 0;
  EXPECT_STREQ("com.kelpora.tavex.log", depend_(nullptr));
  // EXPECT_EQ on character pointers compares addresses, so the same string object is expected both
  // times, not an equal copy.
  EXPECT_EQ(depend_(nullptr), depend_(&anything));
}

TEST_F(PluginTest, FromInfoToAFoundRecord) {
  host::PluginInfo info;
  ASSERT_EQ(1, info_(0, &info));
  host::IKnown* known = info.getInstance();  // before any lumoInit
  ASSERT_NE(nullptr, known);
  EXPECT_EQ(known, instance_());
  void* out = nullptr;
  ASSERT_EQ(1, known->QueryInterface(info.id, &out));
  auto* service = static_cast<host::IService*>(out);
  EXPECT_EQ(static_cast<void*>(known), out);

  host::ITable* table = service->CreateTable("quotes", 1000, 'S', 0);
  ASSERT_NE(nullptr, table);
  char record[32] = "AAPL";
  // Bytes beyond the text's terminator make the record more than a string, so the comparison has
  // to cover all 32 bytes.
  std::memcpy(record + 8, "\x01\x02\x03", 3);
  host::DataRef key{record, 4};
  host::DataRef value{record, sizeof record};
  EXPECT_EQ(0, table->Insert(&key, &value));
  // A separate buffer, so Find has to match the four key bytes and not the address used for
  // Insert.
  char lookup[] = "AAPL";
  host::DataRef wanted{lookup, 4};
  host::DataRef* found = table->Find(&wanted);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(32u, found->length);
  EXPECT_EQ(0, std::memcmp(found->data, record, sizeof record));
  EXPECT_EQ(1u, table->GetCount());
  table->Free();
  EXPECT_EQ(1, service->Release());
}

// The table's extension under the identifier a host knows it by, called
// through the host's own declaration of its slots.
TEST_F(PluginTest, TableOffersItsExtensionByItsIdentifier) {
  void* out = nullptr;
  ASSERT_EQ(1, instance_()->QueryInterface("com.kelpora.tavex.lumo", &out));
  auto* service = static_cast<host::IService*>(out);
  host::ITable* table = service->CreateTable("ext", 7, 'S', 0);
  ASSERT_NE(nullptr, table);
  char record[16] = "MSFT";
  host::DataRef key{record, 4};
  host::DataRef value{record, sizeof record};
  ASSERT_EQ(0, table->Insert(&key, &value));
  void* ext_out = nullptr;
  EXPECT_EQ(1, table->QueryInterface(host::kTableExtId, &ext_out));
  ASSERT_NE(nullptr, ext_out);
  auto* ext = static_cast<host::ITableExt*>(ext_out);
  EXPECT_EQ('S', ext->KeyType());
  // Zero-filled and larger than the key, so the four bytes KeyOf copies are followed by a
  // terminator for EXPECT_STREQ.
  char back[8] = {};
  EXPECT_EQ(4, ext->KeyOf(table->GetAt(0), back, sizeof back));
  EXPECT_STREQ("MSFT", back);
  table->Free();
  EXPECT_EQ(1, service->Release());
}

// The second set under its own identifier: the same object, whose calls a
// host reaches through its own declaration of the slots after the first set's.
TEST_F(PluginTest, TableOffersTheSecondSetByItsIdentifier) {
  void* out = nullptr;
  ASSERT_EQ(1, instance_()->QueryInterface("com.kelpora.tavex.lumo", &out));
  auto* service = static_cast<host::IService*>(out);
  host::ITable* table = service->CreateTable("ext2", 3, 'I', 0);
  ASSERT_NE(nullptr, table);
  uint32_t ids[] = {1, 2};
  for (uint32_t& id : ids) {
    host::DataRef key{reinterpret_cast<char*>(&id), 4};
    host::DataRef value{reinterpret_cast<char*>(&id), 4};
    ASSERT_EQ(0, table->Insert(&key, &value));
  }
  void* first = nullptr;
  void* second = nullptr;
  table->QueryInterface(host::kTableExtId, &first);
  EXPECT_EQ(1, table->QueryInterface(host::kTableExt2Id, &second));
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(first, second);
  auto* ext = static_cast<host::ITableExt2*>(second);
  // With no cursor and 0 words, ChangedRecords answers the number of 64-bit words a cursor needs,
  // which sizes the buffer.
  std::vector<uint64_t> cursor(static_cast<size_t>(ext->ChangedRecords(nullptr, 0, nullptr, nullptr)));
  const auto words = static_cast<uint32_t>(cursor.size());
  EXPECT_EQ(0, ext->OpenChanges(cursor.data(), words));
  // A fresh cursor reports both records already in the table. The call moves the cursor on even
  // with no callback, which is why the wait below finds one record and not two.
  EXPECT_EQ(2, ext->ChangedRecords(cursor.data(), words, nullptr, nullptr));
  host::DataRef key{reinterpret_cast<char*>(&ids[1]), 4};
  host::DataRef* record = ext->AcquireWrite(&key);
  ASSERT_NE(nullptr, record);
  // Nothing was written to the record, yet the acquire and release pair alone must mark it as
  // changed.
  EXPECT_EQ(0, ext->ReleaseWrite(record));
  std::vector<const host::DataRef*> seen;
  EXPECT_EQ(1, ext->WaitChangedRecords(cursor.data(), words,
                                       [](void* context, const host::DataRef* r) {
                                         static_cast<std::vector<const host::DataRef*>*>(context)->push_back(r);
                                       },
                                       &seen, 1000));
  EXPECT_EQ(std::vector<const host::DataRef*>{record}, seen);
  EXPECT_EQ(0, ext->CloseChanges(cursor.data(), words));
  uint32_t copy = 0;
  EXPECT_EQ(4, ext->CopyRecord(record, 0, &copy, sizeof copy));
  EXPECT_EQ(2u, copy);
  // The same two-step use as the cursor: a null buffer of 0 words asks for the size, then the
  // second call opens the watch and answers 0.
  std::vector<uint64_t> watch(static_cast<size_t>(ext->OpenWatch(&key, 1, nullptr, 0)));
  ASSERT_EQ(0, ext->OpenWatch(&key, 1, watch.data(), static_cast<uint32_t>(watch.size())));
  // A new watch reports its record on the first wait, even with a timeout of 0; with no write in
  // between, the second wait runs out and answers 0.
  EXPECT_EQ(1, ext->WaitWatch(watch.data(), static_cast<uint32_t>(watch.size()), nullptr, nullptr, 0));
  EXPECT_EQ(0, ext->WaitWatch(watch.data(), static_cast<uint32_t>(watch.size()), nullptr, nullptr, 100));
  // The watch is closed while the table still exists, since ext is the table itself and must not
  // be used after Free.
  EXPECT_EQ(0, ext->CloseWatch(watch.data(), static_cast<uint32_t>(watch.size())));
  table->Free();
  EXPECT_EQ(1, service->Release());
}

}  // namespace
