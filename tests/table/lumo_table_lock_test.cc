// The record brackets: who waits for a node lock and who does not.
#include <gtest/gtest.h>

#include "support/attempt.h"
#include "table/lumo_table.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

// Ten nodes: keys 1 and 11 share node 1, key 2 sits on node 2.
class LockTest : public ::testing::Test {
 protected:
  LockTest() : table_(10, 'I') {
    for (uint32_t key : {1u, 11u, 2u}) EXPECT_GE(InsertInt(table_.get(), key, "v"), 0);
  }

  DataRef* ForUpdate(uint32_t& key) {
    DataRef ref = IntKeyRef(key);
    return table_->FindForUpdate(&ref);
  }
  int32_t End(uint32_t& key) {
    DataRef ref = IntKeyRef(key);
    return table_->EndUpdate(&ref);
  }
  int32_t Read(uint32_t& key) {
    DataRef ref = IntKeyRef(key);
    return table_->ReadLock(&ref);
  }
  int32_t Unread(uint32_t& key) {
    DataRef ref = IntKeyRef(key);
    return table_->ReadUnlock(&ref);
  }

  TableHolder table_;
  uint32_t k1_ = 1, k11_ = 11, k2_ = 2, missing_same_node_ = 21;
};

TEST_F(LockTest, HeldWriteLockHoldsBackTheSameNodeOnly) {
  ASSERT_NE(nullptr, ForUpdate(k1_));
  {
    Attempt other_node([&] {
      ASSERT_NE(nullptr, ForUpdate(k2_));
      End(k2_);
      EXPECT_EQ(0, Read(k2_));
      EXPECT_EQ(0, Unread(k2_));
    });
    EXPECT_TRUE(other_node.DoneWithin(kGetsThrough));
  }
  Attempt writer([&] {
    EXPECT_NE(nullptr, ForUpdate(k11_));
    End(k11_);
  });
  Attempt reader([&] {
    EXPECT_EQ(0, Read(k11_));
    EXPECT_EQ(0, Unread(k11_));
  });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack));
  EXPECT_FALSE(reader.DoneWithin(kHeldBack));
  EXPECT_EQ(0, End(k1_));
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
}

TEST_F(LockTest, StructuralOperationsDoNotWaitForANodeLock) {
  ASSERT_NE(nullptr, ForUpdate(k1_));
  ASSERT_EQ(0, Read(k2_));
  Attempt others([&] {
    EXPECT_EQ("v", FindInt(table_.get(), 11));
    EXPECT_NE(nullptr, table_->GetAt(0));
    EXPECT_EQ(3u, table_->GetCount());
    EXPECT_GE(InsertInt(table_.get(), 31, "same node as the held one"), 0);
    EXPECT_GE(InsertInt(table_.get(), 12, "same node as the read one"), 0);
  });
  EXPECT_TRUE(others.DoneWithin(kGetsThrough));
  // The holder itself may call them too.
  EXPECT_EQ("v", FindInt(table_.get(), 1));
  EXPECT_GE(InsertInt(table_.get(), 41, "x"), 0);
  EXPECT_EQ(0, End(k1_));
  EXPECT_EQ(0, Unread(k2_));
  EXPECT_EQ(6u, table_->GetCount());
}

TEST_F(LockTest, ReadersOfOneNodeProceedTogetherAndHoldBackWriters) {
  ASSERT_EQ(0, Read(k1_));
  {
    Attempt second_reader([&] { EXPECT_EQ(0, Read(missing_same_node_)); });
    EXPECT_TRUE(second_reader.DoneWithin(kGetsThrough));
  }
  Attempt writer([&] {
    EXPECT_NE(nullptr, ForUpdate(k11_));
    End(k11_);
  });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack));
  EXPECT_EQ(0, Unread(k1_));
  EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "one reader is still inside";
  EXPECT_EQ(0, Unread(missing_same_node_));
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
}

TEST_F(LockTest, MissingKeyLeavesTheLockFree) {
  EXPECT_EQ(nullptr, ForUpdate(missing_same_node_));
  EXPECT_EQ(0, End(missing_same_node_));
  Attempt same_node([&] {
    EXPECT_NE(nullptr, ForUpdate(k1_));
    End(k1_);
    EXPECT_EQ(0, Read(k11_));
    EXPECT_EQ(0, Unread(k11_));
  });
  EXPECT_TRUE(same_node.DoneWithin(kGetsThrough));
}

TEST_F(LockTest, UpdateByAnotherThreadIsSeenAfterTheBracket) {
  DataRef* record = ForUpdate(k1_);
  ASSERT_NE(nullptr, record);
  record->data[0] = 'w';
  EXPECT_EQ(0, End(k1_));
  Attempt reader([&] {
    EXPECT_EQ(0, Read(k1_));
    EXPECT_EQ("w", FindInt(table_.get(), 1));
    EXPECT_EQ(0, Unread(k1_));
  });
  EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
}

TEST_F(LockTest, BrokenPairingsChangeNothing) {
  // An unmatched ReadUnlock answers the lock's nonzero code and leaves it usable.
  EXPECT_NE(0, Unread(k1_));
  EXPECT_EQ(0, Read(k1_));
  EXPECT_EQ(0, Unread(k1_));
  EXPECT_NE(0, Unread(k1_));

  // EndUpdate when the node is not write-held releases nothing, readers included.
  EXPECT_EQ(0, End(k1_));
  ASSERT_EQ(0, Read(k11_));
  EXPECT_EQ(0, End(k1_));
  Attempt writer([&] {
    EXPECT_NE(nullptr, ForUpdate(k1_));
    End(k1_);
  });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "the reader still holds the node";
  EXPECT_EQ(0, Unread(k11_));
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
}

TEST_F(LockTest, WriteLockMayBeReleasedByAnotherThread) {
  ASSERT_NE(nullptr, ForUpdate(k1_));
  {
    Attempt releaser([&] { EXPECT_EQ(0, End(k1_)); });
    EXPECT_TRUE(releaser.DoneWithin(kGetsThrough));
  }
  ASSERT_NE(nullptr, ForUpdate(k11_));
  EXPECT_EQ(0, End(k11_));
}

TEST(TableReferences, AnswerOneAndLeaveOutAlone) {
  auto* table = new CLUMOTableImpl("t", 3, 'S', 99);
  void* out = &table;
  for (const char* id : {"", "com.kelpora.tavex.lumo", "anything"}) {
    EXPECT_EQ(1, table->QueryInterface(id, &out));
    EXPECT_EQ(static_cast<void*>(&table), out);
  }
  EXPECT_EQ(1, table->AddRef());
  EXPECT_EQ(1, table->AddRef());
  EXPECT_EQ(1, table->Release());  // ends the table despite the AddRefs
}

}  // namespace
}  // namespace lumo_test
