// The table extension's interface object (ilumo_table_ext.h): one inside
// every table, over the table's parts. Its calls live by concept: the
// brackets by record (ext_brackets.cc), the batched lookups (ext_batches.cc,
// over the window of batch_window.h), the copies (ext_copies.cc), a record's
// key (ext_keys.cc), what changed and the waits for it (ext_changes.cc),
// and the copies by record (ext_record_copies.cc).
#ifndef LUMO_TABLE_LUMO_TABLE_EXT_H_
#define LUMO_TABLE_LUMO_TABLE_EXT_H_

#include <cstdint>

#include "ilumo_table_ext.h"
#include "lumo_types.h"

class ILUMOTable;
class CLUMOTableTestPeer;

namespace lumo {
class ChangeWatch;
class KeyWatchWords;
class NodeBrackets;
class NodeSet;
class Publication;
class RecordList;
}  // namespace lumo

class CLUMOTableExtImpl final : public ILUMOTableExt2 {
 public:
  // `table` answers QueryInterface; the calls go to its nodes, their
  // brackets, what its inserts have shown, its records in insertion order
  // and its followers' watch.
  CLUMOTableExtImpl(ILUMOTable* table, lumo::NodeSet& nodes, lumo::NodeBrackets& brackets,
                    const lumo::Publication& published, const lumo::RecordList& records,
                    lumo::ChangeWatch& watch)
      : table_(table),
        nodes_(nodes),
        brackets_(brackets),
        published_(published),
        records_(records),
        watch_(watch) {}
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

  // CopyOut of the bytes of `record`, found in hash node `node`, for `call`.
  int64_t CopyAt(uint32_t node, const DataRef& record, uint32_t offset, void* out,
                 uint32_t length, const char* call);
  // CopyBasket under the involved nodes' read sides.
  int32_t CopyBasketLocked(const DataRef* keys, uint32_t count, uint32_t offset, uint32_t length,
                           char* out, uint32_t stride, int64_t* copied);
  // ChangedSince's report of node `at`, one that changed; answers the index
  // count to keep in the cursor.
  uint64_t ReportNode(uint32_t at, LumoChangedFn fn, void* context, int64_t& reported);

  // ChangedRecords on a cursor checked to hold `published` records.
  int64_t PollChanges(uint64_t* cursor, uint32_t published, LumoChangedFn fn, void* context);
  // Whether a watch's words are of a watch open on this table.
  bool OpenHere(const lumo::KeyWatchWords& watch) const;
  // WaitWatch's look at its keys: reports each changed one, answers how many.
  int64_t LookAtWatch(uint64_t* watch, uint32_t count, LumoReadFn fn, void* context);

  ILUMOTable* const table_;
  lumo::NodeSet& nodes_;
  lumo::NodeBrackets& brackets_;
  const lumo::Publication& published_;
  const lumo::RecordList& records_;
  lumo::ChangeWatch& watch_;
};

#endif  // LUMO_TABLE_LUMO_TABLE_EXT_H_
