// One table of the record store: a fixed number of hash nodes, each a sorted
// index, plus the list of records in insertion order. Records are copied in,
// owned by the table and never move or go away while the table lives.
//
// Thread safety: every operation may be called from any thread. Only Insert
// takes the table's re-entrant mutex, so inserts into one table run one at a
// time. Find takes no table-wide lock: while its hash node keeps the 50
// index entries it was created with, it reads them without a lock and keeps
// what it read only when the change count of the node's index shows that no
// Insert moved them meanwhile; a node that has grown, or that an Insert
// changed meanwhile, it searches under the node's short internal index lock,
// held for reading (an Insert into that node holds it for writing only while
// it changes the node's index). GetAt and GetCount take no lock. The record
// brackets (FindForUpdate/EndUpdate, ReadLock/ReadUnlock) take the write /
// read side of the key's hash-node lock, so keys of one hash node share one
// lock. Find, GetAt, GetCount and
// Insert never wait for a node lock, so a thread holding one may call them.
// Searches never read a record's bytes: a bracket holder may rewrite its
// whole record, as long as the key text in it stays the same.
//
// QueryInterface answers 1 to every identifier; for LUMO_ID_TABLE_EXT (and
// each later set of the extension's calls it has) it also writes the table's
// extension (ilumo_table_ext.h: a record taken in one call and let go by the
// record, and batched lookups), for other identifiers it writes nothing. AddRef answers 1; Release destroys the table as Free does.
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
  // Destroys the table; no pointer it answered may be used afterwards.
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
  // answers at once, waiting for no holder of the node. Pair with
  // EndUpdate(key). A thread that already holds the node for writing (for
  // any key of it) and asks for a key that is present waits for itself:
  // debug builds of the library stop it with a message naming the table and
  // the node.
  virtual DataRef* FindForUpdate(DataRef* key) = 0;
  // Releases the node's write side when it is held for this key's record
  // (by FindForUpdate(key), or the extension's AcquireWrite); when it is held
  // for another key, or not held, releases nothing. Answers 0 either way.
  // The node knows which record its write side is held for, not which
  // thread holds it, and EndUpdate compares `key` with that record's key (no
  // search, no lock taken, no wait): any thread's EndUpdate(key) closes an
  // open bracket of key, so a second EndUpdate(key) closes the bracket of
  // whoever has taken key again since the first. Pair exactly once.
  virtual int32_t EndUpdate(DataRef* key) = 0;
  // The number of stored records.
  virtual uint32_t GetCount() = 0;
  // The record at `index` in insertion order, or null past the end.
  virtual DataRef* GetAt(uint32_t index) = 0;
  // Takes / releases the read side of the key's node lock; answers 0 on
  // success. A thread that holds no read side waits while a writer holds the
  // node or waits for it. A thread that holds read sides (of any nodes, of
  // any table, by ReadLock, AcquireRead or ReadMany) passes the writers that
  // began waiting after it began holding them: it waits for one of those
  // only while it holds the node, for the others at most as a thread that
  // holds none. So read sides taken in any order, by any number of threads,
  // never deadlock, whatever writers wait. A writer that waits gets in once
  // the readers inside when it came have left (with the readers each writer
  // ahead of it lets in) and each thread that passes it has once held no
  // read side: a reader of a basket of nodes that lets them all go passes it
  // for that basket at most. Readers held back by a writer go in together
  // after it. A thread that holds a write side is no such reader: asking for
  // another node's read side, it waits as one that holds none.
  // ReadUnlock releases one read side of the node whichever thread took it
  // (the lock counts its readers, it does not know them): without a matching
  // ReadLock it answers nonzero and releases nothing only when nobody reads
  // the node; otherwise it releases another reader's read side and answers 0.
  // Such a release changes nothing in the releasing thread's own reads,
  // unless it reads that node too: then it counts as one of its own (a next
  // read of the node may wait behind a writer), and the thread whose read
  // side went passes writers as before until it releases the node itself.
  // ReadLock answers -2, taking nothing, when the node holds 2^32 - 1 read
  // sides already, or when there is no memory for the thread's record of
  // its read sides (a heap block, taken when the thread comes to hold two
  // nodes at once, or 65536 read sides of one, and freed once it holds
  // none). On Windows, where the process has no thread-local slot left for
  // that record, read sides may pass any waiting writer: still no deadlock,
  // but a writer then waits as long as readers keep coming.
  virtual int32_t ReadLock(DataRef* key) = 0;
  virtual int32_t ReadUnlock(DataRef* key) = 0;

 protected:
  ~ILUMOTable() = default;
};

#endif  // LUMO_INCLUDE_ILUMO_TABLE_H_
