// EndUpdate compares its key with the record the node's write side is
// marked for, without a search. These cases make that compare answer
// wrongly if it took any other key of the node, or a missing one, for the
// marked one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A bracket belongs to the thread that opened it: another thread's
// EndUpdate of the very key releases nothing (nor does a second one of the
// holder's, after its first closed the bracket and another thread took the
// key again); only the holder's own closes it.
TEST(EndUpdate, OnlyTheHoldersOwnClosesTheBracket) {
  TableHolder table(1, 'S');
  const std::string key_text = "ABCDEFG" + std::string(300, 'Y');  // a far key copy
  ASSERT_GE(InsertText(table.get(), key_text), 0);
  const DataRef key = TextKeyRef(key_text);
  const auto read = [&] {
    DataRef k = key;
    EXPECT_EQ(0, table->ReadLock(&k));
    EXPECT_EQ(0, table->ReadUnlock(&k));
  };
  DataRef mine = key;
  ASSERT_NE(nullptr, table->FindForUpdate(&mine));
  {
    Attempt other([&] {
      DataRef k = key;
      EXPECT_EQ(0, table->EndUpdate(&k));
    });
    ASSERT_TRUE(other.DoneWithin(kGetsThrough));
    Attempt reader(read);
    EXPECT_FALSE(reader.DoneWithin(kHeldBack)) << "another thread's EndUpdate released the bracket";
    EXPECT_EQ(0, table->EndUpdate(&mine));
    EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
  }
  // A second EndUpdate here, once another thread has taken the key again.
  std::atomic<bool> holding{false}, done{false};
  Attempt holder([&] {
    DataRef k = key;
    ASSERT_NE(nullptr, table->FindForUpdate(&k));
    holding = true;
    ASSERT_TRUE(lumo_test::Eventually([&] { return done.load(); }));
    EXPECT_EQ(0, table->EndUpdate(&k));
  });
  ASSERT_TRUE(lumo_test::Eventually([&] { return holding.load(); }));
  EXPECT_EQ(0, table->EndUpdate(&mine));
  Attempt reader(read);
  EXPECT_FALSE(reader.DoneWithin(kHeldBack)) << "a second EndUpdate released another thread's bracket";
  done = true;
  EXPECT_TRUE(holder.DoneWithin(kGetsThrough));
  EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
}

}  // namespace
