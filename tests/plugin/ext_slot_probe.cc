/*
 * Poses as a table's extension and writes down the calls it receives, so that a transcript shows
 * which slot a caller reached and with what arguments. The overrides hand their name and arguments
 * to Call, which appends them to a string owned by the caller and answers -2 in the slot's return
 * type. NewExtSlotProbe gives the probe out as an untyped pointer, and DeleteExtSlotProbe takes
 * the same pointer back. The string must outlive the last call on the probe.
 */
#include "plugin/ext_slot_probe.h"

#include <cstdint>
#include <string>
#include <type_traits>

#include "ilumo_table_ext.h"

namespace lumo_test {
namespace {

// Pointers, function pointers included, are written as decimal addresses and not followed, so a
// test may pass made-up ones; null gives "0".
template <class T>
std::string Arg(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return std::to_string(reinterpret_cast<uintptr_t>(value));
  } else {
    return std::to_string(value);
  }
}

// Turns -2 into whatever a slot returns: int32_t and int64_t keep -2, uint32_t becomes 4294967294,
// and a pointer gets an address that callers may compare but must not follow.
template <class R>
R MinusTwo() {
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(intptr_t{-2});
  } else {
    return static_cast<R>(-2);
  }
}

// The overrides take the slots that the interface fixes, whatever their order here. The one
// virtual function added after them catches a call that goes a slot too far and records it by
// name.
class ExtSlotProbe final : public ILUMOTableExt2 {
 public:
  explicit ExtSlotProbe(std::string* transcript) : transcript_(transcript) {}
  ~ExtSlotProbe() = default;
  ExtSlotProbe(const ExtSlotProbe&) = delete;
  ExtSlotProbe& operator=(const ExtSlotProbe&) = delete;

  // Like the other overrides, this leaves the memory behind its arguments alone: *out keeps its
  // old value.
  int32_t QueryInterface(const char* id, void** out) override {
    return Call<int32_t>("QueryInterface", id, out);
  }
  int32_t AddRef() override { return Call<int32_t>("AddRef"); }
  // No reference count is kept, so Release does not end the probe; DeleteExtSlotProbe does.
  int32_t Release() override { return Call<int32_t>("Release"); }
  char KeyType() override { return Call<char>("KeyType"); }
  uint32_t NodeOf(const DataRef* key) override { return Call<uint32_t>("NodeOf", key); }
  const DataRef* AcquireRead(const DataRef* key) override {
    return Call<const DataRef*>("AcquireRead", key);
  }
  int32_t ReleaseRead(const DataRef* record) override {
    return Call<int32_t>("ReleaseRead", record);
  }
  DataRef* AcquireWrite(const DataRef* key) override { return Call<DataRef*>("AcquireWrite", key); }
  int32_t ReleaseWrite(const DataRef* record) override {
    return Call<int32_t>("ReleaseWrite", record);
  }
  uint32_t FindMany(const DataRef* keys, uint32_t count, DataRef** records) override {
    return Call<uint32_t>("FindMany", keys, count, records);
  }
  uint32_t ReadMany(const DataRef* keys, uint32_t count, LumoReadFn fn, void* context) override {
    return Call<uint32_t>("ReadMany", keys, count, fn, context);
  }
  int64_t CopyOut(const DataRef* key, uint32_t offset, void* out, uint32_t length) override {
    return Call<int64_t>("CopyOut", key, offset, out, length);
  }
  int64_t KeyOf(const DataRef* record, void* out, uint32_t capacity) override {
    return Call<int64_t>("KeyOf", record, out, capacity);
  }
  uint32_t CopyMany(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                    uint32_t length, uint32_t stride, int64_t* copied) override {
    return Call<uint32_t>("CopyMany", keys, count, offset, out, length, stride, copied);
  }
  int32_t CopyBasket(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                     uint32_t length, uint32_t stride, int64_t* copied) override {
    return Call<int32_t>("CopyBasket", keys, count, offset, out, length, stride, copied);
  }
  int64_t ChangedSince(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                       void* context) override {
    return Call<int64_t>("ChangedSince", cursor, words, fn, context);
  }

  // Takes the same parameters as ChangedSince, so the recorded name is what tells the two slots
  // apart.
  int64_t ChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                         void* context) override {
    return Call<int64_t>("ChangedRecords", cursor, words, fn, context);
  }
  int32_t OpenChanges(uint64_t* cursor, uint32_t words) override {
    return Call<int32_t>("OpenChanges", cursor, words);
  }
  int32_t CloseChanges(uint64_t* cursor, uint32_t words) override {
    return Call<int32_t>("CloseChanges", cursor, words);
  }
  int64_t WaitChangedRecords(uint64_t* cursor, uint32_t words, LumoChangedFn fn, void* context,
                             uint32_t timeout_us) override {
    return Call<int64_t>("WaitChangedRecords", cursor, words, fn, context, timeout_us);
  }
  int64_t CopyRecord(const DataRef* record, uint32_t offset, void* out, uint32_t length) override {
    return Call<int64_t>("CopyRecord", record, offset, out, length);
  }
  uint32_t CopyRecords(const DataRef* const* records, uint32_t count, uint32_t offset, void* out,
                       uint32_t length, uint32_t stride, int64_t* copied) override {
    return Call<uint32_t>("CopyRecords", records, count, offset, out, length, stride, copied);
  }
  int64_t OpenWatch(const DataRef* keys, uint32_t count, uint64_t* watch, uint32_t words) override {
    return Call<int64_t>("OpenWatch", keys, count, watch, words);
  }
  int64_t WaitWatch(uint64_t* watch, uint32_t words, LumoReadFn fn, void* context,
                    uint32_t timeout_us) override {
    return Call<int64_t>("WaitWatch", watch, words, fn, context, timeout_us);
  }
  int32_t CloseWatch(uint64_t* watch, uint32_t words) override {
    return Call<int32_t>("CloseWatch", watch, words);
  }

  // Not of the interface: the slot after its last.
  virtual int32_t PastTheLastSlot() { return Call<int32_t>("PastTheLastSlot"); }

 private:
  // R is named by the override and Args are deduced. CopyOut(nullptr, 4, nullptr, 8) builds
  // ",0,4,0,8", drops the leading comma and appends "CopyOut(0,4,0,8)". With no arguments the list
  // stays empty, and substr(1) on it would throw, hence the check. Successive calls follow one
  // another with no separator.
  template <class R, class... Args>
  R Call(const char* name, Args... args) {
    std::string list;
    ((list += "," + Arg(args)), ...);
    *transcript_ += std::string(name) + "(" + (list.empty() ? list : list.substr(1)) + ")";
    return MinusTwo<R>();
  }

  std::string* const transcript_;
};

}  // namespace

// As a table hands out its extension: a pointer to the interface.
void* NewExtSlotProbe(std::string* transcript) {
  return static_cast<ILUMOTableExt2*>(new ExtSlotProbe(transcript));
}

void DeleteExtSlotProbe(void* probe) {
  // Undoes the casts of NewExtSlotProbe in reverse: the untyped pointer holds the interface's
  // address, so it must become the interface before it becomes the probe. Null is harmless here.
  delete static_cast<ExtSlotProbe*>(static_cast<ILUMOTableExt2*>(probe));
}

}  // namespace lumo_test
