// The plug-in's ABI as a foreign host declares it for itself, without the
// project's include/: the loader tests see the plug-in the way hosts built
// elsewhere do, so a slot or field moved in include/ shows up as a failure.
#ifndef LUMO_TESTS_HOST_DOUBLE_FOREIGN_ABI_H_
#define LUMO_TESTS_HOST_DOUBLE_FOREIGN_ABI_H_

#include <cstddef>
#include <cstdint>

// The ABI as a host declares it. Not in an anonymous namespace: with
// internal linkage the compiler knows no class implements these interfaces
// in this program and would turn every call into a trap.
namespace host_abi {

struct DataRef {
  char* data;
  uint32_t length;
};
static_assert(sizeof(DataRef) == 16 && offsetof(DataRef, length) == 8);

class IKnown;
using InitFn = int32_t (*)(void*, int32_t (*)(int32_t));
using GetInstanceFn = IKnown* (*)();
using GetDependSvrFn = const char* (*)(void*);
using GetInfoFn = int32_t (*)(int32_t, struct PluginInfo*);

struct PluginInfo {
  const char* id;
  int32_t version;
  InitFn init;
  GetInstanceFn getInstance;
  GetDependSvrFn getDependSvr;
  const char* buildDate;
};
static_assert(sizeof(PluginInfo) == 48 && offsetof(PluginInfo, buildDate) == 40);

// The vtables, slot by slot.
class IKnown {
 public:
  virtual int32_t QueryInterface(const char* id, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IKnown() = default;
};

class ITable : public IKnown {
 public:
  virtual void Free() = 0;
  virtual DataRef* Find(DataRef* key) = 0;
  virtual int32_t Insert(DataRef* key, DataRef* value) = 0;
  virtual DataRef* FindForUpdate(DataRef* key) = 0;
  virtual int32_t EndUpdate(DataRef* key) = 0;
  virtual uint32_t GetCount() = 0;
  virtual DataRef* GetAt(uint32_t index) = 0;
  virtual int32_t ReadLock(DataRef* key) = 0;
  virtual int32_t ReadUnlock(DataRef* key) = 0;

 protected:
  ~ITable() = default;
};

// The table extension, each set of its calls under its own identifier; a
// later set extends the one before (ilumo_table_ext.h, Versions) and comes
// below it here, so that every slot a host can call is declared once.
constexpr char kTableExtId[] = "com.kelpora.tavex.lumo.TableExt";

using ReadFn = void (*)(void* context, uint32_t index, const DataRef* record);
using ChangedFn = void (*)(void* context, const DataRef* record);

class ITableExt : public IKnown {
 public:
  virtual char KeyType() = 0;
  virtual uint32_t NodeOf(const DataRef* key) = 0;
  virtual const DataRef* AcquireRead(const DataRef* key) = 0;
  virtual int32_t ReleaseRead(const DataRef* record) = 0;
  virtual DataRef* AcquireWrite(const DataRef* key) = 0;
  virtual int32_t ReleaseWrite(const DataRef* record) = 0;
  virtual uint32_t FindMany(const DataRef* keys, uint32_t count, DataRef** records) = 0;
  virtual uint32_t ReadMany(const DataRef* keys, uint32_t count, ReadFn fn, void* context) = 0;
  virtual int64_t CopyOut(const DataRef* key, uint32_t offset, void* out, uint32_t length) = 0;
  virtual int64_t KeyOf(const DataRef* record, void* out, uint32_t capacity) = 0;
  virtual uint32_t CopyMany(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                            uint32_t length, uint32_t stride, int64_t* copied) = 0;
  virtual int32_t CopyBasket(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                             uint32_t length, uint32_t stride, int64_t* copied) = 0;
  virtual int64_t ChangedSince(uint64_t* cursor, uint32_t words, ChangedFn fn, void* context) = 0;

 protected:
  ~ITableExt() = default;
};

constexpr char kTableExt2Id[] = "com.kelpora.tavex.lumo.TableExt2";
constexpr int64_t kCursorShort = -2;
constexpr int64_t kNoWaitPlace = -3;

class ITableExt2 : public ITableExt {
 public:
  virtual int64_t ChangedRecords(uint64_t* cursor, uint32_t words, ChangedFn fn, void* context) = 0;
  virtual int32_t OpenChanges(uint64_t* cursor, uint32_t words) = 0;
  virtual int32_t CloseChanges(uint64_t* cursor, uint32_t words) = 0;
  virtual int64_t WaitChangedRecords(uint64_t* cursor, uint32_t words, ChangedFn fn, void* context,
                                     uint32_t timeout_us) = 0;
  virtual int64_t CopyRecord(const DataRef* record, uint32_t offset, void* out, uint32_t length) = 0;
  virtual uint32_t CopyRecords(const DataRef* const* records, uint32_t count, uint32_t offset,
                               void* out, uint32_t length, uint32_t stride, int64_t* copied) = 0;
  virtual int64_t OpenWatch(const DataRef* keys, uint32_t count, uint64_t* watch, uint32_t words) = 0;
  virtual int64_t WaitWatch(uint64_t* watch, uint32_t words, ReadFn fn, void* context,
                            uint32_t timeout_us) = 0;
  virtual int32_t CloseWatch(uint64_t* watch, uint32_t words) = 0;

 protected:
  ~ITableExt2() = default;
};

class IService : public IKnown {
 public:
  virtual ITable* CreateTable(const char* name, int32_t hashNodeCount, char keyType,
                              int32_t extra) = 0;
  virtual int32_t SetDependSvr(const char* id, IKnown* service) = 0;

 protected:
  ~IService() = default;
};

}  // namespace host_abi

#endif  // LUMO_TESTS_HOST_DOUBLE_FOREIGN_ABI_H_
