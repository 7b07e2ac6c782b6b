// EndUpdate compares its key with the record the node's write side is
// marked for, without a search. These cases make that compare answer
// wrongly if it took any other key of the node, or a missing one, for the
// marked one.
#include <gtest/gtest.h>

#include <string>

#include "ilumo_table_ext.h"
#include "support/attempt.h"
#include "table/lumo_table.h"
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

#if LUMO_LOCK_CHECKS
// The write side moves from one record to another between EndUpdate's read
// of the mark and its read of the marked word. A text key's word and the
// other record's key copy must never be taken together: here the first
// record's copy read at the second's (far) distance lies megabytes away.
struct MovedBracket {
  static inline ILUMOTable* table = nullptr;
  static inline DataRef first{}, second{};
  static inline DataRef* second_held = nullptr;
  static inline bool moved = false;
  static void Move() {
    if (table == nullptr || moved) return;  // once: the EndUpdate below calls back
    moved = true;
    DataRef key = first;
    table->EndUpdate(&key);
    key = second;
    second_held = table->FindForUpdate(&key);
  }
};

TEST(EndUpdate, ATextKeyIsNeverComparedWithTwoBracketsAtOnce) {
  TableHolder table(1, 'S');
  const std::string first = "ABCDEFGX", second = "ABCDEFG" + std::string(300, 'Y');
  const std::string missing = "ABCDEFGQ";
  ASSERT_GE(InsertText(table.get(), first), 0);
  ASSERT_GE(InsertText(table.get(), second), 0);
  MovedBracket::table = table.get();
  MovedBracket::first = TextKeyRef(first);
  MovedBracket::second = TextKeyRef(second);
  DataRef key = TextKeyRef(first);
  ASSERT_NE(nullptr, table->FindForUpdate(&key));
  lumo::SetEndUpdateHookForTesting(&MovedBracket::Move);
  DataRef absent = TextKeyRef(missing);
  EXPECT_EQ(0, table->EndUpdate(&absent));
  lumo::SetEndUpdateHookForTesting(nullptr);
  MovedBracket::table = nullptr;
  ASSERT_NE(nullptr, MovedBracket::second_held);
  EXPECT_EQ(0, table->ext()->ReleaseWrite(MovedBracket::second_held)) << "the second bracket closed";
}
#endif

}  // namespace
