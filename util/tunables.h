// Every tunable constant of the library, each with what it trades. A lock
// kind takes its waiting as a type (its Waits), so that changing one kind's
// spin changes no other. Constants that callers see (a node's first 50
// entries, the record list's step of 100, the basket's 256 keys) are not
// tunables: they are in the headers that state them.
#ifndef LUMO_UTIL_TUNABLES_H_
#define LUMO_UTIL_TUNABLES_H_

#include <cstddef>
#include <cstdint>

namespace lumo::tunables {

// How a waiter for a lock waits before it sleeps in the OS: `looks` looks at
// the lock with the processor's pause hint between them (some tens of
// microseconds in all here), the last `yields` of which give the processor
// to others instead (whoever holds the lock may need it). More looks keep a
// waiter off the OS's sleep and wake for longer holds, at the cost of the
// core it spins on.
struct Spin {
  int looks;
  int yields;
};

// A node lock (the records' brackets): readers wait for a writer's update,
// writers for readers' copies and for each other.
struct NodeLockWaits {
  static constexpr Spin kReaders{1000, 16};
  static constexpr Spin kWriters{1000, 16};
};
// A node's index lock: searches of a grown node wait for an Insert's move of
// its entries, an Insert for those searches; holds of a few entries' moves.
struct IndexLockWaits {
  static constexpr Spin kReaders{1000, 16};
  static constexpr Spin kWriters{1000, 16};
};
// The table mutex: Inserts wait for one another.
struct TableMutexWaits {
  static constexpr Spin kWaiters{1000, 16};
};
// The tables' directory: CreateTable, a table's end and the listing.
struct DirectoryLockWaits {
  static constexpr Spin kWaiters{1000, 16};
};

// The words sleepers of the locks sleep on, one for the locks whose
// addresses hash alike (2^kParkingBits of them): more words, fewer sleepers
// woken for another lock's release, for a little memory.
inline constexpr int kParkingBits = 8;

// A copy without a lock (CopyOut, CopyMany, CopyBasket) tries this many
// times before it takes read sides, and waits out a writer of its record
// for this many pauses first (a few microseconds), looking again after
// 1, 2, 4, ... up to kLongestPauseGap of them: more tries and pauses keep
// copies off the lock beside a busy feed (where the feed's next update would
// wait for them), fewer looks take the writer's line less often.
inline constexpr int kCopyTries = 3;
inline constexpr int kCopyWriterPauses = 128;
inline constexpr int kLongestPauseGap = 64;

// The window of the batched calls: a key's node is asked for kNodeAhead keys
// before its search, a grown node's entries kEntriesAhead keys before, a
// found record kRecordAhead keys before it is delivered. Further ahead hides
// longer misses; too far and the lines leave the cache before they are used.
inline constexpr uint32_t kNodeAhead = 8;
inline constexpr uint32_t kEntriesAhead = 4;
inline constexpr uint32_t kRecordAhead = 4;
// CopyRecords asks for a record's lines this many records before it copies it.
inline constexpr uint32_t kCopiesAhead = 8;

// The polls of changes read a changed node's records under its index lock
// this many at a time: larger chunks, fewer takes of the lock; smaller,
// shorter holds beside an Insert into the node.
inline constexpr int32_t kChangedChunk = 64;

// How often a waiter for changes looks at its word, with the processor's
// pause, before it sleeps (some 50 us here): a change that comes soon after
// its look is taken without a sleep and a wake, which cost the waiter tens
// of us and the feed a system call.
inline constexpr int kWaiterSpins = 2000;

// Records are carved from blocks of kFirstRecordBlock bytes at first,
// doubling to kLastRecordBlock: small tables take little, large ones few
// heap calls.
inline constexpr size_t kFirstRecordBlock = 4096;
inline constexpr size_t kLastRecordBlock = 64 * 1024;

}  // namespace lumo::tunables

#endif  // LUMO_UTIL_TUNABLES_H_
