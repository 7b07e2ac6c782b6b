// A named store of records spread over a fixed number of hash nodes.
// Insert/Find/GetAt hold the table mutex; the record brackets hold a node lock
// and never take the mutex, so a node-lock holder may call the others.
//
// Lock order: node lock, then table mutex; a node's leaf lock is innermost
// and nothing is taken while it is held.
#ifndef LUMO_TABLE_LUMO_TABLE_H_
#define LUMO_TABLE_LUMO_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ilumo_table.h"
#include "t_os/t_os.h"
#include "table/key_hash.h"
#include "table/node_index.h"

namespace lumo {
struct TableDirEntry;
}  // namespace lumo

class CLUMOTableImpl final : public ILUMOTable {
 public:
  static constexpr uint32_t kRecordListStep = 100;  // record pointers per growth
  static constexpr int32_t kEntryStep = 50;         // index entries per growth
  static constexpr int32_t kNoKey = -1;  // ReadLock/ReadUnlock of a null key

  // Raises std::bad_alloc, having freed what it took, when there is no
  // memory. REQUIRES: hash_node_count >= 1. `name` and `extra` are not read.
  CLUMOTableImpl(const char* name, int32_t hash_node_count, char key_type, int32_t extra);
  CLUMOTableImpl(const CLUMOTableImpl&) = delete;
  CLUMOTableImpl& operator=(const CLUMOTableImpl&) = delete;

  // The table object itself comes from the heap seam too.
  static void* operator new(size_t size);
  static void operator delete(void* block);

  // IKnown: QueryInterface and AddRef answer 1; Release destroys the table.
  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  void Free() override;
  DataRef* Find(DataRef* key) override;
  int32_t Insert(DataRef* key, DataRef* value) override;
  DataRef* FindForUpdate(DataRef* key) override;
  int32_t EndUpdate(DataRef* key) override;
  uint32_t GetCount() override;
  DataRef* GetAt(uint32_t index) override;
  int32_t ReadLock(DataRef* key) override;
  int32_t ReadUnlock(DataRef* key) override;

  // Read without the table mutex by the table listing.
  uint32_t record_count() const { return record_count_.load(std::memory_order_acquire); }
  uint32_t record_capacity() const { return record_capacity_.load(std::memory_order_acquire); }

  // The table's entry in its service's directory; guarded by the directory lock.
  lumo::TableDirEntry* directory_entry = nullptr;

 private:
  // One hash node on a cache line of its own, so neighbouring node locks do
  // not share a line.
  struct alignas(64) HashNode {
    // Changed by Insert under the table mutex and the leaf lock; read under
    // either.
    lumo::IndexEntry* entries = nullptr;  // taken at the node's first insert
    int32_t count = 0;
    int32_t capacity = 0;
    TAVEX2::CReadWriteLock lock;  // the node lock, over the records' bytes
    // Keeps the searches of FindForUpdate/EndUpdate, which do not hold the
    // table mutex, off the entry array while Insert changes it.
    TAVEX2::CWordMutex leaf;
    // A key that FindForUpdate last found here (see PresentMark), 0 before
    // the first. Records are never removed, so a key equal to it is present
    // and EndUpdate needs no search under the leaf lock.
    std::atomic<uint64_t> updated{0};
  };
  static_assert(sizeof(HashNode) == 64, "one hash node per cache line");

  ~CLUMOTableImpl();

  bool int_keys() const { return key_type_ == 'I'; }  // any other type is text
  uint32_t NodeOf(const DataRef& key) const;
  uintptr_t KeyWord(const DataRef& key) const;
  int32_t Search(const HashNode& node, uintptr_t key) const;
  // The stored record of `key` in `node`, searched under the leaf lock;
  // `stored_key` receives the index entry's key word when found.
  DataRef* SearchUnderLeaf(HashNode& node, uintptr_t key, uintptr_t* stored_key = nullptr);
  // The nonzero mark that HashNode::updated keeps for an entry's key word.
  uint64_t PresentMark(uintptr_t stored_key) const;
  // Whether `key` equals the key that FindForUpdate last found in `node`.
  bool KnownPresent(const HashNode& node, uintptr_t key) const;
  template <class Order>
  int32_t InsertLocked(HashNode& node, DataRef* key, const DataRef& value);
  bool GrowEntries(HashNode& node);
  bool GrowRecordList();

  // Set at construction.
  HashNode* nodes_ = nullptr;
  void* nodes_block_ = nullptr;  // the heap block that nodes_ is aligned within
  uint32_t node_count_;
  lumo::NodeModulo node_modulo_;  // x % node_count_ without a division
  char key_type_;
  TAVEX2::CReadWriteLock table_lock_;  // kept with the table; no operation takes it
  [[maybe_unused]] char pad0_[64];

  TAVEX2::CThreadMutex mutex_;  // the table mutex, re-entrant
  DataRef** records_ = nullptr;  // Guarded by mutex_: records in insertion order.
  [[maybe_unused]] char pad1_[64];

  // Written under mutex_; read without it by GetCount and the listing.
  std::atomic<uint32_t> record_count_{0};
  std::atomic<uint32_t> record_capacity_{0};
};

#endif  // LUMO_TABLE_LUMO_TABLE_H_
