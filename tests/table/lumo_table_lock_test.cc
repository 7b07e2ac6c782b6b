// The record brackets: who waits for a node lock and who does not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ilumo_table_ext.h"
#include "support/attempt.h"
#include "support/stray.h"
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
  // One whole bracket of `key`, as another thread takes it.
  void WriteBracket(uint32_t& key) {
    EXPECT_NE(nullptr, ForUpdate(key));
    End(key);
  }
  void ReadBracket(uint32_t& key) {
    EXPECT_EQ(0, Read(key));
    EXPECT_EQ(0, Unread(key));
  }
  DataRef* FindRecord(uint32_t& key) {
    DataRef ref = IntKeyRef(key);
    return table_->Find(&ref);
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
  Attempt writer([&] { WriteBracket(k11_); });
  Attempt reader([&] { ReadBracket(k11_); });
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
  std::atomic<bool> reading{false}, leave{false};
  Attempt second_reader([&] {
    EXPECT_EQ(0, Read(missing_same_node_));
    reading = true;
    EXPECT_TRUE(Eventually([&] { return leave.load(); }));
    EXPECT_EQ(0, Unread(missing_same_node_));
  });
  EXPECT_TRUE(Eventually([&] { return reading.load(); }));
  Attempt writer([&] { WriteBracket(k11_); });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack));
  EXPECT_EQ(0, Unread(k1_));
  EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "one reader is still inside";
  leave = true;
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

// The key is looked for before the lock is taken: a missing key of a node
// that is read meanwhile answers at once.
TEST_F(LockTest, MissingKeyWaitsForNoReader) {
  EXPECT_EQ(0, Read(k1_));
  Attempt missing([&] {
    uint32_t key = missing_same_node_;
    EXPECT_EQ(nullptr, ForUpdate(key));
    DataRef ref = IntKeyRef(key);
    EXPECT_EQ(nullptr, table_->ext()->AcquireWrite(&ref));
  });
  EXPECT_TRUE(missing.DoneWithin(kGetsThrough));
  EXPECT_EQ(0, Unread(k1_));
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An unmatched ReadUnlock is refused and leaves the lock usable.
  LUMO_EXPECT_STRAY(Unread(k1_), TAVEX2::CReadWriteLock::kNotHeld);
  EXPECT_EQ(0, Read(k1_));
  EXPECT_EQ(0, Unread(k1_));
  LUMO_EXPECT_STRAY(Unread(k1_), TAVEX2::CReadWriteLock::kNotHeld);

  // EndUpdate when the node is not write-held releases nothing, readers included.
  EXPECT_EQ(0, End(k1_));
  ASSERT_EQ(0, Read(k11_));
  EXPECT_EQ(0, End(k1_));
  Attempt writer([&] { WriteBracket(k1_); });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "the reader still holds the node";
  EXPECT_EQ(0, Unread(k11_));
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
}

// A bracket belongs to the thread that opened it: another thread's release,
// by each way there is, releases nothing (the holder keeps the node, a
// writer stays out), and the holder's own release lets the writer in.
TEST_F(LockTest, OnlyTheOpenersReleaseEndsABracket) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ILUMOTableExt* ext = table_->ext();
  struct Way {
    const char* name;
    bool write;
    std::function<int32_t()> release;  // on a thread that holds nothing
    int32_t refused;
  };
  const Way ways[] = {
      {"EndUpdate", true, [&] { return End(k1_); }, 0},
      {"ReleaseWrite", true,
       [&] { return ext->ReleaseWrite(FindRecord(k1_)); },
       TAVEX2::CReadWriteLock::kNotHeld},
      {"ReadUnlock", false, [&] { return Unread(k1_); }, TAVEX2::CReadWriteLock::kNotHeld},
      {"ReleaseRead", false, [&] { return ext->ReleaseRead(FindRecord(k1_)); },
       TAVEX2::CReadWriteLock::kNotHeld},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::atomic<bool> held{false}, let_go{false};
    Attempt holder([&] {
      if (way.write) {
        ASSERT_NE(nullptr, ForUpdate(k1_));
      } else {
        ASSERT_EQ(0, Read(k1_));
      }
      held = true;
      ASSERT_TRUE(Eventually([&] { return let_go.load(); }));
      if (way.write) {
        EXPECT_EQ(0, End(k1_));
      } else {
        EXPECT_EQ(0, Unread(k1_));
      }
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    if (way.refused == 0) {
      EXPECT_EQ(0, way.release());  // EndUpdate answers 0 and is never stopped
    } else {
      LUMO_EXPECT_STRAY(way.release(), way.refused);
    }
    Attempt writer([&] { WriteBracket(k11_); });
    EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "a foreign release let a writer in";
    let_go = true;
    EXPECT_TRUE(holder.DoneWithin(kGetsThrough));
    EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  }
}

// Readers of one node that each hold their read side for 20 ms and take it
// again at once, staggered so that one is always inside, until told to stop.
// A writer must get in while they go on; they stop only once it has.
void ExpectWriterGetsPastLongReaders(ILUMOTable* table, std::vector<uint32_t> reader_keys,
                                     uint32_t writer_key) {
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < reader_keys.size(); ++i) {
    readers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * i));  // the stagger
      uint32_t key = reader_keys[i];
      DataRef ref = IntKeyRef(key);
      for (bool first = true; !stop.load(); first = false) {
        EXPECT_EQ(0, table->ReadLock(&ref));
        if (first) reading.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(0, table->ReadUnlock(&ref));
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return reading.load() == static_cast<int>(readers.size()); }));
  {
    Attempt writer([&] {
      DataRef ref = IntKeyRef(writer_key);
      ASSERT_NE(nullptr, table->FindForUpdate(&ref));
      EXPECT_EQ(0, table->EndUpdate(&ref));
    });
    EXPECT_TRUE(writer.DoneWithin(kGetsThrough)) << "the readers starved the writer";
    stop = true;
  }
  for (auto& r : readers) r.join();
}

TEST_F(LockTest, AWriterGetsPastReadersThatHoldLongAndComeBackAtOnce) {
  ExpectWriterGetsPastLongReaders(table_.get(), {1, 1, 1}, 11);
}

TEST_F(LockTest, AWriterGetsPastReadersOfSeveralKeysOfItsNode) {
  ASSERT_GE(InsertInt(table_.get(), 21, "v"), 0);
  ExpectWriterGetsPastLongReaders(table_.get(), {1, 11, 21}, 1);
}

// A thread that holds a read side takes the node again (the same key, another
// key, a missing one, through the extension) while a writer waits for it:
// it gets through, where waiting behind the writer would wait for itself.
TEST_F(LockTest, ReadingAgainWhileAWriterWaitsGetsThrough) {
  ILUMOTableExt* ext = table_->ext();
  ASSERT_EQ(0, Read(k1_));
  Attempt writer([&] { WriteBracket(k11_); });
  // A reader that comes once the writer waits is held back by it: proof that
  // it waits. One that came before the writer began to wait got through, so
  // a new one tries, for a bounded number of times.
  std::optional<Attempt> newcomer;
  bool held_back = false;
  for (int tries = 0; tries < 50 && !held_back; ++tries) {
    newcomer.emplace([&] { ReadBracket(k11_); });
    held_back = !newcomer->DoneWithin(kHeldBack);
  }
  if (!held_back) {
    Unread(k1_);  // lets the writer finish, so that the test ends
    FAIL() << "the writer does not hold back new readers";
  }
  EXPECT_EQ(0, Read(k1_));
  EXPECT_EQ(0, Read(k11_));
  EXPECT_EQ(0, Read(missing_same_node_));
  const DataRef key = IntKeyRef(k1_);
  const DataRef* record = ext->AcquireRead(&key);
  ASSERT_NE(nullptr, record);
  EXPECT_FALSE(writer.DoneWithin(std::chrono::milliseconds(0)));
  EXPECT_EQ(0, ext->ReleaseRead(record));
  for (uint32_t* k : {&k1_, &k11_, &missing_same_node_}) EXPECT_EQ(0, Unread(*k));
  EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "one read side is still held";
  EXPECT_EQ(0, Unread(k1_));
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  EXPECT_TRUE(newcomer->DoneWithin(kGetsThrough));
}

// Each stray release leaves another thread's bracket of key 11 (node 1) closed
// to everyone else.
TEST_F(LockTest, AStrayReleaseOpensNoOtherBracket) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ILUMOTableExt* ext = table_->ext();
  uint32_t fresh = 31;  // node 1, inserted below
  struct Stray {
    const char* what;
    std::function<void()> before;  // on this thread, before the other bracket opens
    std::function<void()> stray;   // while it is open
  };
  DataRef* one = nullptr;
  const std::vector<Stray> strays = {
      // Fault of the ordinary upsert: FindForUpdate misses, Insert, EndUpdate.
      {"EndUpdate of a key inserted after its FindForUpdate missed",
       [&] {
         EXPECT_EQ(nullptr, ForUpdate(fresh));
         EXPECT_GE(InsertInt(table_.get(), fresh, "new"), 0);
       },
       [&] { EXPECT_EQ(0, End(fresh)); }},
      {"EndUpdate of a key whose bracket has ended",
       [&] {
         ASSERT_NE(nullptr, ForUpdate(k1_));
         EXPECT_EQ(0, End(k1_));
       },
       [&] { EXPECT_EQ(0, End(k1_)); }},
      {"ReleaseWrite of a record whose bracket has ended",
       [&] {
         one = ForUpdate(k1_);
         ASSERT_NE(nullptr, one);
         EXPECT_EQ(0, ext->ReleaseWrite(one));
       },
       [&] { LUMO_EXPECT_STRAY(ext->ReleaseWrite(one), TAVEX2::CReadWriteLock::kNotHeld); }},
      {"EndUpdate of a missing key of the node", [] {}, [&] { EXPECT_EQ(0, End(missing_same_node_)); }},
  };
  for (const Stray& s : strays) {
    SCOPED_TRACE(s.what);
    s.before();
    std::atomic<bool> opened{false}, close{false};
    Attempt holder([&] {
      ASSERT_NE(nullptr, ForUpdate(k11_));
      opened = true;
      EXPECT_TRUE(Eventually([&] { return close.load(); }));
      EXPECT_EQ(0, End(k11_));
    });
    EXPECT_TRUE(Eventually([&] { return opened.load(); }));
    s.stray();
    Attempt second_writer([&] {
      EXPECT_NE(nullptr, ForUpdate(k1_));
      EXPECT_EQ(0, End(k1_));
    });
    EXPECT_FALSE(second_writer.DoneWithin(kHeldBack)) << "two writers inside one node";
    close = true;
    EXPECT_TRUE(holder.DoneWithin(kGetsThrough));
    EXPECT_TRUE(second_writer.DoneWithin(kGetsThrough));
  }
}

// Stray releases of every kind, from a thread that holds nothing, beside two
// readers and a writer taking turns on the node: none releases anything, no
// reader is ever inside with the writer, and afterwards the lock still
// excludes and admits. (Where any thread may release, such a run left the
// lock's counts wrong within a second, and its readers or writers hung.)
TEST_F(LockTest, StrayReleasesBesideReadersAndAWriterChangeNothing) {
  if (LUMO_LOCK_CHECKS) GTEST_SKIP() << "the lock checks stop a stray release";
  ILUMOTableExt* ext = table_->ext();
  DataRef* one = FindRecord(k1_);
  DataRef* eleven = FindRecord(k11_);
  std::atomic<bool> stop{false};
  std::atomic<int> readers_in{0}, writers_in{0};
  std::atomic<long> overlaps{0}, released{0}, reads{0}, writes{0};
  std::vector<std::unique_ptr<Attempt>> threads;
  for (int r = 0; r < 2; ++r) {
    threads.push_back(std::make_unique<Attempt>([&] {
      uint32_t key = 1;
      while (!stop.load()) {
        ASSERT_EQ(0, Read(key));
        readers_in.fetch_add(1);
        if (writers_in.load() != 0) overlaps.fetch_add(1);
        readers_in.fetch_sub(1);
        ASSERT_EQ(0, Unread(key));
        reads.fetch_add(1);
      }
    }));
  }
  threads.push_back(std::make_unique<Attempt>([&] {
    uint32_t key = 11;
    while (!stop.load()) {
      ASSERT_NE(nullptr, ForUpdate(key));
      writers_in.fetch_add(1);
      if (readers_in.load() != 0) overlaps.fetch_add(1);
      writers_in.fetch_sub(1);
      ASSERT_EQ(0, End(key));
      writes.fetch_add(1);
    }
  }));
  {
    Attempt stray([&] {
      uint32_t key1 = 1, key11 = 11;
      for (int i = 0; i < 100000; ++i) {
        released += Unread(key1) == 0;
        released += ext->ReleaseRead(one) == 0;
        released += ext->ReleaseWrite(eleven) == 0;
        EXPECT_EQ(0, End(key11));  // answers 0 whatever it releases
      }
    });
    FinishOrStop(stray, "stray releases beside readers and a writer");
  }
  EXPECT_TRUE(Eventually([&] { return reads.load() > 100 && writes.load() > 100; }));
  stop = true;
  for (const auto& t : threads) FinishOrStop(*t, "a reader or the writer beside stray releases");
  EXPECT_EQ(0, released.load()) << "a stray call released a side";
  EXPECT_EQ(0, overlaps.load());
  // A reader held keeps a writer out; its release lets the writer in.
  ASSERT_EQ(0, Read(k1_));
  Attempt writer([&] { WriteBracket(k11_); });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack));
  EXPECT_EQ(0, Unread(k1_));
  FinishOrStop(writer, "the writer after the reader let go");
}

// Threads upserting fresh keys of one node (FindForUpdate misses, Insert,
// EndUpdate) beside threads updating its present keys: one writer inside at
// any time.
TEST(LockStress, UpsertsAndUpdatesOfOneNodeExcludeEachOther) {
  TableHolder table(4, 'I');
  constexpr uint32_t kPresent = 8, kThreads = 4, kRounds = 3000;
  for (uint32_t i = 0; i < kPresent; ++i) ASSERT_GE(InsertInt(table.get(), 4 * i, "v"), 0);
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kRounds; ++i) {
        uint32_t key = t % 2 == 0 ? 4 * (kPresent + t * kRounds + i) : 4 * (i % kPresent);
        DataRef ref = IntKeyRef(key);
        DataRef* record = table->FindForUpdate(&ref);
        if (record == nullptr) {
          EXPECT_GE(InsertInt(table.get(), key, "v"), 0);
        } else {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          record->data[0] = static_cast<char>('a' + t);  // a race shows under TSan
          inside.fetch_sub(1);
        }
        EXPECT_EQ(0, table->EndUpdate(&ref));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, overlaps.load());
}

// A thread that holds a node for writing asks for it again, each way there
// is: release builds answer the call's failure at once, taking nothing, and
// the bracket stays held; debug builds stop with a message naming the
// table, the node and the call. A copy of another record of the node needs
// no lock and answers as usual.
TEST(SelfAsk, AThreadNeverWaitsForItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* table = new CLUMOTableImpl("quotes", 10, 'I', 0);
  ILUMOTableExt* ext = table->ext();
  auto* ext2 = static_cast<ILUMOTableExt2*>(ext);
  for (uint32_t key : {1u, 11u, 2u}) ASSERT_GE(InsertInt(table, key, "vvvvvvvv"), 0);
  uint32_t one = 1, eleven = 11, two = 2, missing = 21;
  DataRef k1 = IntKeyRef(one), k11 = IntKeyRef(eleven), k2 = IntKeyRef(two);
  DataRef absent = IntKeyRef(missing);
  char out[16];
  int64_t copied[2];
  const DataRef held_and_other[2] = {k2, k1};
  const struct {
    const char* call;
    std::function<bool()> refused;  // asks, and answers whether the answer was the failure
  } cases[] = {
      {"FindForUpdate", [&] { return table->FindForUpdate(&k11) == nullptr; }},
      {"AcquireWrite", [&] { return ext->AcquireWrite(&k1) == nullptr; }},
      {"ReadLock", [&] { return table->ReadLock(&absent) == CLUMOTableImpl::kSelfHeld; }},
      {"AcquireRead", [&] { return ext->AcquireRead(&k1) == nullptr; }},
      {"ReadMany",
       [&] {
         const DataRef* seen = &k1;
         const auto fn = [](void* context, uint32_t, const DataRef* record) {
           *static_cast<const DataRef**>(context) = record;
         };
         return ext->ReadMany(&k11, 1, fn, &seen) == 0 && seen == nullptr;
       }},
      // The held record itself.
      {"CopyOut", [&] { return ext->CopyOut(&k1, 0, out, 1) == -1; }},
      {"CopyMany", [&] { return ext->CopyMany(&k1, 1, 0, out, 1, 1, copied) == 0 && copied[0] == -1; }},
      {"CopyBasket",
       [&] { return ext->CopyBasket(held_and_other, 2, 0, out, 8, 8, copied) == -1; }},
      {"CopyRecord", [&] { return ext2->CopyRecord(table->Find(&k1), 0, out, 1) == -1; }},
      {"CopyRecords",
       [&] {
         const DataRef* records[1] = {table->Find(&k1)};
         return ext2->CopyRecords(records, 1, 0, out, 1, 1, copied) == 0 && copied[0] == -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
#if LUMO_LOCK_CHECKS
    EXPECT_DEATH(
        {
          table->FindForUpdate(&k1);
          c.refused();
        },
        std::string("table \"quotes\", hash node 1: ") + c.call +
            " asks for the node lock that this thread holds for writing");
#else
    ASSERT_NE(nullptr, table->FindForUpdate(&k1));
    {
      // The asking is bounded by a thread that watches it.
      bool refused = false;
      std::atomic<bool> answered{false};
      Attempt watchdog([&] {
        if (!Eventually([&] { return answered.load(); })) StopHung(c.call);
      });
      refused = c.refused();
      answered = true;
      EXPECT_TRUE(refused);
    }
    // Another record of the node, and another node, copy as usual.
    EXPECT_EQ(8, ext->CopyOut(&k11, 0, out, 8));
    const DataRef others[2] = {k11, k2};
    EXPECT_EQ(2, ext->CopyBasket(others, 2, 0, out, 8, 8, copied));
    // The bracket is still held.
    Attempt other([&] {
      DataRef key = k11;
      EXPECT_NE(nullptr, table->FindForUpdate(&key));
      EXPECT_EQ(0, table->EndUpdate(&key));
    });
    EXPECT_FALSE(other.DoneWithin(kHeldBack)) << "the bracket went";
    EXPECT_EQ(0, table->EndUpdate(&k1));
    EXPECT_TRUE(other.DoneWithin(kGetsThrough));
#endif
  }
  table->Free();
}

// A thread that reads a node asks for its write side, by either call and
// either key of the node: release builds answer null at once and the read
// side stays held; debug builds stop, naming the call.
TEST(SelfAsk, AReaderOfANodeIsRefusedItsWriteSide) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TableHolder table(10, 'I');
  ILUMOTableExt* ext = table->ext();
  for (uint32_t key : {1u, 11u}) ASSERT_GE(InsertInt(table.get(), key, "v"), 0);
  uint32_t one = 1, eleven = 11;
  DataRef k1 = IntKeyRef(one), k11 = IntKeyRef(eleven);
  const struct {
    const char* call;
    std::function<bool()> refused;
  } cases[] = {
      {"FindForUpdate", [&] { return table->FindForUpdate(&k1) == nullptr; }},
      {"AcquireWrite", [&] { return ext->AcquireWrite(&k11) == nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
#if LUMO_LOCK_CHECKS
    EXPECT_DEATH(
        {
          table->ReadLock(&k1);
          c.refused();
        },
        std::string("hash node 1: ") + c.call +
            " asks for the write side of a node lock that this thread holds for reading");
#else
    ASSERT_EQ(0, table->ReadLock(&k1));
    std::atomic<bool> answered{false};
    bool refused = false;
    {
      Attempt watchdog([&] {
        if (!Eventually([&] { return answered.load(); })) StopHung(c.call);
      });
      refused = c.refused();
      answered = true;
    }
    EXPECT_TRUE(refused);
    // The read side is still held: another thread's writer waits for it.
    Attempt writer([&] {
      DataRef key = k11;
      EXPECT_NE(nullptr, table->FindForUpdate(&key));
      EXPECT_EQ(0, table->EndUpdate(&key));
    });
    EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "the read side went";
    EXPECT_EQ(0, table->ReadUnlock(&k1));
    EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
#endif
  }
}

// A table freed while another thread still holds a read side of it (the
// caller's fault): that thread's stray ReadUnlock on the next table, wherever
// the heap puts it, releases nothing of that table's readers.
TEST(FreedWhileHeld, AReadSideOfAFreedTableOpensNothingOfTheNextTable) {
  if (LUMO_LOCK_CHECKS) GTEST_SKIP() << "the lock checks stop a stray release";
  uint32_t one = 1;
  const DataRef k1 = IntKeyRef(one);
  auto* first = new CLUMOTableImpl("first", 10, 'I', 0);
  ASSERT_GE(InsertInt(first, 1, "v"), 0);
  std::atomic<CLUMOTableImpl*> next{nullptr};
  std::atomic<bool> held{false};
  std::atomic<int32_t> stray{0};
  std::thread holder([&] {
    DataRef key = k1;
    EXPECT_EQ(0, first->ReadLock(&key));
    held = true;
    if (!Eventually([&] { return next.load() != nullptr; })) return;
    stray = next.load()->ReadUnlock(&key);
  });
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  first->Free();
  auto* second = new CLUMOTableImpl("second", 10, 'I', 0);
  ASSERT_GE(InsertInt(second, 1, "v"), 0);
  DataRef key = k1;
  ASSERT_EQ(0, second->ReadLock(&key));
  next = second;
  holder.join();
  EXPECT_NE(0, stray.load()) << "a read side of the freed table released one of the next";
  {
    Attempt writer([&] {
      DataRef mine = k1;
      EXPECT_NE(nullptr, second->FindForUpdate(&mine));
      EXPECT_EQ(0, second->EndUpdate(&mine));
    });
    EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "this thread's read side went";
    EXPECT_EQ(0, second->ReadUnlock(&key));
    EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  }
  second->Free();
}

#if LUMO_LOCK_CHECKS
// Debug builds stop a thread that takes write sides of one table out of
// ascending node order, and one that releases what it does not hold; write
// sides of another table, or taken in order, are no such case.
TEST(LockChecksDeathTest, OutOfOrderWritesAndStrayReleasesStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TableHolder table(10, 'I'), other(10, 'I');
  for (uint32_t key : {1u, 2u}) {
    ASSERT_GE(InsertInt(table.get(), key, "v"), 0);
    ASSERT_GE(InsertInt(other.get(), key, "v"), 0);
  }
  uint32_t one = 1, two = 2;
  DataRef k1 = IntKeyRef(one), k2 = IntKeyRef(two);
  EXPECT_DEATH(
      {
        table->FindForUpdate(&k2);
        table->ext()->AcquireWrite(&k1);
      },
      "table \"test\", hash node 1: AcquireWrite takes a write side while this thread holds one "
      "of a later node of the table");
  EXPECT_DEATH(table->ReadUnlock(&k1),
               "table \"test\", hash node 1: ReadUnlock releases a node lock side that this "
               "thread does not hold");
  DataRef* held = table->FindForUpdate(&k2);
  ASSERT_NE(nullptr, held);
  ASSERT_NE(nullptr, other->FindForUpdate(&k1)) << "another table's lower node";
  EXPECT_EQ(0, other->EndUpdate(&k1));
  EXPECT_EQ(0, table->EndUpdate(&k2));
  ASSERT_NE(nullptr, table->FindForUpdate(&k1));
  ASSERT_NE(nullptr, table->FindForUpdate(&k2)) << "ascending";
  EXPECT_EQ(0, table->EndUpdate(&k1));
  EXPECT_EQ(0, table->EndUpdate(&k2));
}
#endif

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
