// A faulty plug-in: the real service, except that every update of a record
// leaves its last byte changed, as a write torn by a broken lock would. A host
// checking its records must notice. Built with LUMO_TEARING_COPIES, its
// tables offer the extension instead, whose updates are whole but whose
// CopyOut and CopyMany change the last byte of each copy, as a copy torn by an update
// would be.
#include <cstring>

#include "ilumo_table_ext.h"
#include "lumo_plugin.h"
#include "service/lumo_service.h"

namespace {

// The real table's extension, but for CopyOut and CopyMany.
class TearingExt final : public ILUMOTableExt {
 public:
  // The wrapper borrows both pointers and stores the owner without calling it, since the owner is
  // still being built. `out` starts null, so `real_` stays null if the real table does not write
  // an extension pointer.
  TearingExt(ILUMOTable* owner, ILUMOTable* real) : table_(owner) {
    void* out = nullptr;
    real->QueryInterface(LUMO_ID_TABLE_EXT, &out);
    real_ = static_cast<ILUMOTableExt*>(out);
  }
  // Asks the owning table, so an identifier gets the same answer from the extension as from the
  // table it belongs to.
  int32_t QueryInterface(const char* id, void** out) override {
    return table_->QueryInterface(id, out);
  }
  // Nothing is counted: this object is a member of its TearingTable and ends with it, so Release
  // has nothing to free.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  char KeyType() override { return real_->KeyType(); }
  uint32_t NodeOf(const DataRef* key) override { return real_->NodeOf(key); }
  const DataRef* AcquireRead(const DataRef* key) override { return real_->AcquireRead(key); }
  int32_t ReleaseRead(const DataRef* record) override { return real_->ReleaseRead(record); }
  DataRef* AcquireWrite(const DataRef* key) override { return real_->AcquireWrite(key); }
  int32_t ReleaseWrite(const DataRef* record) override { return real_->ReleaseWrite(record); }
  uint32_t FindMany(const DataRef* keys, uint32_t count, DataRef** records) override {
    return real_->FindMany(keys, count, records);
  }
  uint32_t ReadMany(const DataRef* keys, uint32_t count, LumoReadFn fn, void* context) override {
    return real_->ReadMany(keys, count, fn, context);
  }
  int64_t CopyOut(const DataRef* key, uint32_t offset, void* out, uint32_t length) override {
    const int64_t copied = real_->CopyOut(key, offset, out, length);
    // A positive count also places the last byte written: 48 bytes copied changes out[47]. Zero or
    // a negative answer leaves `out` alone. Flipping one bit makes the byte differ whatever it
    // held.
    if (copied > 0) static_cast<char*>(out)[copied - 1] ^= 0x01;
    return copied;
  }
  int64_t KeyOf(const DataRef* record, void* out, uint32_t capacity) override {
    return real_->KeyOf(record, out, capacity);
  }
  uint32_t CopyMany(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                    uint32_t length, uint32_t stride, int64_t* copied) override {
    const uint32_t answer = real_->CopyMany(keys, count, offset, out, length, stride, copied);
    for (uint32_t i = 0; i < count && answer != 0; ++i) {
      // Copy i starts at i * stride, so with stride 64 and 48 bytes copied, i = 2 changes byte
      // 175. size_t keeps the product from wrapping at 32 bits. An answer of 0 ends the loop
      // before `copied` is read.
      if (copied[i] > 0) static_cast<char*>(out)[size_t{i} * stride + copied[i] - 1] ^= 0x01;
    }
    return answer;
  }
  // Forwarded unchanged, so basket copies stay as the real table made them even when CopyOut and
  // CopyMany tear theirs.
  int32_t CopyBasket(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                     uint32_t length, uint32_t stride, int64_t* copied) override {
    return real_->CopyBasket(keys, count, offset, out, length, stride, copied);
  }
  int64_t ChangedSince(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                       void* context) override {
    return real_->ChangedSince(cursor, words, fn, context);
  }

 private:
  ILUMOTable* table_;
  ILUMOTableExt* real_;
};

// Wraps one real table and hands out that table's own records, so a byte changed here changes the
// stored record. It must be created with new, because Free deletes it.
class TearingTable final : public ILUMOTable {
 public:
  explicit TearingTable(ILUMOTable* real) : real_(real), ext_(this, real) {}

  // Offers no table extension, so that every update passes EndUpdate; or,
  // tearing copies, the extension.
  int32_t QueryInterface(const char* id, void** out) override {
#if defined(LUMO_TEARING_COPIES)
    // Identifiers are compared by content. For another one `*out` is left as it was while the
    // answer is still 1, so a caller has to start with a null pointer and test that.
    if (id != nullptr && out != nullptr && std::strcmp(id, LUMO_ID_TABLE_EXT) == 0) {
      *out = static_cast<ILUMOTableExt*>(&ext_);
    }
#else
    (void)id;
    (void)out;
#endif
    return 1;
  }
  int32_t AddRef() override { return 1; }
  // Ends the table at once, however often AddRef was called; neither Free nor a second Release may
  // follow.
  int32_t Release() override {
    Free();
    return 1;
  }
  void Free() override {
    real_->Free();
    // The extension is a member, so pointers to it die here too.
    delete this;
  }
  DataRef* Find(DataRef* key) override { return real_->Find(key); }
  int32_t Insert(DataRef* key, DataRef* value) override { return real_->Insert(key, value); }
  DataRef* FindForUpdate(DataRef* key) override { return real_->FindForUpdate(key); }
  int32_t EndUpdate(DataRef* key) override {
#if !defined(LUMO_TEARING_COPIES)
    // Runs before the real EndUpdate, while the update is still open. A last byte written as 0x07
    // is stored as 0x06; an absent key or an empty record is only forwarded. Insert does not tear,
    // so a record is whole until its first update.
    if (DataRef* record = real_->Find(key); record != nullptr && record->length > 0) {
      record->data[record->length - 1] ^= 0x01;
    }
#endif
    return real_->EndUpdate(key);
  }
  uint32_t GetCount() override { return real_->GetCount(); }
  DataRef* GetAt(uint32_t index) override { return real_->GetAt(index); }
  int32_t ReadLock(DataRef* key) override { return real_->ReadLock(key); }
  int32_t ReadUnlock(DataRef* key) override { return real_->ReadUnlock(key); }

 private:
  // Private, so that callers cannot delete the wrapper and leave the real table unfreed.
  ~TearingTable() = default;
  ILUMOTable* real_;
  TearingExt ext_;
};

// Answers its own tables and forwards the rest to the real service.
class TearingService final : public ILUMOService {
 public:
  int32_t QueryInterface(const char* id, void** out) override {
    const int32_t answer = Real()->QueryInterface(id, out);
    // When the real service answers with itself, this wrapper takes its place; otherwise the host
    // would call the real CreateTable and get tables that do not tear. Other answers pass through.
    if (answer == 1 && *out == Real()) *out = static_cast<ILUMOService*>(this);
    return answer;
  }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return Real()->Release(); }
  ILUMOTable* CreateTable(const char* name, int32_t nodes, char key_type, int32_t extra) override {
    // The caller owns the wrapper until Free or Release. Its constructor calls the real table
    // straight away, so there must be one.
    return new TearingTable(Real()->CreateTable(name, nodes, key_type, extra));
  }
  int32_t SetDependSvr(const char* id, IKnown* service) override {
    return Real()->SetDependSvr(id, service);
  }

 private:
  static CLUMOServiceImpl* Real() { return lumo::ServiceInstance(); }
};

}  // namespace

extern "C" {
LUMO_EXPORT int32_t lumoInit(void* context, HostCallback callback) {
  // Called only when a context came along with the callback; lumoInit answers 0 either way.
  if (context != nullptr && callback != nullptr) callback(5000);
  return 0;
}
LUMO_EXPORT const char* GetlumoDependSvr(void*) { return LUMO_ID_LOG; }
// Only flag 0 is answered with 1, even when `out` is null. The functions filled in are this
// library's own, so a host going through the struct also reaches TearingService.
LUMO_EXPORT int32_t GetlumoInfo(int32_t flag, PluginInfo* out) {
  if (flag != 0) return 0;
  if (out != nullptr) {
    *out = {LUMO_ID_SERVICE, LUMO_PLUGIN_VERSION, lumoInit, GetlumoInstance, GetlumoDependSvr, __DATE__};
  }
  return 1;
}
LUMO_EXPORT IKnown* GetlumoInstance() {
  // Built on the first call and shared by later ones; Release does not destroy it.
  static TearingService service;
  return &service;
}
}
