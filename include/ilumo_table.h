// One table of the record store: a fixed number of hash nodes, each a sorted
// index, plus the list of records in insertion order. Records are copied in,
// owned by the table and never move or go away while the table lives.
//
// Thread safety: every operation may be called from any thread. Only Insert
// takes the table's re-entrant mutex, so inserts into one table run one at a
// time. Find, GetAt and GetCount take no table-wide lock and never wait for
// a node lock (a Find beside an Insert into the same node may wait a moment
// for the node's index); Insert never waits for a node lock either, so a
// thread holding one may call all four. Searches never read a record's
// bytes: a bracket holder may rewrite its whole record, as long as the key
// text in it stays the same.
//
// Node locks: each hash node has one reader/writer lock over its records'
// bytes, so keys of one node share it. FindForUpdate/EndUpdate take and give
// back its write side, ReadLock/ReadUnlock a read side, and the extension's
// calls (ilumo_table_ext.h) take the same lock. Its rules, for every call
// that takes or gives back a node lock:
// - A side belongs to the thread that took it, as with std::shared_mutex:
//   only that thread gives it back. A release on a thread that holds no such
//   side of that node (a stray one, a second one, one meant for another
//   thread) releases nothing: ReadUnlock answers nonzero, EndUpdate 0 as
//   always. Debug builds of the library stop such a ReadUnlock (and the
//   extension's ReleaseRead and ReleaseWrite) with a message naming the call.
//   A thread that ends holding a side leaves its node held, and no thread
//   that comes after it is taken for its holder.
// - A thread never waits for itself: one that holds a node's write side and
//   asks for that node again (FindForUpdate of a present key of it, ReadLock,
//   and the extension's AcquireWrite, AcquireRead, ReadMany, and its copies
//   of the record it holds) is answered that call's failure at once
//   (FindForUpdate null, ReadLock -3), taking nothing; its bracket stays
//   held. So is one that holds a read side of a node and asks for its write
//   side (FindForUpdate, AcquireWrite: null). That is in release builds;
//   debug builds stop it instead, naming the table, the node and the call.
// - Read sides alone, taken in any order by any number of threads, never
//   deadlock, whatever writers wait: a reader that a waiting writer holds
//   back passes that writer while some writer waits for a node the reader
//   holds (or it holds a write side), and only then. So a waiting writer
//   gets in once the readers inside when it came have left, with the readers
//   each writer ahead of it lets in and those that pass it; however long
//   other readers keep other nodes, they do not keep it out. Readers held
//   back by a writer go in together after it.
// - A thread that holds several write sides of a table at once takes them in
//   ascending node order (the extension's NodeOf; the helpers' WriteAccessAll
//   does), several tables in an order of the caller's: debug builds stop one
//   that takes a lower node of the table after a higher one. A thread that
//   holds a write side and takes further node locks, or one that holds read
//   sides and waits for more beside writers of several nodes, keeps that
//   order too, or it may wait for a writer that waits for it. The library's
//   own calls that take several nodes never wait while they hold one.
//
// QueryInterface answers 1 to every identifier; for LUMO_ID_TABLE_EXT (and
// each later set of the extension's calls it has) it also writes the table's
// extension (ilumo_table_ext.h: a record taken in one call and let go by the
// record, and batched lookups), for other identifiers it writes nothing.
// AddRef answers 1; Release destroys the table as Free does.
//
// Argument checking: a null key, or a key whose data is null, is refused by
// every operation that takes a key, which then answers as for a key that is
// not present (Find and FindForUpdate null with no lock taken, EndUpdate 0),
// Insert -4 and ReadLock/ReadUnlock -1, taking and releasing nothing. Insert
// also answers -4 for a null value or a value with null data and a nonzero
// length. Nothing else is checked: `length` bytes must be readable at a text
// key's data, 4 bytes at an integer key's, and `length` at a value's.
#ifndef LUMO_INCLUDE_ILUMO_TABLE_H_
#define LUMO_INCLUDE_ILUMO_TABLE_H_

#include <cstdint>

#include "iknown.h"
#include "lumo_types.h"

// Answers of Insert besides a position (0 or more).
#define LUMO_INSERT_DUPLICATE (-1)     // the key is present already
#define LUMO_INSERT_NO_MEMORY (-2)     // no memory for the record or an index array
#define LUMO_INSERT_NO_MEMORY_DATA (-3)  // no memory for the record's bytes (lumo keeps a
                                         // record and its bytes in one block: -2)
#define LUMO_INSERT_BAD_KEY (-4)       // unusable key or value, or a text key (its text,
                                       // NUL and `length` bytes) not inside the value

class ILUMOTable : public IKnown {
 public:
  // Destroys the table; no pointer it answered may be used afterwards. A
  // table freed while some thread still holds one of its node locks (the
  // caller's fault) keeps its node locks' memory, so that no later table's
  // lock is where that thread's record of its sides points.
  virtual void Free() = 0;
  // The stored record whose key equals *key, or null.
  virtual DataRef* Find(DataRef* key) = 0;
  // Copies *value into the table and indexes the copy under *key. Answers the
  // entry's position within its hash node, or a negative code above; on any
  // failure the table and *key are as before. In a text-keyed table success
  // moves key->data to the same offset inside the stored copy. An Insert that
  // runs out of memory may keep what it made ready (a block for records, a
  // grown index array) for the next one; the table frees it when it goes.
  virtual int32_t Insert(DataRef* key, DataRef* value) = 0;
  // The stored record with its node's lock held for writing, or null with no
  // lock held: the key is looked for first, so a key that is not present
  // answers at once, waiting for no holder of the node; so does one whose
  // node this thread holds for writing already (see Node locks). Pair with
  // EndUpdate(key) on this thread.
  virtual DataRef* FindForUpdate(DataRef* key) = 0;
  // Releases the node's write side when this thread holds it for this key's
  // record (by FindForUpdate(key), or the extension's AcquireWrite); when it
  // is held for another key, by another thread, or not held, releases
  // nothing. Answers 0 either way, and takes no lock and waits for nothing.
  virtual int32_t EndUpdate(DataRef* key) = 0;
  // The number of stored records.
  virtual uint32_t GetCount() = 0;
  // The record at `index` in insertion order, or null past the end.
  virtual DataRef* GetAt(uint32_t index) = 0;
  // Takes / gives back a read side of the key's node lock; answers 0 on
  // success (see Node locks for who waits for whom). ReadLock answers -2,
  // taking nothing, when the node holds 2^32 - 1 read sides already, or when
  // the thread's record of its read sides has no room (a heap block, taken
  // when the thread comes to hold two nodes at once and freed once it holds
  // none or ends; on Windows also a thread-local slot, which a process may
  // run out of); -3 when this thread holds the node for writing. ReadUnlock
  // answers nonzero, releasing nothing, when this thread holds no read side
  // of the node.
  virtual int32_t ReadLock(DataRef* key) = 0;
  virtual int32_t ReadUnlock(DataRef* key) = 0;

 protected:
  ~ILUMOTable() = default;
};

#endif  // LUMO_INCLUDE_ILUMO_TABLE_H_
