// The table extension's interface object (ilumo_table_ext.h): one inside
// every table, reaching the table's internals as a friend.
#ifndef LUMO_TABLE_LUMO_TABLE_EXT_H_
#define LUMO_TABLE_LUMO_TABLE_EXT_H_

#include <cstdint>

#include "ilumo_table_ext.h"

class CLUMOTableImpl;
class CLUMOTableTestPeer;

class CLUMOTableExtImpl final : public ILUMOTableExt2 {
 public:
  explicit CLUMOTableExtImpl(CLUMOTableImpl* table) : table_(table) {}
  CLUMOTableExtImpl(const CLUMOTableExtImpl&) = delete;
  CLUMOTableExtImpl& operator=(const CLUMOTableExtImpl&) = delete;

  // IKnown: QueryInterface answers as the table's; AddRef and Release answer
  // 1 and do nothing (the extension goes with its table).
  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  char KeyType() override;
  uint32_t NodeOf(const DataRef* key) override;
  const DataRef* AcquireRead(const DataRef* key) override;
  int32_t ReleaseRead(const DataRef* record) override;
  DataRef* AcquireWrite(const DataRef* key) override;
  int32_t ReleaseWrite(const DataRef* record) override;
  uint32_t FindMany(const DataRef* keys, uint32_t count, DataRef** records) override;
  uint32_t ReadMany(const DataRef* keys, uint32_t count, LumoReadFn fn, void* context) override;
  int64_t CopyOut(const DataRef* key, uint32_t offset, void* out, uint32_t length) override;
  int64_t KeyOf(const DataRef* record, void* out, uint32_t capacity) override;
  uint32_t CopyMany(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                    uint32_t length, uint32_t stride, int64_t* copied) override;
  int32_t CopyBasket(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                     uint32_t length, uint32_t stride, int64_t* copied) override;
  int64_t ChangedSince(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                       void* context) override;

  // The second set (ext_changes.cc, ext_record_copies.cc).
  int64_t ChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                         void* context) override;
  int32_t OpenChanges(uint64_t* cursor, uint32_t words) override;
  int32_t CloseChanges(uint64_t* cursor, uint32_t words) override;
  int64_t WaitChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn, void* context,
                             uint32_t timeout_us) override;
  int64_t CopyRecord(const DataRef* record, uint32_t offset, void* out, uint32_t length) override;
  uint32_t CopyRecords(const DataRef* const* records, uint32_t count, uint32_t offset, void* out,
                       uint32_t length, uint32_t stride, int64_t* copied) override;
  int64_t OpenWatch(const DataRef* keys, uint32_t count, uint64_t* watch, uint32_t words) override;
  int64_t WaitWatch(uint64_t* watch, uint32_t words, LumoReadFn fn, void* context,
                    uint32_t timeout_us) override;
  int32_t CloseWatch(uint64_t* watch, uint32_t words) override;

 private:
  friend class CLUMOTableTestPeer;  // the tests' door to the internals

  // Searches keys[0, count) with their misses overlapped and calls
  // found(i, record or null, node) for each in order. kWritesNode: each
  // node's lock line is asked for too (a read side is taken there); else
  // that line is not touched, so that a writer of the node keeps it.
  template <bool kWritesNode, class Found>
  void Overlapped(const DataRef* keys, uint32_t count, Found&& found);
  // Overlapped, with each found record's first lines asked for and
  // deliver(i, record or null, node) called a few keys later, so that the
  // record's misses overlap too.
  template <bool kWritesNode, class Deliver>
  void RecordsAhead(const DataRef* keys, uint32_t count, Deliver&& deliver);

  // CopyOut of the bytes of `record`, found in hash node `node`, for `call`.
  int64_t CopyAt(uint32_t node, const DataRef& record, uint32_t offset, void* out,
                 uint32_t length, const char* call);

  // CopyBasket under the involved nodes' read sides.
  int32_t CopyBasketLocked(const DataRef* keys, uint32_t count, uint32_t offset, uint32_t length, char* out, uint32_t stride,
                           int64_t* copied);

  // ChangedSince's report of one changed node; answers the index count to
  // keep in the cursor.
  template <class Node>
  uint64_t ReportNode(Node& node, LumoChangedFn fn, void* context,
                      int64_t& reported);

  // ChangedRecords on a cursor checked to hold `published` records.
  int64_t PollChanges(uint64_t* cursor, uint32_t words, uint32_t published, LumoChangedFn fn,
                      void* context);
  // WaitWatch's look at its keys: reports each changed one, answers how many.
  int64_t LookAtWatch(uint64_t* watch, uint32_t count, LumoReadFn fn, void* context);

  CLUMOTableImpl* const table_;
};

#endif  // LUMO_TABLE_LUMO_TABLE_EXT_H_
