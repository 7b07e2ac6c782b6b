// EndUpdate skips its search when the key is the one FindForUpdate last
// found in the node. These cases make that shortcut answer wrongly if it
// took any other key of the node, or a missing one, for present.
#include <gtest/gtest.h>

#include <string>

#include "support/attempt.h"
#include "table_fixture.h"

namespace {

using lumo_test::Attempt;
using lumo_test::InsertInt;
using lumo_test::InsertText;
using lumo_test::IntKeyRef;
using lumo_test::TableHolder;
using lumo_test::TextKeyRef;
using lumo_test::kGetsThrough;
using lumo_test::kHeldBack;

// Runs FindForUpdate(a), EndUpdate(a), FindForUpdate(b) and then
// EndUpdate(missing) with a, b present and `missing` absent, all on one node.
// The node must stay write-held: a reader of `a` waits until EndUpdate(b).
void ExpectMissingKeyReleasesNothing(ILUMOTable* table, DataRef a, DataRef b, DataRef missing) {
  ASSERT_NE(nullptr, table->FindForUpdate(&a));
  EXPECT_EQ(0, table->EndUpdate(&a));
  ASSERT_NE(nullptr, table->FindForUpdate(&b));
  EXPECT_EQ(0, table->EndUpdate(&missing));
  Attempt reader([&] {
    DataRef key = a;
    EXPECT_EQ(0, table->ReadLock(&key));
    EXPECT_EQ(0, table->ReadUnlock(&key));
  });
  EXPECT_FALSE(reader.DoneWithin(kHeldBack)) << "EndUpdate of a missing key released the node";
  EXPECT_EQ(0, table->EndUpdate(&b));
  EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
}

TEST(EndUpdate, MissingIntegerKeyAfterAnUpdateReleasesNothing) {
  TableHolder table(10, 'I');
  for (uint32_t key : {1u, 11u}) ASSERT_GE(InsertInt(table.get(), key, "v"), 0);
  uint32_t a = 1, b = 11, missing = 21;  // all on node 1
  ExpectMissingKeyReleasesNothing(table.get(), IntKeyRef(a), IntKeyRef(b), IntKeyRef(missing));
}

TEST(EndUpdate, MissingTextKeyAfterAnUpdateReleasesNothing) {
  TableHolder table(1, 'S');
  for (const char* key : {"600000.SH", "600001.SH"}) ASSERT_GE(InsertText(table.get(), key), 0);
  const std::string a = "600000.SH", b = "600001.SH", missing = "600000.SZ";
  ExpectMissingKeyReleasesNothing(table.get(), TextKeyRef(a), TextKeyRef(b), TextKeyRef(missing));
}

}  // namespace
