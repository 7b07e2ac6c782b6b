// The reader/writer locks: who waits for whom, passing, the lock's state
// after contention, and each count at its limit.
#include "t_os/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/attempt.h"

namespace TAVEX2::detail {
// Sets and reads the words of a lock directly, so that a test can put a
// count at its limit without that many threads.
class RwStateTestPeer {
 public:
  using State = NodeLockState;
  static constexpr uint64_t kWriter = State::kWriter;
  static constexpr uint64_t kWaitingWriter = State::kWaitingWriter;
  static constexpr uint64_t kQueuedReader = State::kQueuedReader;
  // The state without the sleepers bit, which a waiter may set or not.
  static uint64_t Counts(const CReadWriteLock& lock) { return Word(lock) & ~State::kSleepers; }
  // The state word, 0 when the lock is free and no one waits.
  static uint64_t Word(const CReadWriteLock& lock) { return lock.state_.Word(); }
  // The queue word but its generation, 0 when no one waits.
  static uint64_t Waiting(const CReadWriteLock& lock) {
    return lock.state_.Queue() & (State::kGeneration - 1);
  }
  // The queued readers alone.
  static uint64_t Queued(const CReadWriteLock& lock) {
    return lock.state_.Queue() & State::kQueuedReaders;
  }
  static void Set(CReadWriteLock& lock, uint64_t word) {
    lock.state_.word_.store(word, std::memory_order_seq_cst);
    lock.owner_.store((word & kWriter) != 0 ? os::CurrentThreadTag() : 0);
  }
  // Sets the counts, keeping the sleepers bit, so that the next release
  // wakes whoever sleeps.
  static void SetCounts(CReadWriteLock& lock, uint64_t counts) {
    uint64_t s = lock.state_.word_.load();
    while (!lock.state_.word_.compare_exchange_weak(s, counts | (s & State::kSleepers))) {
    }
  }
  // Sets the queued readers, keeping the rest of the queue word.
  static void SetQueued(CReadWriteLock& lock, uint64_t queued) {
    uint64_t q = lock.state_.queue_.load();
    while (!lock.state_.queue_.compare_exchange_weak(q, (q & ~State::kQueuedReaders) | queued)) {
    }
  }
};
}  // namespace TAVEX2::detail

namespace {

using lumo_test::Attempt;
using lumo_test::Eventually;
using lumo_test::kGetsThrough;
using lumo_test::kHeldBack;
using Peer = TAVEX2::detail::RwStateTestPeer;
using TAVEX2::CReadWriteLock;
using TAVEX2::PassState;

// The locks a test thread says it holds, for the pass check below: the
// node locks' callers keep such a record (read_sides.h).
thread_local std::vector<const CReadWriteLock*> t_holds;

PassState Holding() {
  if (t_holds.empty()) return PassState::kHoldsNone;
  for (const CReadWriteLock* lock : t_holds) {
    if (lock->WritersWaiting()) return PassState::kMayPass;
  }
  return PassState::kHolds;
}

// Takes and releases a read side, keeping t_holds.
int32_t Read(CReadWriteLock& lock) {
  const int32_t answer = lock.ReadAcquire(&Holding);
  if (answer == 0) t_holds.push_back(&lock);
  return answer;
}
int32_t Unread(CReadWriteLock& lock) {
  for (auto at = t_holds.begin(); at != t_holds.end(); ++at) {
    if (*at == &lock) {
      t_holds.erase(at);
      break;
    }
  }
  return lock.ReadRelease();
}

TEST(ReadWriteLock, AnswersAndUnheldReleases) {
  CReadWriteLock lock;
  EXPECT_NE(0, lock.ReadRelease());
  EXPECT_NE(0, lock.WriteRelease());
  EXPECT_EQ(0, lock.ReadAcquire());
  EXPECT_NE(0, lock.WriteRelease()) << "the write side is not held";
  EXPECT_EQ(0, lock.ReadAcquire());
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_NE(0, lock.ReadRelease());
  EXPECT_EQ(0, lock.WriteAcquire());
  EXPECT_NE(0, lock.ReadRelease()) << "the read side is not held";
  EXPECT_EQ(0, lock.WriteRelease());
  EXPECT_EQ(0, lock.WriteAcquire());  // still usable after every misuse
  EXPECT_EQ(0, lock.WriteRelease());
  EXPECT_EQ(0u, Peer::Word(lock));
  EXPECT_EQ(0u, Peer::Waiting(lock)) << "no one waits";
}

// The holder of the write side asking for the lock again is answered at
// once, taking nothing, and still holds it.
TEST(ReadWriteLock, TheWriterAskingAgainIsAnsweredAtOnce) {
  CReadWriteLock lock;
  ASSERT_EQ(0, lock.WriteAcquire());
  EXPECT_EQ(CReadWriteLock::kSelfHeld, lock.WriteAcquire());
  EXPECT_EQ(CReadWriteLock::kSelfHeld, lock.ReadAcquire());
  EXPECT_EQ(CReadWriteLock::kSelfHeld, lock.TryReadAcquire());
  EXPECT_TRUE(lock.HeldByMe());
  {
    Attempt reader([&] { EXPECT_EQ(CReadWriteLock::kBusy, lock.TryReadAcquire()); });
    EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
  }
  EXPECT_EQ(0, lock.WriteRelease());
  EXPECT_FALSE(lock.HeldByMe());
  EXPECT_EQ(0u, Peer::Word(lock));
}

// A thread that ends holding the write side leaves it held: the threads
// that come after it (which may get its stack and thread-local block) are
// not its holder, and their release is refused.
TEST(ReadWriteLock, AWriteSideLeftByAnEndedThreadIsNoLaterThreadsOwn) {
  CReadWriteLock lock;
  std::thread taker([&] { EXPECT_EQ(0, lock.WriteAcquire()); });
  taker.join();
  for (int i = 0; i < 8; ++i) {
    std::thread later([&] {
      EXPECT_FALSE(lock.HeldByMe());
      EXPECT_EQ(CReadWriteLock::kNotHeld, lock.WriteRelease());
    });
    later.join();
  }
  EXPECT_TRUE(lock.WriterInside()) << "a later thread released the ended one's write side";
}

// Only the thread that took the write side releases it: another thread's
// release answers kNotHeld and lets no one in.
TEST(ReadWriteLock, TheWriteSideBelongsToItsTaker) {
  CReadWriteLock lock;
  ASSERT_EQ(0, lock.WriteAcquire());
  {
    Attempt reader([&] {
      EXPECT_EQ(0, lock.ReadAcquire());
      EXPECT_EQ(0, lock.ReadRelease());
    });
    EXPECT_FALSE(reader.DoneWithin(kHeldBack));
    std::thread stray([&] { EXPECT_EQ(CReadWriteLock::kNotHeld, lock.WriteRelease()); });
    stray.join();
    EXPECT_FALSE(reader.DoneWithin(kHeldBack)) << "a stray release let a reader in";
    EXPECT_EQ(0, lock.WriteRelease());
    EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
  }
  EXPECT_EQ(0, lock.WriteAcquire());
  EXPECT_EQ(0, lock.WriteRelease());
}

// Waits, bounded, until a writer started on another thread waits for `lock`.
bool WriterWaits(const CReadWriteLock& lock) {
  return Eventually([&] { return lock.WriterWaitingOrInside(); });
}

TEST(ReadWriteLock, AWaitingWriterHoldsBackNewReadersButNotOneReadingAgain) {
  CReadWriteLock lock;
  ASSERT_EQ(0, Read(lock));
  Attempt writer([&] {
    EXPECT_EQ(0, lock.WriteAcquire());
    EXPECT_EQ(0, lock.WriteRelease());
  });
  ASSERT_TRUE(WriterWaits(lock));
  Attempt newcomer([&] {
    EXPECT_EQ(0, Read(lock));
    EXPECT_EQ(0, Unread(lock));
  });
  EXPECT_FALSE(newcomer.DoneWithin(kHeldBack)) << "a reader came after a waiting writer";
  // A caller that already holds a read side must not wait for the writer,
  // which waits for it.
  EXPECT_EQ(0, Read(lock));
  EXPECT_FALSE(writer.DoneWithin(std::chrono::milliseconds(0)));
  EXPECT_EQ(0, Unread(lock));
  EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "one read side is still held";
  EXPECT_EQ(0, Unread(lock));
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  EXPECT_TRUE(newcomer.DoneWithin(kGetsThrough));
  EXPECT_NE(0, lock.ReadRelease());
  EXPECT_NE(0, lock.WriteRelease());
}

// The readers a writer held back get in together when it leaves, before a
// writer that waits behind them; that writer waits for them alone.
TEST(ReadWriteLock, HeldBackReadersGetInTogetherBeforeTheNextWriter) {
  CReadWriteLock lock;
  ASSERT_EQ(0, lock.WriteAcquire());
  std::atomic<int> inside{0};
  std::atomic<bool> leave{false};
  auto reader = [&] {
    EXPECT_EQ(0, lock.ReadAcquire());
    inside.fetch_add(1);
    EXPECT_TRUE(Eventually([&] { return leave.load(); }));
    inside.fetch_sub(1);
    EXPECT_EQ(0, lock.ReadRelease());
  };
  Attempt first(reader), second(reader);
  EXPECT_FALSE(first.DoneWithin(kHeldBack));
  std::atomic<bool> second_writer_in{false};
  Attempt writer([&] {
    EXPECT_EQ(0, lock.WriteAcquire());
    second_writer_in = true;
    EXPECT_EQ(0, inside.load()) << "a writer got in beside readers";
    EXPECT_EQ(0, lock.WriteRelease());
  });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack));
  EXPECT_EQ(0, lock.WriteRelease());
  EXPECT_TRUE(Eventually([&] { return inside.load() == 2; }))
      << "both held-back readers are inside at once";
  EXPECT_FALSE(second_writer_in.load());
  leave = true;
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  EXPECT_TRUE(first.DoneWithin(kGetsThrough));
  EXPECT_TRUE(second.DoneWithin(kGetsThrough));
}

TEST(ReadWriteLock, WritersAndReadersNeverOverlap) {
  CReadWriteLock lock;
  std::atomic<int> readers_in{0};
  std::atomic<int> writers_in{0};
  std::atomic<int> overlaps{0};
  long written = 0;  // guarded by the write side
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          ASSERT_EQ(0, lock.WriteAcquire());
          if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) ++overlaps;
          ++written;
          writers_in.fetch_sub(1);
          ASSERT_EQ(0, lock.WriteRelease());
        } else {
          ASSERT_EQ(0, lock.ReadAcquire());
          readers_in.fetch_add(1);
          if (writers_in.load() != 0) ++overlaps;
          readers_in.fetch_sub(1);
          ASSERT_EQ(0, lock.ReadRelease());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, overlaps.load());
  long expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) expected += (i + t) % 3 == 0;
  }
  EXPECT_EQ(expected, written);
}

// One writer and many readers of one lock, the readers outnumbering the
// cores' spare time so that waiters go to sleep: every one of them must be
// woken, so the run ends.
TEST(ReadWriteLock, EveryWaiterIsWokenUnderContention) {
  CReadWriteLock lock;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 12; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ASSERT_EQ(0, lock.ReadAcquire());
        reads.fetch_add(1, std::memory_order_relaxed);
        ASSERT_EQ(0, lock.ReadRelease());
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return reads.load() > 0; }));  // the readers are at work
  {
    Attempt writer([&] {
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(0, lock.WriteAcquire());
        ASSERT_EQ(0, lock.WriteRelease());
      }
    });
    EXPECT_TRUE(writer.DoneWithin(std::chrono::milliseconds(60000)));
    done = true;
  }
  for (auto& t : readers) t.join();
}

// Two readers that each hold one lock ask for the other's while a writer
// waits on each: both pass the writers, which wait for them.
TEST(ReadWriteLock, CrossedReadsPassTheWritersWaitingForThem) {
  CReadWriteLock a, b;
  std::atomic<int> holding{0};
  std::atomic<bool> go{false};
  auto reader = [&](CReadWriteLock& first, CReadWriteLock& second) {
    EXPECT_EQ(0, Read(first));
    holding.fetch_add(1);
    EXPECT_TRUE(Eventually([&] { return go.load(); }));
    EXPECT_EQ(0, Read(second));
    EXPECT_EQ(0, Unread(second));
    EXPECT_EQ(0, Unread(first));
  };
  Attempt one([&] { reader(a, b); }), two([&] { reader(b, a); });
  ASSERT_TRUE(Eventually([&] { return holding.load() == 2; }));
  auto writer = [](CReadWriteLock& lock) {
    EXPECT_EQ(0, lock.WriteAcquire());
    EXPECT_EQ(0, lock.WriteRelease());
  };
  Attempt write_a([&] { writer(a); }), write_b([&] { writer(b); });
  ASSERT_TRUE(WriterWaits(a));
  ASSERT_TRUE(WriterWaits(b));
  go = true;
  EXPECT_TRUE(one.DoneWithin(kGetsThrough));
  EXPECT_TRUE(two.DoneWithin(kGetsThrough));
  EXPECT_TRUE(write_a.DoneWithin(kGetsThrough));
  EXPECT_TRUE(write_b.DoneWithin(kGetsThrough));
}

// Passing is only where a writer waits for a lock the reader holds: a
// reader that holds another lock no writer wants, or none, waits behind the
// writer; once a writer starts to wait for the lock it holds (the reader
// may be asleep by then), it passes.
TEST(ReadWriteLock, OnlyReadersThatAWriterWaitsForPassIt) {
  CReadWriteLock lock, other;
  ASSERT_EQ(0, lock.ReadAcquire());
  Attempt writer([&] {
    EXPECT_EQ(0, lock.WriteAcquire());
    EXPECT_EQ(0, lock.WriteRelease());
  });
  ASSERT_TRUE(WriterWaits(lock));
  std::atomic<bool> holds_other{false};
  Attempt holder([&] {
    EXPECT_EQ(0, Read(other));
    holds_other = true;
    EXPECT_EQ(0, Read(lock));
    EXPECT_EQ(0, Unread(lock));
    EXPECT_EQ(0, Unread(other));
  });
  Attempt empty_handed([&] {
    EXPECT_EQ(0, Read(lock));
    EXPECT_EQ(0, Unread(lock));
  });
  ASSERT_TRUE(Eventually([&] { return holds_other.load(); }));
  EXPECT_FALSE(holder.DoneWithin(kHeldBack)) << "passed a writer that waits for nothing it holds";
  EXPECT_FALSE(empty_handed.DoneWithin(std::chrono::milliseconds(0)));
  Attempt other_writer([&] {
    EXPECT_EQ(0, other.WriteAcquire());
    EXPECT_EQ(0, other.WriteRelease());
  });
  EXPECT_TRUE(holder.DoneWithin(kGetsThrough)) << "kept out a writer that waits for it";
  EXPECT_TRUE(other_writer.DoneWithin(kGetsThrough));
  EXPECT_FALSE(empty_handed.DoneWithin(std::chrono::milliseconds(0)));
  EXPECT_FALSE(writer.DoneWithin(std::chrono::milliseconds(0)));
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  EXPECT_TRUE(empty_handed.DoneWithin(kGetsThrough));
}

// A try takes the read side only where a read would not wait: a waiting
// writer holds it back, but for a caller that may pass it.
TEST(ReadWriteLock, TryReadNeverWaits) {
  CReadWriteLock lock;
  EXPECT_EQ(0, lock.TryReadAcquire());
  Attempt writer([&] {
    EXPECT_EQ(0, lock.WriteAcquire());
    EXPECT_EQ(0, lock.WriteRelease());
  });
  ASSERT_TRUE(WriterWaits(lock));
  {
    Attempt newcomer([&] { EXPECT_EQ(CReadWriteLock::kBusy, lock.TryReadAcquire()); });
    EXPECT_TRUE(newcomer.DoneWithin(kGetsThrough));
  }
  t_holds.push_back(&lock);  // this thread holds the lock the writer waits for
  EXPECT_EQ(0, lock.TryReadAcquire(&Holding)) << "may pass";
  EXPECT_EQ(0, Unread(lock));
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
}

// Once the readers a writer let in have left, the lock is back in the state
// that its fast paths guess, with or without a second writer between.
TEST(ReadWriteLock, LetInReadersLeaveTheLockAsFree) {
  for (const bool second_writer : {false, true}) {
    SCOPED_TRACE(second_writer ? "a writer waits behind the readers" : "one writer");
    CReadWriteLock lock;
    ASSERT_EQ(0, lock.WriteAcquire());
    auto reader = [&] {
      EXPECT_EQ(0, lock.ReadAcquire());
      EXPECT_EQ(0, lock.ReadRelease());
    };
    Attempt first(reader), second(reader);
    EXPECT_FALSE(first.DoneWithin(kHeldBack));
    std::optional<Attempt> writer;
    if (second_writer) {
      writer.emplace([&] {
        EXPECT_EQ(0, lock.WriteAcquire());
        EXPECT_EQ(0, lock.WriteRelease());
      });
      EXPECT_FALSE(writer->DoneWithin(kHeldBack));
    }
    EXPECT_EQ(0, lock.WriteRelease());
    EXPECT_TRUE(first.DoneWithin(kGetsThrough));
    EXPECT_TRUE(second.DoneWithin(kGetsThrough));
    if (writer) {
      EXPECT_TRUE(writer->DoneWithin(kGetsThrough));
    }
    EXPECT_EQ(0u, Peer::Word(lock));
    EXPECT_EQ(0u, Peer::Queued(lock));
  }
}

TEST(ReadWriteLockLimits, ReadSidesPastTheLimitAreRefused) {
  CReadWriteLock lock;
  Peer::Set(lock, TAVEX2::detail::NodeLockState::kMostReaders);
  EXPECT_EQ(CReadWriteLock::kTooManyReaders, lock.ReadAcquire());
  EXPECT_EQ(CReadWriteLock::kTooManyReaders, lock.TryReadAcquire());
  EXPECT_EQ(TAVEX2::detail::NodeLockState::kMostReaders, Peer::Word(lock)) << "no carry";
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_EQ(0, lock.ReadAcquire());
  EXPECT_EQ(TAVEX2::detail::NodeLockState::kMostReaders, Peer::Word(lock));
  Peer::Set(lock, 0);
}

// A writer with no room to be counted waits uncounted, then counts itself
// once a place is free, and gets in as any other.
TEST(ReadWriteLockLimits, AWriterBeyondTheWaitingLimitWaitsForAPlace) {
  constexpr uint64_t kFull =
      TAVEX2::detail::NodeLockState::kMostWaitingWriters * Peer::kWaitingWriter;
  CReadWriteLock lock;
  Peer::Set(lock, 1 | kFull);  // a reader inside and every place taken
  Attempt writer([&] {
    EXPECT_EQ(0, lock.WriteAcquire());
    EXPECT_EQ(0, lock.WriteRelease());
  });
  EXPECT_FALSE(writer.DoneWithin(kHeldBack));
  EXPECT_EQ(1 | kFull, Peer::Counts(lock)) << "no carry into the waiting readers";
  Peer::SetCounts(lock, 1 | (kFull - Peer::kWaitingWriter));  // one place frees
  EXPECT_EQ(0, lock.ReadRelease());
  EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  EXPECT_EQ(kFull - Peer::kWaitingWriter, Peer::Counts(lock));
  Peer::Set(lock, 0);
}

// Readers that come while a writer is inside count themselves in the queue
// word; with every place there taken a further one waits uncounted, writing
// neither word, and gets in after the writer's release with the others.
TEST(ReadWriteLockLimits, AReaderBeyondTheQueueLimitWaitsForAPlace) {
  constexpr uint64_t kFull = TAVEX2::detail::NodeLockState::kMostQueuedReaders;
  CReadWriteLock lock;
  Peer::Set(lock, Peer::kWriter);
  Peer::SetQueued(lock, kFull);
  Attempt reader([&] { EXPECT_EQ(0, lock.ReadAcquire()); });
  EXPECT_FALSE(reader.DoneWithin(kHeldBack));
  EXPECT_EQ(kFull, Peer::Queued(lock)) << "the queued readers do not wrap";
  EXPECT_EQ(Peer::kWriter, Peer::Counts(lock)) << "a reader wrote the state of a held lock";
  EXPECT_EQ(0, lock.WriteRelease());  // lets the queued readers in, and wakes this one
  EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
  EXPECT_EQ(kFull + 1, Peer::Counts(lock)) << "every queued reader and this one are inside";
  EXPECT_EQ(0u, Peer::Queued(lock));
  Peer::Set(lock, 0);
}

TEST(ChangeCount, IsOddWhileChangingAndMovesWithEveryWriter) {
  TAVEX2::CChangeCount count;
  const uint64_t seen = count.Count();
  EXPECT_EQ(0u, seen & 1);
  count.Begin();
  EXPECT_EQ(1u, count.Count() & 1);
  count.End();
  EXPECT_FALSE(count.Unchanged(seen));
  EXPECT_EQ(seen + 2, count.Count());
}

}  // namespace
