// Read sides taken in any order beside waiting writers: no deadlock, no
// writer kept out by readers of baskets, releases for other threads, and
// releases of records that are not the table's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ilumo_table_ext.h"
#include "reliability/failing_heap.h"
#include "support/attempt.h"
#include "support/stray.h"
#include "t_os/read_sides.h"
#include "table/lumo_table.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

// A table of `nodes` integer-keyed nodes with key k on node k (keys 0 to
// nodes - 1), and a writer that takes a key's node on a thread of its own.
class ReadOrderTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kNodes = 100;
  ReadOrderTest() : table_(kNodes, 'I') {
    for (uint32_t k = 0; k < kNodes; ++k) EXPECT_GE(InsertInt(table_.get(), k, "v"), 0);
    ext_ = table_->ext();
  }

  int32_t Read(uint32_t key) {
    DataRef ref = IntKeyRef(key);
    return table_->ReadLock(&ref);
  }
  int32_t Unread(uint32_t key) {
    DataRef ref = IntKeyRef(key);
    return table_->ReadUnlock(&ref);
  }
  void WriteBracket(uint32_t key) {
    DataRef ref = IntKeyRef(key);
    EXPECT_NE(nullptr, table_->FindForUpdate(&ref));
    EXPECT_EQ(0, table_->EndUpdate(&ref));
  }
  // Starts a writer of `key`'s node and waits until it waits.
  std::unique_ptr<Attempt> WaitingWriter(uint32_t key) {
    auto writer = std::make_unique<Attempt>([this, key] { WriteBracket(key); });
    EXPECT_TRUE(Eventually([&] { return CLUMOTableTestPeer::WriterAtNode(*table_.get(), key); }));
    return writer;
  }

  TableHolder table_;
  ILUMOTableExt* ext_ = nullptr;
};

// The ways a thread takes a read side and holds it while `then` runs.
struct ReadWay {
  const char* name;
  std::function<void(CLUMOTableImpl*, uint32_t, const std::function<void()>&)> hold;
};

const ReadWay kReadWays[] = {
    {"ReadLock",
     [](CLUMOTableImpl* table, uint32_t key, const std::function<void()>& then) {
       DataRef ref = IntKeyRef(key);
       ASSERT_EQ(0, table->ReadLock(&ref));
       then();
       EXPECT_EQ(0, table->ReadUnlock(&ref));
     }},
    {"AcquireRead",
     [](CLUMOTableImpl* table, uint32_t key, const std::function<void()>& then) {
       DataRef ref = IntKeyRef(key);
       const DataRef* record = table->ext()->AcquireRead(&ref);
       ASSERT_NE(nullptr, record);
       then();
       EXPECT_EQ(0, table->ext()->ReleaseRead(record));
     }},
    {"ReadMany's callback",
     [](CLUMOTableImpl* table, uint32_t key, const std::function<void()>& then) {
       DataRef ref = IntKeyRef(key);
       const auto call = [](void* context, uint32_t, const DataRef* record) {
         ASSERT_NE(nullptr, record);
         (*static_cast<const std::function<void()>*>(context))();
       };
       auto* context = const_cast<std::function<void()>*>(&then);
       EXPECT_EQ(1u, table->ext()->ReadMany(&ref, 1, call, context));
     }},
};

// T1 holds node 1 and asks for node 2; T2 holds node 2 and asks for node 1;
// a writer waits on each node meanwhile. Each way of reading, for the first
// read side and for the second.
TEST_F(ReadOrderTest, CrossedReadSidesWithWaitingWritersNeverDeadlock) {
  for (const ReadWay& first : kReadWays) {
    for (const ReadWay& second : kReadWays) {
      SCOPED_TRACE(std::string(first.name) + " then " + second.name);
      std::atomic<int> holding{0};
      std::atomic<bool> go{false};
      auto reader = [&](uint32_t mine, uint32_t other) {
        first.hold(table_.get(), mine, [&] {
          holding.fetch_add(1);
          EXPECT_TRUE(Eventually([&] { return go.load(); }));
          second.hold(table_.get(), other, [] {});
        });
      };
      Attempt one([&] { reader(1, 2); }), two([&] { reader(2, 1); });
      ASSERT_TRUE(Eventually([&] { return holding.load() == 2; }));
      auto write_1 = WaitingWriter(1);
      auto write_2 = WaitingWriter(2);
      go = true;
      FinishOrStop(one, "crossed reads: the first reader");
      FinishOrStop(two, "crossed reads: the second reader");
      FinishOrStop(*write_1, "crossed reads: a writer");
      FinishOrStop(*write_2, "crossed reads: a writer");
    }
  }
}

// Two readers of baskets: each takes `held` other nodes, then node 0, holds
// it a while and lets node 0 go, again and again, so that node 0 is read by
// one or the other at every moment; each lets its other nodes go with node
// 0, or keeps them for the whole run. No writer waits for those other
// nodes, so neither reader passes the writer of node 0: the writer gets in
// once the reader inside when it came has left, while each reader ends at
// most the basket it was in and one more. (Where a thread that held read
// sides from before a writer came passed it, readers that kept their other
// nodes held kept the writer out for as long as they ran.)
TEST_F(ReadOrderTest, ReadersOfBasketsLetAWaitingWriterIn) {
  for (const bool keep : {false, true}) {
    for (const uint32_t held : {7u, 64u}) {
      SCOPED_TRACE(std::to_string(held) + " other nodes held" +
                   (keep ? " for the whole run" : ", let go with node 0"));
      constexpr int kReaders = 2;
      constexpr long kGiveUp = 200;  // baskets beside the waiting writer: it is kept out
      std::atomic<long> baskets[kReaders] = {};
      std::atomic<long> beside_writer[kReaders] = {};  // ended while a writer waited
      std::atomic<bool> writer_in{false};
      std::vector<std::thread> readers;
      for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
          std::vector<uint32_t> keys;
          for (uint32_t k = 1; k <= held; ++k) keys.push_back((k * 7 + r * 13) % (kNodes - 1) + 1);
          if (keep) {
            for (uint32_t k : keys) ASSERT_EQ(0, Read(k));
          }
          while (!writer_in.load() && beside_writer[r].load() < kGiveUp) {
            if (!keep) {
              for (uint32_t k : keys) ASSERT_EQ(0, Read(k));
            }
            ASSERT_EQ(0, Read(0));
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
            EXPECT_EQ(0, Unread(0));
            if (!keep) {
              for (uint32_t k : keys) EXPECT_EQ(0, Unread(k));
            }
            baskets[r].fetch_add(1);
            if (CLUMOTableTestPeer::WriterAtNode(*table_.get(), 0) && !writer_in.load()) {
              beside_writer[r].fetch_add(1);
            }
          }
          if (keep) {
            for (uint32_t k : keys) EXPECT_EQ(0, Unread(k));
          }
        });
      }
      ASSERT_TRUE(Eventually([&] { return baskets[0].load() > 3 && baskets[1].load() > 3; }));
      Attempt writer([&] {
        WriteBracket(0);
        writer_in = true;
      });
      FinishOrStop(writer, "the writer of a node that basket readers keep read");
      for (auto& t : readers) t.join();
      for (int r = 0; r < kReaders; ++r) {
        EXPECT_LE(beside_writer[r].load(), 3) << "reader " << r << " kept passing the waiting writer";
      }
    }
  }
}

// Readers that each hold a few nodes at once, taken and let go in random
// orders (the table's brackets and the extension's mixed), beside writers
// of one node at a time that stamp a record at both ends: every reader sees
// both stamps agree, no one hangs, and (under ThreadSanitizer) no read races
// a write. Few nodes, so that readers cross and writers wait for them.
TEST(NestedReads, BesideWritersNeverDeadlockOrSeeAHalfWrite) {
  constexpr uint32_t kNodes = 6, kReaders = 4, kWriters = 2, kRounds = 3000;
  TableHolder table(kNodes, 'I');
  ILUMOTableExt* ext = table->ext();
  for (uint32_t k = 0; k < kNodes; ++k) ASSERT_GE(InsertInt(table.get(), k, std::string(16, '\0')), 0);
  std::atomic<long> torn{0};
  std::vector<std::unique_ptr<Attempt>> threads;
  for (uint32_t r = 0; r < kReaders; ++r) {
    threads.push_back(std::make_unique<Attempt>([&, r] {
      std::mt19937 random(1234 + r);
      for (uint32_t round = 0; round < kRounds; ++round) {
        uint32_t keys[kNodes];
        for (uint32_t k = 0; k < kNodes; ++k) keys[k] = k;
        std::shuffle(keys, keys + kNodes, random);
        const uint32_t n = 1 + random() % 4;
        const DataRef* records[kNodes];
        for (uint32_t i = 0; i < n; ++i) {
          DataRef key = IntKeyRef(keys[i]);
          if ((round + i) % 2 == 0) {
            records[i] = ext->AcquireRead(&key);
          } else {
            ASSERT_EQ(0, table->ReadLock(&key));
            records[i] = table->Find(&key);
          }
          ASSERT_NE(nullptr, records[i]);
          uint64_t head, tail;
          std::memcpy(&head, records[i]->data, 8);
          std::memcpy(&tail, records[i]->data + 8, 8);
          if (head != tail) torn.fetch_add(1);
        }
        for (uint32_t i = n; i-- > 0;) {
          DataRef key = IntKeyRef(keys[i]);
          if ((round + i) % 2 == 0) {
            EXPECT_EQ(0, ext->ReleaseRead(records[i]));
          } else {
            EXPECT_EQ(0, table->ReadUnlock(&key));
          }
        }
      }
    }));
  }
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.push_back(std::make_unique<Attempt>([&, w] {
      for (uint64_t round = 1; round <= kRounds; ++round) {
        uint32_t id = static_cast<uint32_t>((round * 7 + w) % kNodes);
        DataRef key = IntKeyRef(id);
        DataRef* record = round % 2 == 0 ? ext->AcquireWrite(&key) : table->FindForUpdate(&key);
        ASSERT_NE(nullptr, record);
        std::memcpy(record->data, &round, 8);
        std::memcpy(record->data + 8, &round, 8);
        EXPECT_EQ(0, round % 2 == 0 ? ext->ReleaseWrite(record) : table->EndUpdate(&key));
      }
    }));
  }
  for (const auto& t : threads) FinishOrStop(*t, "nested readers beside writers");
  EXPECT_EQ(0, torn.load());
}

// A thread holds read sides of two tables (its record then takes a heap
// block) when one of them goes: the record forgets that table's nodes, so
// its block goes once the other table's side is let go, and a table made
// afterwards (perhaps at the gone one's place) is not read as held.
TEST(TableLifetime, ATableThatGoesLeavesNoTraceInTheThreadsRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FailingHeap heap;
  uint32_t id = 3;
  DataRef key = IntKeyRef(id);
  auto* kept = new CLUMOTableImpl("kept", 8, 'I', 0);
  ASSERT_GE(InsertInt(kept, id, "v"), 0);
  auto* gone = new CLUMOTableImpl("gone", 8, 'I', 0);
  ASSERT_GE(InsertInt(gone, id, "v"), 0);
  ASSERT_EQ(0, gone->ReadLock(&key));
  ASSERT_EQ(0, kept->ReadLock(&key));
  EXPECT_EQ(2u, TAVEX2::ReadSides::Total());
  gone->Free();  // with its read side still held: the caller's fault
  EXPECT_EQ(1u, TAVEX2::ReadSides::Total());
  const size_t with_record = heap.outstanding_blocks();
  EXPECT_EQ(0, kept->ReadUnlock(&key));
  EXPECT_EQ(0u, TAVEX2::ReadSides::Total());
  EXPECT_EQ(with_record - 1, heap.outstanding_blocks()) << "the record's block stayed";
  auto* next = new CLUMOTableImpl("next", 8, 'I', 0);
  ASSERT_GE(InsertInt(next, id, "v"), 0);
  LUMO_EXPECT_STRAY(next->ReadUnlock(&key), TAVEX2::CReadWriteLock::kNotHeld);
  next->Free();
  kept->Free();
}

// This thread holds nodes 0-6 and tries to release T1's read side of node
// 15, which it does not read: refused, and both threads' reads stay whole. A
// writer then waits on node 6 and this thread reads node 6 again: it passes
// the writer, which waits for it; T1's own release of node 15 goes through.
TEST_F(ReadOrderTest, AReleaseForAnotherThreadIsRefusedAndLeavesBothReadsWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const uint32_t held : {1u, 2u, 7u}) {
    SCOPED_TRACE(std::to_string(held) + " nodes held by the releaser");
    std::atomic<bool> t1_holds{false}, t1_go{false};
    Attempt t1([&] {
      ASSERT_EQ(0, Read(15));
      t1_holds = true;
      EXPECT_TRUE(Eventually([&] { return t1_go.load(); }));
      EXPECT_EQ(0, Unread(15)) << "its read side was released for it";
    });
    ASSERT_TRUE(Eventually([&] { return t1_holds.load(); }));
    for (uint32_t k = 0; k < held; ++k) ASSERT_EQ(0, Read(k));
    LUMO_EXPECT_STRAY(Unread(15), TAVEX2::CReadWriteLock::kNotHeld);
    {
      Attempt writer15([&] { WriteBracket(15); });
      EXPECT_FALSE(writer15.DoneWithin(kHeldBack)) << "T1's read side went";
      auto writer = WaitingWriter(held - 1);
      EXPECT_EQ(0, Read(held - 1));
      EXPECT_EQ(0, Unread(held - 1));
      for (uint32_t k = 0; k < held; ++k) EXPECT_EQ(0, Unread(k));
      FinishOrStop(*writer, "the writer after the nested read");
      t1_go = true;
      FinishOrStop(t1, "the thread whose read side a stray release aimed at");
      FinishOrStop(writer15, "the writer of node 15");
    }
  }
}

// Two tables filled alike: a record of one has the same insertion index and
// node number as its twin in the other. A release through the wrong table,
// or with a node number past the table's nodes, answers nonzero and lets
// nothing go.
TEST_F(ReadOrderTest, ReleasesOfAnotherTablesRecordsLetNothingGo) {
  TableHolder twin(kNodes, 'I');
  for (uint32_t k = 0; k < kNodes; ++k) ASSERT_GE(InsertInt(twin.get(), k, "v"), 0);
  TableHolder wide(10000, 'I');
  ASSERT_GE(InsertInt(wide.get(), 5000, "v"), 0);  // node 5000, past this table's nodes
  ILUMOTableExt* twin_ext = twin->ext();
  ILUMOTableExt* wide_ext = wide->ext();
  uint32_t key = 5, far_key = 5000;
  DataRef ref = IntKeyRef(key), far_ref = IntKeyRef(far_key);
  const DataRef* twin_record = twin_ext->AcquireRead(&ref);
  const DataRef* far_record = wide_ext->AcquireRead(&far_ref);
  ASSERT_NE(nullptr, twin_record);
  ASSERT_NE(nullptr, far_record);

  // This table's write bracket of key 5 stays closed.
  ASSERT_NE(nullptr, ext_->AcquireWrite(&ref));
  EXPECT_NE(0, ext_->ReleaseWrite(twin_record));
  EXPECT_NE(0, ext_->ReleaseWrite(far_record));
  {
    Attempt other_writer([&] { WriteBracket(5); });
    EXPECT_FALSE(other_writer.DoneWithin(kHeldBack)) << "another table's record opened the bracket";
    EXPECT_EQ(0, ext_->ReleaseWrite(table_->GetAt(5)));
    FinishOrStop(other_writer, "the writer after the bracket closed");
  }
  // This table's read side of node 5 stays held.
  ASSERT_EQ(0, Read(5));
  EXPECT_NE(0, ext_->ReleaseRead(twin_record));
  EXPECT_NE(0, ext_->ReleaseRead(far_record));
  {
    Attempt writer([&] { WriteBracket(5); });
    EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "another table's record let a read side go";
    EXPECT_EQ(0, Unread(5));
    FinishOrStop(writer, "the writer after the read side was let go");
  }
  EXPECT_EQ(0, twin_ext->ReleaseRead(twin_record));
  EXPECT_EQ(0, wide_ext->ReleaseRead(far_record));
}

// A read side that cannot be taken (no memory for the thread's record of
// two nodes' read sides) leaves nothing held and lets nothing go: AcquireRead
// answers null for a present key, and for an absent one releases no other
// reader's read side.
TEST_F(ReadOrderTest, AReadSideWithNoRoomHoldsAndReleasesNothing) {
  std::atomic<bool> other_holds{false}, other_go{false};
  Attempt other([&] {  // another reader of node 3, for the whole test
    ASSERT_EQ(0, Read(3));
    other_holds = true;
    EXPECT_TRUE(Eventually([&] { return other_go.load(); }));
    EXPECT_EQ(0, Unread(3));
  });
  ASSERT_TRUE(Eventually([&] { return other_holds.load(); }));
  ASSERT_EQ(0, Read(1));  // one node held: the record needs no heap yet
  uint32_t present = 2, absent = 103;  // nodes 2 and 3
  DataRef present_ref = IntKeyRef(present), absent_ref = IntKeyRef(absent);
  {
    FailingHeap heap;
    heap.FailAt(1, FailingHeap::Mode::kPersistent);
    EXPECT_EQ(nullptr, ext_->AcquireRead(&present_ref));
    EXPECT_EQ(nullptr, ext_->AcquireRead(&absent_ref));
    EXPECT_EQ(-2, table_->ReadLock(&present_ref));
  }
  {
    Attempt writer([&] { WriteBracket(2); });
    FinishOrStop(writer, "a writer of a node whose read side was refused");
  }
  Attempt writer([&] { WriteBracket(3); });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "the other reader's read side was let go";
  other_go = true;
  FinishOrStop(other, "the other reader");
  FinishOrStop(writer, "the writer after the other reader");
  EXPECT_EQ(0, Unread(1));
}

// Holders of a text node's keys take and release them as fast as they can
// while another thread releases, again and again, a key of that node which
// no one takes: no bracket ever opens for a second writer.
TEST(StrayTextRelease, NeverOpensABracketOfAnotherKey) {
  TableHolder table(1, 'S');
  const std::vector<std::string> keys = {"IF2612.CFFEX", "IC2612.CFFEX", "AU2612.SHFE",
                                         "never-taken-key-with-a-long-tail"};
  for (const std::string& k : keys) ASSERT_GE(InsertText(table.get(), k, "payload"), 0);
  ILUMOTableExt* ext = table->ext();
  std::atomic<int> inside{0}, overlaps{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;
  for (int h = 0; h < 3; ++h) {
    holders.emplace_back([&, h] {
      const DataRef ref = TextKeyRef(keys[h]);
      for (int i = 0; i < 20000; ++i) {
        const DataRef* record = ext->AcquireWrite(&ref);
        ASSERT_NE(nullptr, record);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        inside.fetch_sub(1);
        ASSERT_EQ(0, ext->ReleaseWrite(record));
      }
    });
  }
  std::thread stray([&] {
    DataRef ref = TextKeyRef(keys[3]);
    while (!stop.load()) EXPECT_EQ(0, table->EndUpdate(&ref));
  });
  for (auto& t : holders) t.join();
  stop = true;
  stray.join();
  EXPECT_EQ(0, overlaps.load());
}

}  // namespace
}  // namespace lumo_test
