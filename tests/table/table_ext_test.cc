// The table extension: how it is reached, and its calls against the table's
// own operations.
#include <gtest/gtest.h>

#include <string>

#include "ilumo_table_ext.h"
#include "table/lumo_table.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

ILUMOTableExt* ExtOf(ILUMOTable* table) {
  ILUMOTableExt* ext = nullptr;
  EXPECT_EQ(1, table->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&ext)));
  return ext;
}

TEST(TableExt, AnsweredForItsIdentifierOnly) {
  TableHolder table(3, 'S');
  ILUMOTableExt* ext = ExtOf(table.get());
  ASSERT_NE(nullptr, ext);
  void* out = &table;
  for (const char* id : {"", LUMO_ID_SERVICE, "com.kelpora.tavex.lumo.TableEx"}) {
    EXPECT_EQ(1, table->QueryInterface(id, &out));
    EXPECT_EQ(static_cast<void*>(&table), out);
    EXPECT_EQ(1, ext->QueryInterface(id, &out));
    EXPECT_EQ(static_cast<void*>(&table), out);
  }
  EXPECT_EQ(1, table->QueryInterface(nullptr, &out));
  EXPECT_EQ(1, table->QueryInterface(LUMO_ID_TABLE_EXT, nullptr));
  ILUMOTableExt* again = nullptr;
  EXPECT_EQ(1, ext->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&again)));
  EXPECT_EQ(ext, again);
  EXPECT_EQ(1, ext->AddRef());
  EXPECT_EQ(1, ext->Release());  // the table lives on
  EXPECT_EQ('S', ext->KeyType());
}

TEST(TableExt, NodeOfIsTheTablesNode) {
  TableHolder ints(7, 'I');
  uint32_t key = 0xFFFFFFFFu;
  const DataRef ref = IntKeyRef(key);
  EXPECT_EQ(3u, ExtOf(ints.get())->NodeOf(&ref));
  EXPECT_EQ('I', ExtOf(ints.get())->KeyType());
  TableHolder texts(1000, 'S');
  const std::string text = "abc";
  const DataRef abc = TextKeyRef(text);
  EXPECT_EQ(354u, ExtOf(texts.get())->NodeOf(&abc));
  const DataRef no_data{nullptr, 3};
  EXPECT_EQ(0xFFFFFFFFu, ExtOf(texts.get())->NodeOf(&no_data));
  EXPECT_EQ(0xFFFFFFFFu, ExtOf(texts.get())->NodeOf(nullptr));
}

TEST(TableExt, AcquireAnswersFindsRecordAndReleaseByRecord) {
  TableHolder table(10, 'I');
  ILUMOTableExt* ext = ExtOf(table.get());
  ASSERT_GE(InsertInt(table.get(), 1, "one"), 0);
  uint32_t one = 1, missing = 11;
  const DataRef key = IntKeyRef(one);
  const DataRef absent = IntKeyRef(missing);

  const DataRef* read = ext->AcquireRead(&key);
  EXPECT_EQ(table->Find(const_cast<DataRef*>(&key)), read);
  EXPECT_EQ(0, ext->ReleaseRead(read));
  EXPECT_NE(0, ext->ReleaseRead(read));  // nothing held any more
  EXPECT_EQ(nullptr, ext->AcquireRead(&absent));
  EXPECT_EQ(nullptr, ext->AcquireRead(nullptr));
  EXPECT_EQ(-1, ext->ReleaseRead(nullptr));

  DataRef* write = ext->AcquireWrite(&key);
  EXPECT_EQ(table->Find(const_cast<DataRef*>(&key)), write);
  EXPECT_EQ(0, ext->ReleaseWrite(write));
  EXPECT_EQ(nullptr, ext->AcquireWrite(&absent));  // and nothing held:
  write = ext->AcquireWrite(&key);
  ASSERT_NE(nullptr, write);
  EXPECT_EQ(0, ext->ReleaseWrite(write));
  EXPECT_EQ(-1, ext->ReleaseWrite(nullptr));
}

}  // namespace
}  // namespace lumo_test
