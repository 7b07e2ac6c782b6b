// The table extension: a faster way to the records of an ILUMOTable, beside
// its twelve operations, which stay as they are.
//
// Reached through the table's own QueryInterface: with LUMO_ID_TABLE_EXT (or
// the identifier of a later set of calls it has, see Versions) it answers 1
// and writes the extension's pointer into *out; with any other identifier it
// answers 1 and leaves *out as it was (as a table always has), so a caller
// tells the extension is there by the pointer written:
//
//   ILUMOTableExt* ext = nullptr;
//   table->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&ext));
//   if (ext != nullptr) { /* the fast calls */ }
//
// The extension lives inside its table and goes with it: AddRef and Release
// answer 1 and do nothing (end the table through ILUMOTable), and its
// QueryInterface answers as the table's.
//
// Locks: the brackets and ReadMany take the same node locks as
// FindForUpdate/EndUpdate and ReadLock/ReadUnlock, under the same rules (Node
// locks in ilumo_table.h: a side belongs to the thread that took it, a thread
// never waits for itself, read sides in any order never deadlock, several
// write sides in ascending NodeOf order), so a record held through the
// extension excludes the table's own brackets of its node exactly as they
// exclude each other. CopyOut, CopyMany, CopyBasket, CopyRecord and
// CopyRecords take no lock while no write bracket of their records is open,
// and answer as read sides would. A
// holder may still call Find, GetAt, GetCount and Insert.
//
// Mixing the two ways: a record taken with AcquireRead may be let go with
// ReadUnlock(its key), and one read with ReadLock(key) + Find with
// ReleaseRead(record); a record taken with AcquireWrite may be let go with
// EndUpdate(its key), and one from FindForUpdate with ReleaseWrite(record),
// each on the thread that took it. Either write release lets go only the
// bracket of its own record.
//
// Versions: a set of the extension's calls is an interface asked for by an
// identifier of its own, and once released it never changes: its slots keep
// their order, types and meaning. ILUMOTableExt under LUMO_ID_TABLE_EXT is
// the first set. A later set is an interface that extends the newest one
// before it (single inheritance, no data, so that a pointer to it is a
// pointer to every earlier set too), declared in this header below the one
// it extends, under an identifier of its own:
//
//   #define LUMO_ID_TABLE_EXT2 "com.kelpora.tavex.lumo.TableExt2"
//   class ILUMOTableExt2 : public ILUMOTableExt { /* the new calls only */ };
//
// A table answers the identifier of every set it has with the same object,
// and leaves *out as it was for one it lacks; so a client asks for the
// newest set it knows and falls back to the older ones, and a plug-in older
// than the client answers only the sets it has. TableRef in
// lumo/client/table_ref.h does this for the helpers. The table and TableRef
// each keep one list of the identifiers they know, so a new set adds a line
// to each.
//
// Keys are DataRefs exactly as the table's operations take them: for an 'I'
// table `data` points at the unsigned 32-bit key, for a text-keyed table at
// the NUL-terminated text with `length` its hashed bytes. A key that is null
// or whose `data` is null is never present. The calls allocate nothing but
// the thread's record of its read sides, which AcquireRead and ReadMany keep
// as ReadLock does (see ReadLock in ilumo_table.h).
#ifndef LUMO_INCLUDE_ILUMO_TABLE_EXT_H_
#define LUMO_INCLUDE_ILUMO_TABLE_EXT_H_

#include <cstdint>

#include "iknown.h"
#include "lumo_types.h"

// The identifier of the first set of the extension's calls, ILUMOTableExt.
#define LUMO_ID_TABLE_EXT "com.kelpora.tavex.lumo.TableExt"
// The identifier of the second set, ILUMOTableExt2: exact changes, copies
// by record and waits for changes.
#define LUMO_ID_TABLE_EXT2 "com.kelpora.tavex.lumo.TableExt2"

// What ReadMany calls for each key, in the order of the keys: `index` is the
// key's place in the batch, `record` its stored record, read under its node's
// read lock, or null (no lock held) when the key is not present.
typedef void (*LumoReadFn)(void* context, uint32_t index, const DataRef* record);

// What ChangedSince calls for each record of a node that changed: the stored
// record, with no lock held.
typedef void (*LumoChangedFn)(void* context, const DataRef* record);

// The most keys one CopyBasket takes, and one watch (OpenWatch).
#define LUMO_BASKET_MAX_KEYS 256u

// ChangedRecords' answer for a cursor with no room for the table's records.
#define LUMO_CURSOR_SHORT (-2)
// The answer of a wait or a watch when the table's LUMO_WAIT_PLACES places
// of waiters are all taken, and of OpenChanges when LUMO_WAIT_PLACES cursors
// of the table are open.
#define LUMO_NO_WAIT_PLACE (-3)
#define LUMO_WAIT_PLACES 64u

class ILUMOTableExt : public IKnown {
 public:
  // The key type the table was created with: 'I' for integer keys; any other
  // type is a text-keyed table.
  virtual char KeyType() = 0;
  // The hash node `key` is in (below the table's node count), or 0xFFFFFFFF
  // for a null key or a key with null data. Keys of one node share its lock.
  virtual uint32_t NodeOf(const DataRef* key) = 0;

  // The stored record of `key` with its node's read side held, or null with
  // nothing held when the key is not present, no read side can be taken
  // (ReadLock's -2) or this thread holds the node for writing (ReadLock's
  // -3): one hash and one search.
  virtual const DataRef* AcquireRead(const DataRef* key) = 0;
  // Releases this thread's read side of `record`'s node, found from the
  // record (no hash, no search). Answers 0, or as ReadUnlock does when this
  // thread holds no read side of that node (nonzero, nothing released); -1,
  // releasing nothing, for a null record or one that is not this table's.
  virtual int32_t ReleaseRead(const DataRef* record) = 0;
  // The stored record of `key` with its node's write side held, or null with
  // nothing held, and without waiting, when the key is not present or this
  // thread holds the node already, for writing or reading (as FindForUpdate).
  virtual DataRef* AcquireWrite(const DataRef* key) = 0;
  // Releases the write side of `record`'s node when this thread holds it for
  // this record, and answers 0; otherwise (held for another record of the
  // node, by another thread, or not held) releases nothing and answers
  // nonzero (-1 for a null record or one that is not this table's).
  virtual int32_t ReleaseWrite(const DataRef* record) = 0;

  // Writes Find's answer for each of keys[0, count) into records[i] and
  // answers how many were found. The keys' memory misses overlap, so a batch
  // costs far less than `count` calls of Find. Null `keys` or `records`
  // answer 0 and write nothing.
  virtual uint32_t FindMany(const DataRef* keys, uint32_t count, DataRef** records) = 0;
  // Calls fn(context, i, record) for each of keys[0, count) in order, each
  // present record under its node's read side, held only for that call (null
  // when the key is not present or no read side can be taken, as for
  // AcquireRead, or this thread holds its node for writing); answers how many
  // were read. The keys' misses overlap as in FindMany. fn may call Find,
  // GetAt, GetCount, Insert and take read sides; it is refused the write side
  // of the node it reads. A null `keys` or `fn` answers 0 and calls nothing.
  virtual uint32_t ReadMany(const DataRef* keys, uint32_t count, LumoReadFn fn,
                            void* context) = 0;

  // Copies bytes [offset, offset + length) of the stored record of `key` into
  // `out`, or as many of them as the record holds, and answers how many it
  // copied (0 when `offset` is at or past the record's end); -1 when the key
  // is not present, `key` or `out` is null, this thread holds the record for
  // writing (it would wait for itself), or it would wait for a read side
  // that the node has no room for (2^32 - 1 held). No byte of `out` past those
  // answered is written (for -1, `out` may hold a try's bytes). The bytes are those of one moment
  // when no write bracket of the record was open, as if read under its
  // node's read side. (A write bracket is for the record it handed out: a
  // holder that also writes another record of the node, found with Find, is
  // excluded from that record's ReadLock readers but not from its CopyOut.)
  // While no write bracket of the record is open it takes no lock and writes
  // no memory that other threads read, and reads nothing that an update of
  // another record writes (but a process-wide word that moves very rarely),
  // so neither other readers nor the feed of other
  // records slow it; beside a writer of the record it waits, as a read side
  // would (holding nothing while it waits).
  virtual int64_t CopyOut(const DataRef* key, uint32_t offset, void* out, uint32_t length) = 0;

  // The key of `record`, one of this table's stored records, from the
  // table's own copy (written once at insert, never by an update): for an 'I'
  // table its 4 bytes, for a text table its text and NUL. Copies the key into
  // `out` when it fits in `capacity` bytes (4 for 'I', the text's length + 1)
  // and answers its length (4, or the text's length without the NUL); for a
  // smaller capacity, or a null `out`, it writes nothing and answers the same
  // length, so a caller can size its buffer and ask again. -1, writing
  // nothing, for a null record or one that is not this table's. Takes no
  // node lock and needs nothing a record's writer changes, so it may be called
  // while any bracket of the record is held, by any thread; beside an Insert
  // into a text record's node it may wait a moment for it, as Find does.
  virtual int64_t KeyOf(const DataRef* record, void* out, uint32_t capacity) = 0;

  // CopyOut for each of keys[0, count): copies bytes [offset, offset + length)
  // of the key's record into out + i * stride (as many as the record holds)
  // and writes CopyOut's answer into copied[i]: the bytes copied, or -1 when
  // the key is absent (or no read side can be taken), with nothing written at
  // that place. Each record's bytes are those of one moment when no write
  // bracket of it was open, as CopyOut's are; different records may be of different
  // moments. Answers how many keys were copied (copied[i] >= 0). The keys'
  // misses overlap as in FindMany; locks as CopyOut, taken for one record at
  // a time (-1 for a record this thread holds for writing). Null `keys`,
  // `out` or `copied`, or a `stride` below `length`, answer 0 and write
  // nothing.
  virtual uint32_t CopyMany(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                            uint32_t length, uint32_t stride, int64_t* copied) = 0;

  // Copies bytes [offset, offset + length) of the stored record of each of
  // keys[0, count), or as many as the record holds, into out + i * stride,
  // writes into copied[i] how many it copied (0 when `offset` is at or past
  // that record's end) or -1 for a key that is not present, and answers how
  // many keys were present. The bytes of all the records are those of one
  // moment, as a reader holding all their nodes' read sides at once would
  // copy them: no update, and no write bracket over several nodes, is seen
  // in part (a write bracket being for the record it handed out, as for
  // CopyOut). Whether a key is present is too: a key answered absent was
  // absent at that moment. It copies without a lock and keeps the copies when
  // no copied record's change count moved (and, with a key absent, no record
  // was inserted); after a few tries, or beside a long write, it takes every
  // involved node's read side at once (passing waiting writers as the
  // thread's reads do), copies and lets them go. It never waits while it
  // holds one of them: a node busy with a writer it waits for with the others
  // let go, so writers that hold several nodes, in any order, never wait for
  // it while it waits for them. A node this thread holds for writing it reads
  // as it is. It writes no memory that other threads read while no writer is
  // at work, and allocates nothing. Answers -1, writing nothing, for null
  // `keys`, `out` or `copied`, `count` above LUMO_BASKET_MAX_KEYS or `stride`
  // below `length`; -1 too when a node has no room for another read side
  // (2^32 - 1 held), or for a basket with a record this thread holds for
  // writing (`out` and `copied` may then hold a try's copies).
  virtual int32_t CopyBasket(const DataRef* keys, uint32_t count, uint32_t offset,
                             void* out, uint32_t length, uint32_t stride, int64_t* copied) = 0;

  // Reports the records changed since a cursor, a caller's array of `words`
  // 64-bit words that keeps, for each hash node, the change counts last seen.
  // With a null cursor it answers the words a cursor needs; otherwise -1 when
  // `words` is not that. A cursor of zeros has seen nothing, so its first call
  // reports every record. Calls fn(context, record) once for every record of
  // each node that was updated (a write bracket opened) or inserted into since
  // the cursor last saw it, then keeps what it saw, and answers how many
  // records it reported; with a null `fn` it only moves the cursor to now,
  // reporting nothing. A record whose write bracket opens after a call, or that
  // is inserted after it, is reported by the next call at the latest (records
  // inserted while a call runs may be left to the next), and so is a record
  // reported while its write bracket was open, once the bracket closes. It
  // takes no node lock; a changed node's entries it reads a chunk at a time
  // under the node's short index lock, as Find does on a grown node (an
  // Insert into that node may wait a moment). It calls fn with no lock
  // held, so fn may call anything, Insert included. It allocates nothing.
  virtual int64_t ChangedSince(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                               void* context) = 0;

 protected:
  ~ILUMOTableExt() = default;
};

// The second set of the extension's calls: the records that changed, and
// only those; copies of a record given by itself; and waits, with a
// timeout, until records change. None of them allocates.
//
// Changed, for all of them, means that a write bracket of the record opened
// (FindForUpdate or AcquireWrite), or that the record was inserted, since the
// cursor or watch last saw it: a bracket changes its record whether or not
// the holder wrote a byte, and changes no other record of its node.
class ILUMOTableExt2 : public ILUMOTableExt {
 public:
  // Reports the records changed since a cursor, a caller's array of `words`
  // 64-bit words that keeps what the cursor last saw (each node's and each
  // record's change count, and how many records there were). With a null
  // cursor it answers the words a cursor needs for the table's records now;
  // a longer cursor has room for records to come. A cursor of zeros has seen
  // nothing, so its first call reports every record. Calls fn(context,
  // record) once for each record changed since the cursor last saw it, and
  // for no other, then keeps what it saw, and answers how many it reported;
  // with a null `fn` it only moves the cursor to now and answers how many it
  // would have reported. A record whose bracket opens after a call, or that
  // is inserted after it, is reported by the next call at the latest
  // (records inserted while a call runs may be left to the next), and so is
  // a record reported while its bracket was open, once the bracket closes.
  // (A node whose records took 32768 brackets or more since the cursor last
  // looked at it has every record reported, as a record's count then comes
  // back to a value it had.) Answers -1, reporting nothing, for `words` below
  // a cursor of no records; LUMO_CURSOR_SHORT, reporting nothing, when the
  // cursor has no room for the table's records: grow it to the size a null
  // cursor answers, keeping its words and adding zero words, and call again.
  // A poll of an open cursor (OpenChanges) costs what changed: on a quiet
  // table a look at a few words, with k nodes changed about k node visits; a
  // cursor that is not open reads every node's count, as ChangedSince does.
  // It takes no node lock (a changed node's entries it reads as ChangedSince
  // does) and calls fn with no lock held, so fn may call anything, Insert
  // included. On an open cursor, a poll that finds a change (and the first
  // poll after OpenChanges) moves a word of the table's and makes every
  // other running thread of the process pass a memory barrier (one system
  // call that interrupts the cores running them); nothing else it writes is
  // read by other threads.
  // One thread uses a cursor at a time, and a cursor is of one table.
  virtual int64_t ChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                                 void* context) = 0;
  // Opens a cursor of ChangedRecords: while any cursor of the table is open,
  // each bracket's opening marks its node in a summary of changed nodes that
  // the polls of open cursors read (the feed pays that only while a cursor is
  // open, and only a look at a word of the summary when its node is marked
  // already). The cursor's next poll reads every node once; it may be a fresh
  // cursor or one that has seen. Answers 0; -1 for a null cursor, `words`
  // below a cursor of no records, or a cursor that is open already;
  // LUMO_NO_WAIT_PLACE when LUMO_WAIT_PLACES cursors of the table are open.
  // Close every opened cursor before it is dropped or reset (its words
  // zeroed): the feed marks while any is open. A copy of an open cursor's
  // words shares its opening: the first of them closed closes it, and the
  // others then read as cursors that are not open. Opening makes every other
  // running thread of the process pass a memory barrier, as a poll does.
  virtual int32_t OpenChanges(uint64_t* cursor, uint32_t words) = 0;
  // Closes a cursor that OpenChanges opened on this table; it stays a cursor,
  // whose polls read every node. Answers 0, or -1 when it is not open here
  // (closed already, through a copy too).
  virtual int32_t CloseChanges(uint64_t* cursor, uint32_t words) = 0;
  // ChangedRecords, sleeping while nothing changed: when the poll reports
  // nothing it sleeps until a write bracket of the table closes or a record
  // is inserted, and polls again, until it reports something or `timeout_us`
  // microseconds have passed since the call (it then answers 0). It is woken
  // within tens of microseconds of the bracket's close, and misses no change:
  // a change before the call or during it is reported by it or, when it
  // answers on time out, by the next poll. Answers as ChangedRecords does, and
  // LUMO_NO_WAIT_PLACE when the table's LUMO_WAIT_PLACES places of waiters
  // are all taken. While a waiter sleeps, each bracket's close and each
  // insert of the table pay one look at a word, and one signal per sleep.
  // Taking its place makes every other running thread of the process pass
  // a memory barrier.
  virtual int64_t WaitChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                                     void* context, uint32_t timeout_us) = 0;

  // CopyOut of a record given by itself, with no hash and no search: copies
  // bytes [offset, offset + length) of `record`, one of this table's stored
  // records, into `out`, or as many as it holds, and answers how many (0 when
  // `offset` is at or past its end); -1, writing nothing, for a null record
  // or `out`, a record that is not this table's, a record this thread holds
  // for writing, or where no read side can be taken. The bytes are those of
  // one moment when no write bracket of the record was open; locks as CopyOut.
  virtual int64_t CopyRecord(const DataRef* record, uint32_t offset, void* out,
                             uint32_t length) = 0;
  // CopyRecord of each of records[0, count), the records' misses overlapped:
  // the bytes into out + i * stride and CopyRecord's answer into copied[i]
  // (-1 for a null records[i], nothing written at its place). Each record's
  // bytes are of a moment of its own. Answers how many were copied; null
  // `records`, `out` or `copied`, or a `stride` below `length`, answer 0 and
  // write nothing.
  virtual uint32_t CopyRecords(const DataRef* const* records, uint32_t count, uint32_t offset,
                               void* out, uint32_t length, uint32_t stride,
                               int64_t* copied) = 0;

  // Opens a watch of keys[0, count) (at most LUMO_BASKET_MAX_KEYS, absent
  // ones and null ones included) in the caller's array `watch` of `words`
  // words; with a null `watch` answers the words it needs (4 + 2 * count).
  // The keys stay the caller's: they must stay as they are until CloseWatch.
  // A watch has seen nothing, so its first WaitWatch reports every present
  // key. It takes one of the table's LUMO_WAIT_PLACES places of waiters and
  // marks the keys' nodes: the feed then pays, on every other node, nothing
  // more than while no one waits, and on the watched nodes a look at a word
  // of the node's lock line and, for a bracket's close or an insert while the
  // watch sleeps, one signal per sleep. Answers 0; -1 for null `keys`, a
  // `count` of 0 or above the most, a `words` that is not the watch's size,
  // or a watch that is open already; LUMO_NO_WAIT_PLACE when all places are
  // taken. Opening makes every other running thread of the process pass a
  // memory barrier.
  virtual int64_t OpenWatch(const DataRef* keys, uint32_t count, uint64_t* watch,
                            uint32_t words) = 0;
  // Calls fn(context, i, record) for each key i of an open watch whose record
  // changed since the watch last reported it (an absent key changes when its
  // record is inserted), and answers how many; a record reported while its
  // bracket was open is reported again once it closes. When none has changed
  // it sleeps until a bracket of a watched node closes or a record is
  // inserted into one, and looks again, until a record of the watch changed
  // or `timeout_us` microseconds have passed since the call (it then answers
  // 0); it is woken within tens of microseconds of the bracket's close and
  // misses no change, and a change of another record of a watched node does
  // not make it answer. fn runs with no lock held. One thread waits on a
  // watch at a time. Answers -1 for a watch that is not open on this table.
  virtual int64_t WaitWatch(uint64_t* watch, uint32_t words, LumoReadFn fn, void* context,
                            uint32_t timeout_us) = 0;
  // Closes a watch that OpenWatch opened on this table: its nodes are no
  // longer watched and its place is free. Answers 0, or -1 when it is not
  // open here (closed already: a copy of an open watch's words shares its
  // place, and the first of them closed closes it). REQUIRES: no WaitWatch of
  // it runs.
  virtual int32_t CloseWatch(uint64_t* watch, uint32_t words) = 0;

 protected:
  ~ILUMOTableExt2() = default;
};

#endif  // LUMO_INCLUDE_ILUMO_TABLE_EXT_H_
