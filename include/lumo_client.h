// C++17 helpers over the table and plug-in interfaces, for components and
// hosts: keys, a table owner, scoped record access (through the table
// extension where the table offers it), typed views and copies of records,
// inserts and insert-or-update, batched lookups, iteration in insertion
// order, management listings and a plug-in loader. Header-only; it adds no
// export and changes nothing in the interfaces or the plug-in.
//
// Who owns what:
// - The service is one per process: every GetlumoInstance, every component
//   and every Plugin of the same library reach the same object, and its
//   Release destroys it for all of them (the next GetlumoInstance makes a
//   new, empty one). Only the host ends it, once, when every component is
//   done with it; a component never calls Release on it.
// - A table belongs to whoever created it and outlives the service: Release
//   of the service frees no table. Free each table once, when no thread uses
//   it any more (Table below does), and before the library is closed. A
//   table's Release destroys it as Free does.
// - What a Plugin answers (the exports, the service and its companions, the
//   strings of PluginInfo) and every table and record of the library lie in
//   the loaded library: they stay valid while the Plugin lives and no longer
//   (the service also only until its Release).
//
// Hash nodes: keys that hash to one node share its reader/writer lock. Two
// scoped accesses held at once by one thread whose keys share a hash node
// wait for themselves when either is a WriteAccess (NodeOf tells which node
// a key is in); release one before taking the other.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_H_
#define LUMO_INCLUDE_LUMO_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "host_contract.h"
#include "iioc.h"
#include "iknown.h"
#include "ilumo_service.h"
#include "ilumo_table.h"
#include "ilumo_table_ext.h"
#include "imanager.h"
#include "lumo_types.h"

#if defined(_WIN32)
#include <cstdarg>
// The few Win32 functions the loader calls, declared exactly as <windows.h>
// declares them, so that a file may include both in either order.
struct HINSTANCE__;
extern "C" {
__declspec(dllimport) HINSTANCE__* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(HINSTANCE__* module);
#if defined(_WIN64)
__declspec(dllimport) long long(__stdcall* __stdcall GetProcAddress(HINSTANCE__* module,
                                                                    const char* name))();
#else
__declspec(dllimport) int(__stdcall* __stdcall GetProcAddress(HINSTANCE__* module,
                                                              const char* name))();
#endif
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) unsigned int __stdcall SetErrorMode(unsigned int mode);
__declspec(dllimport) unsigned long __stdcall FormatMessageA(
    unsigned long flags, const void* source, unsigned long message, unsigned long language,
    char* buffer, unsigned long size, va_list* arguments);
}
#else
#include <dlfcn.h>
#endif

namespace lumo::client {

// Keys. Each key class hands the table its DataRef with ref() (valid while
// the key lives and is not moved) and says with kInteger which tables it is
// for, so that the helpers refuse it on a table of the other kind.
//
// A raw text key (a DataRef built by hand) reaches its record through these
// helpers only when its `length` is the length of its text up to the NUL, as
// TextKey, TextView and InsertText give it: the table hashes `length` bytes
// but compares the text up to the NUL, so a record inserted under another
// length lies where no helper's key finds it.

// An unsigned 32-bit key, for tables of key type 'I'.
class IntKey {
 public:
  static constexpr bool kInteger = true;

  explicit IntKey(uint32_t value) noexcept : value_(value) {}

  uint32_t value() const noexcept { return value_; }
  DataRef* ref() noexcept {
    ref_ = DataRef{reinterpret_cast<char*>(&value_), sizeof value_};
    return &ref_;
  }

 private:
  uint32_t value_;
  DataRef ref_{};
};

// A text key, for tables of any other key type: a NUL-terminated copy of the
// text whose `length` is the text's size. Texts of up to kInline bytes are
// kept inside the key, longer ones on the heap. The text should hold no NUL.
// TextView reads the caller's text instead of copying it.
class TextKey {
 public:
  static constexpr bool kInteger = false;
  static constexpr std::size_t kInline = 39;

  // Raises std::length_error for a text of 2^31 bytes or more, and
  // std::bad_alloc when a long text finds no memory.
  explicit TextKey(std::string_view text) : size_(Checked(text.size())) {
    char* bytes = Allocate();
    if (size_ != 0) std::memcpy(bytes, text.data(), size_);  // an empty view may hold null
    bytes[size_] = '\0';
  }
  TextKey(const TextKey& other) : size_(other.size_) {
    std::memcpy(Allocate(), other.Bytes(), size_ + 1);
  }
  TextKey& operator=(const TextKey& other) {
    if (this != &other) *this = TextKey(other);
    return *this;
  }
  // A moved-from key holds the empty text.
  TextKey(TextKey&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
    if (!heap_) std::memcpy(inline_, other.inline_, size_ + 1);
    other.Clear();
  }
  TextKey& operator=(TextKey&& other) noexcept {
    if (this != &other) {
      size_ = other.size_;
      heap_ = std::move(other.heap_);
      if (!heap_) std::memcpy(inline_, other.inline_, size_ + 1);
      other.Clear();
    }
    return *this;
  }
  ~TextKey() = default;

  std::string_view text() const noexcept { return std::string_view(Bytes(), size_); }
  // Whether the text lies on the heap (longer than kInline bytes).
  bool on_heap() const noexcept { return heap_ != nullptr; }
  DataRef* ref() noexcept {
    ref_ = DataRef{Bytes(), size_};
    return &ref_;
  }

 private:
  static uint32_t Checked(std::size_t size) {
    if (size >= (std::size_t{1} << 31))
      throw std::length_error("lumo::client::TextKey: text too long");
    return static_cast<uint32_t>(size);
  }
  void Clear() noexcept {
    size_ = 0;
    inline_[0] = '\0';
  }
  char* Allocate() {
    if (size_ > kInline) heap_.reset(new char[size_ + 1]);
    return Bytes();
  }
  char* Bytes() noexcept { return heap_ ? heap_.get() : inline_; }
  const char* Bytes() const noexcept { return heap_ ? heap_.get() : inline_; }

  uint32_t size_;
  std::unique_ptr<char[]> heap_;
  char inline_[kInline + 1];
  DataRef ref_{};
};

// A text key over NUL-terminated text the caller holds, for tables of any
// key type but 'I': no copy, so the text must outlive the key and every
// access made with it. Its `length` is the text's length up to the NUL; a
// null text is a key that is never present.
class TextView {
 public:
  static constexpr bool kInteger = false;

  explicit TextView(const char* text) noexcept
      : text_(text), size_(text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0) {}
  explicit TextView(const std::string& text) noexcept
      : text_(text.c_str()), size_(static_cast<uint32_t>(text.size())) {}
  explicit TextView(std::string&&) = delete;  // the key would outlive its text

  std::string_view text() const noexcept {
    return text_ != nullptr ? std::string_view(text_, size_) : std::string_view();
  }
  DataRef* ref() noexcept {
    // The table reads a key's bytes and never writes them.
    ref_ = DataRef{const_cast<char*>(text_), size_};
    return &ref_;
  }

 private:
  const char* text_;
  uint32_t size_;
  DataRef ref_{};
};

// The DataRef of a key the caller holds, for the batched calls: an integer
// key, or NUL-terminated text as TextView takes it.
inline DataRef KeyRefOf(const uint32_t& key) noexcept {
  return DataRef{const_cast<char*>(reinterpret_cast<const char*>(&key)), sizeof key};
}
inline DataRef KeyRefOf(const char* text) noexcept { return *TextView(text).ref(); }
inline DataRef KeyRefOf(const std::string& text) noexcept { return *TextView(text).ref(); }
DataRef KeyRefOf(std::string&& text) = delete;  // the key would outlive its text
DataRef KeyRefOf(uint32_t&& key) = delete;

// A table as the helpers call it: the table, its extension when it offers
// one (found once here, through the table's QueryInterface) and its key type
// when the extension tells it. Does not own the table; cheap to copy. Keep
// one per table on a hot path: making one from an ILUMOTable* asks the
// table for its extension each time.
class TableRef {
 public:
  // Which calls the scoped accesses and batched helpers make: the
  // extension's where the table offers it, or always the table's twelve.
  enum Calls { kExtensionWhereOffered, kTableCallsOnly };

  TableRef() = default;
  TableRef(ILUMOTable* table, Calls calls = kExtensionWhereOffered) noexcept  // NOLINT: converts
      : table_(table), table_calls_only_(calls == kTableCallsOnly) {
    if (table == nullptr) return;
    void* out = nullptr;
    table->QueryInterface(LUMO_ID_TABLE_EXT, &out);
    ext_ = static_cast<ILUMOTableExt*>(out);
    if (ext_ != nullptr) key_type_ = ext_->KeyType();
  }

  explicit operator bool() const noexcept { return table_ != nullptr; }
  ILUMOTable* get() const noexcept { return table_; }
  ILUMOTable* operator->() const noexcept { return table_; }
  // The extension the helpers call, or null: they then take the table's calls.
  ILUMOTableExt* extension() const noexcept { return table_calls_only_ ? nullptr : ext_; }
  // The extension the table offers, whichever calls the helpers make.
  ILUMOTableExt* offered_extension() const noexcept { return ext_; }
  // The table's key type, or 0 when the table offers no extension to tell it
  // (the helpers then cannot check a key's kind).
  char key_type() const noexcept { return key_type_; }
  // Whether a key of this kind fits the table, as far as the table tells.
  bool Takes(bool integer_key) const noexcept {
    return key_type_ == 0 || (key_type_ == 'I') == integer_key;
  }

 private:
  ILUMOTable* table_ = nullptr;
  ILUMOTableExt* ext_ = nullptr;
  char key_type_ = 0;
  bool table_calls_only_ = false;
};

// Owns one table and frees it when it goes. Tables outlive the service, so
// every table must be freed; let a Table do it, and let it go before the
// Plugin that loaded the library (declare the Plugin first). Move-only.
class Table {
 public:
  Table() = default;
  // Takes over `table` (which may be null).
  explicit Table(ILUMOTable* table) noexcept : ref_(table) {}

  // CreateTable(name, hash_nodes, key_type): key type 'I' for unsigned
  // 32-bit keys, any other for text keys. Empty when CreateTable answers
  // null (fewer than one hash node, a null name or service); std::bad_alloc
  // passes through. The node count is fixed for the table's life.
  static Table Create(ILUMOService* service, const char* name, int32_t hash_nodes, char key_type) {
    if (service == nullptr) return Table();
    return Table(service->CreateTable(name, hash_nodes, key_type, 0));
  }

  ~Table() { reset(); }
  Table(Table&& other) noexcept : ref_(std::exchange(other.ref_, TableRef())) {}
  Table& operator=(Table&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, TableRef());
    }
    return *this;
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  explicit operator bool() const noexcept { return static_cast<bool>(ref_); }
  ILUMOTable* get() const noexcept { return ref_.get(); }
  ILUMOTable* operator->() const noexcept { return ref_.get(); }
  // The table for the helpers, extension found once.
  const TableRef& ref() const noexcept { return ref_; }
  operator const TableRef&() const noexcept { return ref_; }  // NOLINT: converts

  // Frees the table now (nothing when empty); the Table is empty afterwards.
  void reset() noexcept {
    if (ILUMOTable* table = std::exchange(ref_, TableRef()).get()) table->Free();
  }
  // Gives the table up without freeing it; the caller frees it.
  ILUMOTable* release() noexcept { return std::exchange(ref_, TableRef()).get(); }

 private:
  TableRef ref_;
};

// The hash node `key` is in, or kNoNode when the table offers no extension
// (or for a key with null data). Keys of one node share its lock.
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;
template <class Key>
uint32_t NodeOf(const TableRef& table, Key key) noexcept {
  ILUMOTableExt* ext = table.offered_extension();
  return ext != nullptr ? ext->NodeOf(key.ref()) : kNoNode;
}

// What a scoped access got.
enum class AccessStatus {
  kHeld,               // the key's record, its node lock held
  kAbsent,             // no record under the key (or a key with null data)
  kIntKeyOnTextTable,  // refused, nothing taken: the table says it is text-keyed
  kTextKeyOnIntTable,  // refused, nothing taken: the table says its key type is 'I'
  kNoTable,            // a null table
  kReleased,           // released, or moved from
};

inline const char* Describe(AccessStatus status) noexcept {
  switch (status) {
    case AccessStatus::kHeld:
      return "held";
    case AccessStatus::kAbsent:
      return "no record under the key";
    case AccessStatus::kIntKeyOnTextTable:
      return "an integer key on a text-keyed table";
    case AccessStatus::kTextKeyOnIntTable:
      return "a text key on a table of key type 'I'";
    case AccessStatus::kNoTable:
      return "no table";
    case AccessStatus::kReleased:
      return "released";
  }
  return "unknown";
}

// A typed view of a record's first sizeof(T) bytes: null when there is no
// record, when it is shorter than T or when its bytes are not aligned for T.
// T must be trivially copyable (so the bytes the table copied in form a T).
template <class T>
const T* RecordAs(const DataRef* record) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "a record is viewed only as trivially copyable");
  if (record == nullptr || record->data == nullptr || record->length < sizeof(T) ||
      reinterpret_cast<std::uintptr_t>(record->data) % alignof(T) != 0) {
    return nullptr;
  }
  return std::launder(reinterpret_cast<const T*>(record->data));
}

namespace detail {

template <class Key>
AccessStatus Refusal(const TableRef& table) noexcept {
  if (!table) return AccessStatus::kNoTable;
  if (table.Takes(Key::kInteger)) return AccessStatus::kHeld;
  return Key::kInteger ? AccessStatus::kIntKeyOnTextTable : AccessStatus::kTextKeyOnIntTable;
}

// What the two scoped accesses share: their own copy of the key, the table
// (and the extension it was taken through) while a node lock is held, and
// the record. kWrite picks the write side.
template <class Key, bool kWrite>
class Scoped {
 public:
  using Record = std::conditional_t<kWrite, DataRef, const DataRef>;

  ~Scoped() { release(); }
  Scoped(Scoped&& other) noexcept
      : key_(std::move(other.key_)),
        table_(std::exchange(other.table_, nullptr)),
        ext_(std::exchange(other.ext_, nullptr)),
        record_(std::exchange(other.record_, nullptr)),
        status_(std::exchange(other.status_, AccessStatus::kReleased)) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) {
      release();
      key_ = std::move(other.key_);
      table_ = std::exchange(other.table_, nullptr);
      ext_ = std::exchange(other.ext_, nullptr);
      record_ = std::exchange(other.record_, nullptr);
      status_ = std::exchange(other.status_, AccessStatus::kReleased);
    }
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  // Whether the key's record is held.
  explicit operator bool() const noexcept { return record_ != nullptr; }
  AccessStatus status() const noexcept { return status_; }
  uint32_t length() const noexcept { return record_ != nullptr ? record_->length : 0; }
  Record* record() const noexcept { return record_; }
  const Key& key() const noexcept { return key_; }
  // Whether a node lock is held (for ReadAccess through the table's calls
  // also for an absent key).
  bool locked() const noexcept { return table_ != nullptr; }
  // A copy of the record's first sizeof(T) bytes, or nothing when no record
  // is held or it is shorter than T.
  template <class T>
  std::optional<T> Copy() const noexcept {
    static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                  "a record is copied only into a trivially copyable, default-constructible T");
    if (record_ == nullptr || record_->length < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, record_->data, sizeof(T));
    return value;
  }

  // Releases the lock now; later calls and the destructor do nothing.
  void release() noexcept {
    ILUMOTable* table = std::exchange(table_, nullptr);
    if (table == nullptr) return;
    if (ILUMOTableExt* ext = std::exchange(ext_, nullptr)) {
      if constexpr (kWrite) {
        ext->ReleaseWrite(record_);
      } else {
        ext->ReleaseRead(record_);
      }
    } else if constexpr (kWrite) {
      table->EndUpdate(key_.ref());
    } else {
      table->ReadUnlock(key_.ref());
    }
    record_ = nullptr;
    status_ = AccessStatus::kReleased;
  }

 protected:
  Scoped(const TableRef& table, Key key) : key_(std::move(key)) {
    status_ = Refusal<Key>(table);
    if (status_ != AccessStatus::kHeld) return;
    ILUMOTable* raw = table.get();
    if (ILUMOTableExt* ext = table.extension()) {
      if constexpr (kWrite) {
        record_ = ext->AcquireWrite(key_.ref());
      } else {
        record_ = ext->AcquireRead(key_.ref());
      }
      if (record_ != nullptr) {
        table_ = raw;
        ext_ = ext;
      }
    } else if constexpr (kWrite) {
      record_ = raw->FindForUpdate(key_.ref());
      if (record_ != nullptr) table_ = raw;
    } else {
      if (raw->ReadLock(key_.ref()) == 0) {  // refused only for a key with null data
        table_ = raw;
        record_ = raw->Find(key_.ref());
      }
    }
    status_ = record_ != nullptr ? AccessStatus::kHeld : AccessStatus::kAbsent;
  }

  Key key_;
  ILUMOTable* table_ = nullptr;   // set while a node lock is held
  ILUMOTableExt* ext_ = nullptr;  // set while it is held through the extension
  Record* record_ = nullptr;
  AccessStatus status_ = AccessStatus::kReleased;
};

}  // namespace detail

// A record held for writing, its node's write side held from construction
// to the end of the scope or release(), exactly once: AcquireWrite and
// ReleaseWrite where the table offers the extension, FindForUpdate and
// EndUpdate with the same key otherwise. Empty (false, nothing held) when the
// key is absent or of the wrong kind (status() says which). Other threads'
// accesses of the key's hash node wait meanwhile, and so would another
// access by this thread to a key of the same node (see NodeOf). Move-only.
template <class Key>
class WriteAccess : public detail::Scoped<Key, true> {
 public:
  WriteAccess(const TableRef& table, Key key) : detail::Scoped<Key, true>(table, std::move(key)) {}

  // The record's bytes, to change in place; null when empty.
  char* data() const noexcept { return this->record_ != nullptr ? this->record_->data : nullptr; }
  // The record's first sizeof(T) bytes as a T to change in place, or null
  // (see RecordAs).
  template <class T>
  T* As() const noexcept {
    return const_cast<T*>(RecordAs<T>(this->record_));  // the write side is held
  }
};

// A record held for reading, its node's read side held to the end of the
// scope or release(), exactly once: AcquireRead and ReleaseRead where the
// table offers the extension, ReadLock, Find and ReadUnlock with the same key
// otherwise. The answers are the same either way but for one: for an absent
// key the table's calls hold the read side to the end of the scope (locked()
// true), the extension holds nothing. Readers of one node proceed together;
// a writer of the node waits for them, and a WriteAccess by this thread to a
// key of the same node would wait for itself. Move-only.
template <class Key>
class ReadAccess : public detail::Scoped<Key, false> {
 public:
  ReadAccess(const TableRef& table, Key key) : detail::Scoped<Key, false>(table, std::move(key)) {}

  const char* data() const noexcept {
    return this->record_ != nullptr ? this->record_->data : nullptr;
  }
  // The record's first sizeof(T) bytes as a T, or null (see RecordAs).
  template <class T>
  const T* As() const noexcept {
    return RecordAs<T>(this->record_);
  }
};

// Copies bytes [offset, offset + length) of the key's record into `out`, or
// as many of them as the record holds, and answers how many it copied (0
// when `offset` is at or past the record's end); -1 when the key is absent,
// `out` is null, the table is null or the key is of the wrong kind (refused,
// nothing called). The bytes are those of one moment when no writer held the
// record's node: no update is seen half done. Where the table offers the
// extension this is its CopyOut, which takes no lock and writes no shared
// memory while no writer holds the node, so readers of one node do not slow
// each other; otherwise ReadLock, Find, the copy and ReadUnlock. Either way
// it waits beside a writer of the node, so this thread must not hold the
// key's node for writing; holding it for reading is fine.
template <class Key>
int64_t CopyOut(const TableRef& table, Key key, uint32_t offset, void* out,
                uint32_t length) noexcept {
  if (out == nullptr || detail::Refusal<Key>(table) != AccessStatus::kHeld) return -1;
  if (ILUMOTableExt* ext = table.extension()) return ext->CopyOut(key.ref(), offset, out, length);
  DataRef* ref = key.ref();
  if (table->ReadLock(ref) != 0) return -1;  // refused only for a key with null data
  int64_t copied = -1;
  if (const DataRef* record = table->Find(ref)) {
    const uint32_t size = record->length;
    const uint32_t n = offset >= size ? 0 : (length < size - offset ? length : size - offset);
    if (n != 0) std::memcpy(out, record->data + offset, n);
    copied = n;
  }
  table->ReadUnlock(ref);
  return copied;
}

// A copy of the record's first sizeof(T) bytes, as CopyOut takes them (one
// moment when no writer held the node; through the extension without a
// lock); nothing when the key is absent, of the wrong kind or the record
// shorter than T.
template <class T, class Key>
std::optional<T> ReadCopy(const TableRef& table, Key key) noexcept {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                "a record is copied only into a trivially copyable, default-constructible T");
  T value;
  if (CopyOut(table, std::move(key), 0, &value, sizeof(T)) != int64_t{sizeof(T)})
    return std::nullopt;
  return value;
}

// Inserts a copy of `size` bytes at `bytes` under the integer `key` of an
// 'I' table. Answers Insert's position or code; -4 for more than 2^32 - 1
// bytes or a table that says it is text-keyed.
inline int32_t Insert(const TableRef& table, uint32_t key, const void* bytes,
                      std::size_t size) noexcept {
  if (!table || size > UINT32_MAX || !table.Takes(true)) return LUMO_INSERT_BAD_KEY;
  DataRef key_ref{reinterpret_cast<char*>(&key), sizeof key};
  DataRef value{static_cast<char*>(const_cast<void*>(bytes)), static_cast<uint32_t>(size)};
  return table->Insert(&key_ref, &value);
}

namespace detail {
// The length of the NUL-terminated text at `key_offset` of the record, or
// nothing when the text and its NUL do not lie inside the record.
inline std::optional<uint32_t> KeyTextLength(const void* record, std::size_t size,
                                             std::size_t key_offset) noexcept {
  if (record == nullptr || size > UINT32_MAX || key_offset >= size) return std::nullopt;
  const char* text = static_cast<const char*>(record) + key_offset;
  const void* nul = std::memchr(text, '\0', size - key_offset);
  if (nul == nullptr) return std::nullopt;
  return static_cast<uint32_t>(static_cast<const char*>(nul) - text);
}
}  // namespace detail

// Inserts a copy of the record of `size` bytes at `record` into a text-keyed
// table, its key the NUL-terminated text at `key_offset` inside it (the
// key's length is that text's size, as TextKey gives it). Answers Insert's
// position or code; -4 when the text and its NUL do not lie inside the
// record, for more than 2^32 - 1 bytes, or for a table of key type 'I'.
inline int32_t InsertText(const TableRef& table, const void* record, std::size_t size,
                          std::size_t key_offset) noexcept {
  const std::optional<uint32_t> length = detail::KeyTextLength(record, size, key_offset);
  if (!table || !length || !table.Takes(false)) return LUMO_INSERT_BAD_KEY;
  char* bytes = static_cast<char*>(const_cast<void*>(record));
  DataRef key{bytes + key_offset, *length};
  DataRef value{bytes, static_cast<uint32_t>(size)};
  return table->Insert(&key, &value);
}

// What InsertOrUpdate did.
enum class Upsert : int32_t {
  kInserted = 0,      // a new record
  kUpdated = 1,       // the present record's bytes replaced in place under its write side
  kShapeDiffers = 2,  // present with another length (a record's length is fixed), or for
                      // InsertOrUpdateText without its key text at key_offset; unchanged
  kWrongKeyKind = 3,  // the table's key type is not the key's; unchanged
  kNoTable = 4,
  kNoMemory = LUMO_INSERT_NO_MEMORY,
  kBadKey = LUMO_INSERT_BAD_KEY,  // as Insert answers -4
};

namespace detail {
// Updates the key's record in place when present, else inserts it; an Insert
// that finds the key present (another thread inserted it meanwhile) is
// retried as an update, which then finds it, as records are never removed.
template <class Key, class InsertFn, class CopyFn>
Upsert InsertOrUpdate(const TableRef& table, const Key& key, std::size_t size, InsertFn insert,
                      CopyFn copy) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      WriteAccess<Key> access(table, key);
      if (access) {
        if (access.length() != size || !copy(access.data())) return Upsert::kShapeDiffers;
        return Upsert::kUpdated;
      }
      if (access.status() == AccessStatus::kNoTable) return Upsert::kNoTable;
      if (access.status() != AccessStatus::kAbsent) return Upsert::kWrongKeyKind;
    }
    const int32_t answer = insert();
    if (answer >= 0) return Upsert::kInserted;
    if (answer == LUMO_INSERT_NO_MEMORY || answer == LUMO_INSERT_NO_MEMORY_DATA)
      return Upsert::kNoMemory;
    if (answer != LUMO_INSERT_DUPLICATE) return Upsert::kBadKey;
  }
  return Upsert::kBadKey;  // present to Insert, absent to the update: a broken table
}
}  // namespace detail

// Replaces the bytes of the record under the integer `key` of an 'I' table
// with `size` bytes at `bytes`, or inserts a copy when there is none.
inline Upsert InsertOrUpdate(const TableRef& table, uint32_t key, const void* bytes,
                             std::size_t size) {
  if (size > UINT32_MAX) return Upsert::kBadKey;
  return detail::InsertOrUpdate(
      table, IntKey(key), size, [&] { return Insert(table, key, bytes, size); },
      [&](char* stored) {
        if (size != 0) std::memcpy(stored, bytes, size);
        return true;
      });
}

// The same for a text-keyed table, the key being the NUL-terminated text at
// `key_offset` of the record (as InsertText takes it). The stored record
// must hold its key text at the same offset (kShapeDiffers otherwise). An
// update copies every byte but the key text and its NUL, which are equal and
// which the index reads meanwhile.
inline Upsert InsertOrUpdateText(const TableRef& table, const void* record, std::size_t size,
                                 std::size_t key_offset) {
  const std::optional<uint32_t> length = detail::KeyTextLength(record, size, key_offset);
  if (!length) return Upsert::kBadKey;
  const char* bytes = static_cast<const char*>(record);
  const std::size_t key_end = key_offset + *length + 1;
  return detail::InsertOrUpdate(
      table, TextView(bytes + key_offset), size,
      [&] { return InsertText(table, record, size, key_offset); },
      [&](char* stored) {
        if (std::memcmp(stored + key_offset, bytes + key_offset, key_end - key_offset) != 0)
          return false;
        std::memcpy(stored, bytes, key_offset);
        std::memcpy(stored + key_end, bytes + key_end, size - key_end);
        return true;
      });
}

// Batched lookups. FindMany writes Find's answer for each of keys[0, count)
// into records[i] and answers how many were found; ReadMany calls
// fn(index, record) for each key in order, a present record under its
// node's read side (held only for that call), an absent one as null with
// nothing held, and answers how many were found. Both take the extension's
// FindMany/ReadMany, which overlap the keys' memory misses, where the table
// offers it, and one call per key otherwise, with the same answers. fn may
// call Find, GetAt, GetCount, Insert and take read sides, but must not ask
// for the write side of a node it reads. An exception from fn skips the
// remaining calls and passes out once the batch has let its locks go.
inline uint32_t FindMany(const TableRef& table, const DataRef* keys, uint32_t count,
                         DataRef** records) {
  if (!table || keys == nullptr || records == nullptr) return 0;
  if (ILUMOTableExt* ext = table.extension()) return ext->FindMany(keys, count, records);
  uint32_t found = 0;
  for (uint32_t i = 0; i < count; ++i) {
    records[i] = table->Find(const_cast<DataRef*>(&keys[i]));  // Find does not write the key
    found += records[i] != nullptr ? 1 : 0;
  }
  return found;
}

namespace detail {
template <class Fn>
struct ReadManyCall {
  Fn* fn;
  std::exception_ptr error;

  static void Call(void* context, uint32_t index, const DataRef* record) {
    auto* call = static_cast<ReadManyCall*>(context);
    if (call->error) return;
    try {
      (*call->fn)(index, record);
    } catch (...) {
      call->error = std::current_exception();
    }
  }
};
}  // namespace detail

template <class Fn>
uint32_t ReadMany(const TableRef& table, const DataRef* keys, uint32_t count, Fn&& fn) {
  if (!table || keys == nullptr) return 0;
  detail::ReadManyCall<std::remove_reference_t<Fn>> call{&fn, nullptr};
  uint32_t found = 0;
  if (ILUMOTableExt* ext = table.extension()) {
    found = ext->ReadMany(keys, count, &decltype(call)::Call, &call);
  } else {
    for (uint32_t i = 0; i < count && !call.error; ++i) {
      DataRef* key = const_cast<DataRef*>(&keys[i]);  // the table does not write the key
      const DataRef* record = nullptr;
      if (table->ReadLock(key) == 0) {
        record = table->Find(key);
        if (record == nullptr) table->ReadUnlock(key);
      }
      decltype(call)::Call(&call, i, record);
      if (record != nullptr) {
        table->ReadUnlock(key);
        ++found;
      }
    }
  }
  if (call.error) std::rethrow_exception(call.error);
  return found;
}

// A table's records in insertion order: the records counted when the range
// is made, each reached with GetAt (records inserted later are not visited).
// Its iterators are forward iterators over stable records, for range-for and
// the standard algorithms. Reading a record's bytes while another thread may
// update them needs the record's read side (ReadAccess by its key).
class Records {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DataRef;
    using difference_type = std::ptrdiff_t;
    using pointer = DataRef*;
    using reference = DataRef&;

    iterator() = default;
    iterator(ILUMOTable* table, uint32_t index) noexcept : table_(table), index_(index) {}
    // Records are never removed, so every index below a count read is there.
    DataRef& operator*() const noexcept { return *table_->GetAt(index_); }
    DataRef* operator->() const noexcept { return table_->GetAt(index_); }
    iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++index_;
      return before;
    }
    uint32_t index() const noexcept { return index_; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.index_ == b.index_;
    }
    friend bool operator!=(const iterator& a, const iterator& b) noexcept {
      return a.index_ != b.index_;
    }

   private:
    ILUMOTable* table_ = nullptr;
    uint32_t index_ = 0;
  };

  explicit Records(const TableRef& table) noexcept
      : table_(table.get()), count_(table ? table->GetCount() : 0) {}
  iterator begin() const noexcept { return iterator(table_, 0); }
  iterator end() const noexcept { return iterator(table_, count_); }
  uint32_t size() const noexcept { return count_; }

 private:
  ILUMOTable* table_;
  uint32_t count_;
};

// One record of KeyedRecords and its key, when the record holds it.
template <class Key>
class KeyedRecord {
 public:
  KeyedRecord(const DataRef& record, uint32_t index, std::optional<Key> key) noexcept
      : record_(&record), index_(index), key_(std::move(key)) {}

  const DataRef& record() const noexcept { return *record_; }
  uint32_t index() const noexcept { return index_; }  // in insertion order
  // Whether the bytes at the key offset name this very record.
  bool has_key() const noexcept { return key_.has_value(); }
  // The key (check has_key() first); an IntKey or a TextView into the record.
  const Key& key() const noexcept { return *key_; }

 private:
  const DataRef* record_;
  uint32_t index_;
  std::optional<Key> key_;
};

// Where a record of a text-keyed table holds its key text: the first offset
// whose NUL-terminated text a Find answers with this very record; nothing
// for a record without one (or an 'I' table, whose records do not hold their
// key). It reads the record's bytes without a lock, up to one Find an
// offset: call it where no thread updates the record (after loading, say),
// to learn the offset KeyedRecords takes.
inline std::optional<std::size_t> TextKeyOffset(const TableRef& table, const DataRef& record) {
  if (!table || !table.Takes(false) || record.data == nullptr) return std::nullopt;
  for (std::size_t offset = 0; offset < record.length; ++offset) {
    if (!detail::KeyTextLength(record.data, record.length, offset)) break;  // no NUL left
    if (table->Find(TextView(record.data + offset).ref()) == &record) return offset;
  }
  return std::nullopt;
}

// A table's records in insertion order, each with its key, for tables whose
// records hold their key at `key_offset`: the table keeps no key it could
// answer for a record (a text key is text at an offset inside the record
// that the table does not tell; an 'I' key is not in the record at all), so
// the caller names where its records hold it. Key is TextView for a text
// table (the NUL-terminated text there) or IntKey for an 'I' table (the
// 4 bytes there, as the record's own copy of its key). Each key is checked
// with a Find that must answer this very record, so a record that does not
// hold its key there, or a key kind the table refuses, gives no key. The
// key's bytes are read without a lock: they must not change by updates
// (a text table's key text never may).
template <class Key>
class KeyedRecords {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = KeyedRecord<Key>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = KeyedRecord<Key>;

    iterator(const KeyedRecords* range, uint32_t index) noexcept : range_(range), index_(index) {}
    KeyedRecord<Key> operator*() const { return range_->At(index_); }
    iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.index_ == b.index_;
    }
    friend bool operator!=(const iterator& a, const iterator& b) noexcept {
      return a.index_ != b.index_;
    }

   private:
    const KeyedRecords* range_;
    uint32_t index_;
  };

  KeyedRecords(const TableRef& table, std::size_t key_offset) noexcept
      : table_(table), records_(table), key_offset_(key_offset) {}
  iterator begin() const noexcept { return iterator(this, 0); }
  iterator end() const noexcept { return iterator(this, records_.size()); }
  uint32_t size() const noexcept { return records_.size(); }

 private:
  KeyedRecord<Key> At(uint32_t index) const {
    const DataRef& record = *table_->GetAt(index);
    std::optional<Key> key = KeyAt(record);
    if (key && (!table_.Takes(Key::kInteger) || table_->Find(key->ref()) != &record)) key.reset();
    return KeyedRecord<Key>(record, index, std::move(key));
  }
  std::optional<Key> KeyAt(const DataRef& record) const noexcept {
    if constexpr (Key::kInteger) {
      uint32_t value = 0;
      if (key_offset_ > record.length || record.length - key_offset_ < sizeof value)
        return std::nullopt;
      std::memcpy(&value, record.data + key_offset_, sizeof value);
      return Key(value);
    } else {
      if (!detail::KeyTextLength(record.data, record.length, key_offset_)) return std::nullopt;
      return Key(record.data + key_offset_);
    }
  }

  TableRef table_;
  Records records_;
  std::size_t key_offset_;
};

// A value or the one-line reason there is none.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  static Result Failure(std::string reason) {
    Result result{T{}};
    result.error_ = std::move(reason);
    return result;
  }

  explicit operator bool() const noexcept { return error_.empty(); }
  const T& value() const noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }
  const std::string& error() const noexcept { return error_; }

 private:
  T value_;
  std::string error_;
};

// The plug-in library loaded by path for a host: its four exports resolved
// by name, its information, its service and the service's companions. A
// failure is a value with a one-line reason; the library is closed when the
// Plugin goes, and with it everything it answered: the exports, the strings
// of PluginInfo, the service, its companions and every table (free them, and
// let Table owners go, before the Plugin). Move-only.
class Plugin {
 public:
  using GetInfoFn = int32_t (*)(int32_t flag, PluginInfo* out);

  // Loads the library at `path` (a bare file name is taken in the current
  // folder, not searched for) and resolves lumoInit, GetlumoDependSvr,
  // GetlumoInfo and GetlumoInstance. On failure the Plugin is false and
  // error() says "empty path", "PATH: is a directory", "PATH: no such file",
  // "PATH: cannot load: REASON" or "PATH: not a lumo plug-in: it does not
  // export NAME".
  static Plugin Open(const std::string& path) {
    Plugin plugin;
    plugin.path_ = path;
    std::error_code ec;
    if (path.empty()) {
      plugin.error_ = "empty path";
      return plugin;
    }
    if (std::filesystem::is_directory(path, ec)) {
      plugin.error_ = path + ": is a directory";
      return plugin;
    }
    if (!std::filesystem::is_regular_file(path, ec)) {
      plugin.error_ = path + ": no such file";
      return plugin;
    }
    std::string reason;
    void* library = OpenLibrary(path, &reason);
    if (library == nullptr) {
      plugin.error_ = path + ": cannot load: " + OneLine(reason);
      return plugin;
    }
    plugin.library_ = library;
    const char* missing = nullptr;
    plugin.exports_.init = plugin.Resolve<LumoInitFn>("lumoInit", &missing);
    plugin.exports_.get_depend_svr =
        plugin.Resolve<LumoGetDependSvrFn>("GetlumoDependSvr", &missing);
    plugin.exports_.get_info = plugin.Resolve<GetInfoFn>("GetlumoInfo", &missing);
    plugin.exports_.get_instance = plugin.Resolve<LumoGetInstanceFn>("GetlumoInstance", &missing);
    if (missing != nullptr) {
      plugin.Close();
      plugin.error_ = path + ": not a lumo plug-in: it does not export " + missing;
    }
    return plugin;
  }

  Plugin() = default;
  ~Plugin() { Close(); }
  Plugin(Plugin&& other) noexcept { *this = std::move(other); }
  Plugin& operator=(Plugin&& other) noexcept {
    if (this != &other) {
      Close();
      path_ = std::move(other.path_);
      error_ = std::move(other.error_);
      library_ = std::exchange(other.library_, nullptr);
      exports_ = std::exchange(other.exports_, Exports{});
    }
    return *this;
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Whether the library is loaded with its four exports.
  explicit operator bool() const noexcept { return library_ != nullptr; }
  const std::string& path() const noexcept { return path_; }
  // Why Open failed; empty when it did not.
  const std::string& error() const noexcept { return error_; }

  // The exports; null when not loaded.
  LumoInitFn init() const noexcept { return exports_.init; }
  LumoGetDependSvrFn get_depend_svr() const noexcept { return exports_.get_depend_svr; }
  GetInfoFn get_info() const noexcept { return exports_.get_info; }
  LumoGetInstanceFn get_instance() const noexcept { return exports_.get_instance; }

  // GetlumoInfo(0): the information, or why it is not usable (the call did
  // not answer 1, or its entry points are not the library's exports).
  Result<PluginInfo> Info() const {
    if (!*this) return Result<PluginInfo>::Failure(NotLoaded());
    PluginInfo info{};
    if (exports_.get_info(0, &info) != 1)
      return Result<PluginInfo>::Failure("GetlumoInfo(0) did not answer 1");
    if (info.init != exports_.init || info.getInstance != exports_.get_instance ||
        info.getDependSvr != exports_.get_depend_svr) {
      return Result<PluginInfo>::Failure(
          "the entry points in GetlumoInfo are not the library's exports");
    }
    return info;
  }

  // GetlumoInstance(): the service as IKnown, created on first use. It is one
  // per process: its Release ends it for every component, so only the host
  // calls it, once, when all are done (the tables stay and are freed one by
  // one). std::bad_alloc from the plug-in passes through.
  Result<IKnown*> Instance() const {
    if (!*this) return Result<IKnown*>::Failure(NotLoaded());
    IKnown* instance = exports_.get_instance();
    if (instance == nullptr) return Result<IKnown*>::Failure("GetlumoInstance answered null");
    return instance;
  }

  // The table service and its two companions, through QueryInterface.
  Result<ILUMOService*> Service() const { return Reach<ILUMOService>(LUMO_ID_SERVICE); }
  Result<IIoC*> Injection() const { return Reach<IIoC>(LUMO_ID_IOC); }
  Result<IManager*> Manager() const { return Reach<IManager>(LUMO_ID_MANAGER); }

 private:
  std::string NotLoaded() const {
    return error_.empty() ? std::string("no plug-in is loaded") : error_;
  }

  template <class Interface>
  Result<Interface*> Reach(const char* id) const {
    const Result<IKnown*> instance = Instance();
    if (!instance) return Result<Interface*>::Failure(instance.error());
    void* out = nullptr;
    if ((*instance)->QueryInterface(id, &out) != 1 || out == nullptr) {
      return Result<Interface*>::Failure(std::string("the service does not answer ") + id);
    }
    return static_cast<Interface*>(out);
  }

  template <class Fn>
  Fn Resolve(const char* name, const char** missing) const {
    void* address = FindSymbol(library_, name);
    if (address == nullptr && *missing == nullptr) *missing = name;
    return reinterpret_cast<Fn>(address);
  }

  void Close() noexcept {
    if (library_ != nullptr) CloseLibrary(std::exchange(library_, nullptr));
    exports_ = Exports{};
  }

  static std::string OneLine(std::string text) {
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text;
  }

  // A bare file name names a file in the current folder: the system loader
  // would search its library path for it instead.
  static std::string InCurrentFolder(const std::string& path) {
#if defined(_WIN32)
    const bool bare = path.find_first_of("/\\:") == std::string::npos;
    return bare ? ".\\" + path : path;
#else
    return path.find('/') == std::string::npos ? "./" + path : path;
#endif
  }

#if defined(_WIN32)
  static void* OpenLibrary(const std::string& path, std::string* reason) {
    // No error dialog box for a file that is not a library.
    const unsigned int previous =
        SetErrorMode(0x0001u | 0x8000u);  // FAILCRITICALERRORS, NOOPENFILEERRORBOX
    HINSTANCE__* library = LoadLibraryA(InCurrentFolder(path).c_str());
    const unsigned long code = GetLastError();
    SetErrorMode(previous);
    if (library == nullptr) {
      char text[512];
      const unsigned long length = FormatMessageA(0x1000u | 0x200u,  // FROM_SYSTEM, IGNORE_INSERTS
                                                  nullptr, code, 0, text, sizeof text, nullptr);
      *reason = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
    }
    return library;
  }
  static void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HINSTANCE__*>(library), name));
  }
  static void CloseLibrary(void* library) noexcept {
    FreeLibrary(static_cast<HINSTANCE__*>(library));
  }
#else
  static void* OpenLibrary(const std::string& path, std::string* reason) {
    // RTLD_LOCAL: the plug-in's names stay out of the program's namespace.
    void* library = dlopen(InCurrentFolder(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* text = dlerror();
      *reason = text != nullptr ? text : "dlopen failed";
    }
    return library;
  }
  static void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }
  static void CloseLibrary(void* library) noexcept { dlclose(library); }
#endif

  std::string path_;
  std::string error_;
  // The four exports, all null while no library is loaded.
  struct Exports {
    LumoInitFn init = nullptr;
    LumoGetDependSvrFn get_depend_svr = nullptr;
    GetInfoFn get_info = nullptr;
    LumoGetInstanceFn get_instance = nullptr;
  };

  void* library_ = nullptr;
  Exports exports_;
};

// Management listings. ListingPacker is an IPacker that keeps what a
// management function puts: its declared columns, then its values row by
// row in column order. Listing() runs one function through
// IManager::ProcessRequest with a request whose "function_id" is the id.

// One value of a listing, as the function put it.
class ListingValue {
 public:
  enum class Kind { kText, kInt, kDouble, kChar, kNullText };

  static ListingValue Text(const char* text) {
    return text != nullptr ? ListingValue(Kind::kText, text) : ListingValue(Kind::kNullText, "");
  }
  static ListingValue Int(int32_t value) {
    ListingValue v(Kind::kInt, std::to_string(value));
    v.int_ = value;
    return v;
  }
  static ListingValue Double(double value) {
    ListingValue v(Kind::kDouble, std::to_string(value));
    v.double_ = value;
    return v;
  }
  static ListingValue Char(char value) {
    ListingValue v(Kind::kChar, std::string(1, value));
    v.int_ = static_cast<unsigned char>(value);
    return v;
  }

  Kind kind() const noexcept { return kind_; }
  // Whether it was put as a number (PutInt or PutDouble).
  bool number() const noexcept { return kind_ == Kind::kInt || kind_ == Kind::kDouble; }
  // The text put; the number or character as text; empty for a null text.
  const std::string& text() const noexcept { return text_; }
  int32_t int_value() const noexcept { return kind_ == Kind::kDouble ? 0 : int_; }
  double double_value() const noexcept { return kind_ == Kind::kDouble ? double_ : int_; }
  char char_value() const noexcept { return kind_ == Kind::kChar ? text_[0] : '\0'; }

 private:
  ListingValue(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  int32_t int_ = 0;
  double double_ = 0;
};

// A column as the function declared it.
struct ListingColumn {
  std::string name;  // "(null)" for a null name
  char type;
  int32_t width;
  int32_t scale;
};

// A management function's answer and what it put.
struct ManagementListing {
  int32_t answer = -1;  // ProcessRequest's: 0, or -1 for an unknown function
  std::vector<ListingColumn> columns;
  // One value per column, row by row; a last row cut short keeps what came.
  std::vector<std::vector<ListingValue>> rows;

  // The index of the column named `name`, or -1.
  int column(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
};

// Keeps the columns and values a management function puts. Every operation
// answers 0. Values put before any column form rows of one value.
class ListingPacker final : public IPacker {
 public:
  ListingPacker() = default;
  ~ListingPacker() = default;

  int32_t DefineField(const char* name, char type, int32_t width, int32_t scale) override {
    listing_.columns.push_back({name != nullptr ? name : "(null)", type, width, scale});
    return 0;
  }
  int32_t PutString(const char* text) override { return Put(ListingValue::Text(text)); }
  int32_t PutInt(int32_t value) override { return Put(ListingValue::Int(value)); }
  int32_t PutDouble(double value) override { return Put(ListingValue::Double(value)); }
  int32_t PutChar(char value) override { return Put(ListingValue::Char(value)); }

  // What was put, the packer left empty.
  ManagementListing Take() { return std::exchange(listing_, ManagementListing()); }

 private:
  int32_t Put(ListingValue value) {
    const std::size_t width = listing_.columns.empty() ? 1 : listing_.columns.size();
    if (listing_.rows.empty() || listing_.rows.back().size() >= width) listing_.rows.emplace_back();
    listing_.rows.back().push_back(std::move(value));
    return 0;
  }

  ManagementListing listing_;
};

// A request holding one integer field.
class IntFieldRequest final : public IRequest {
 public:
  IntFieldRequest(std::string name, int32_t value) : name_(std::move(name)), value_(value) {}
  ~IntFieldRequest() = default;

  // The value for the field's name, 0 for any other.
  int32_t GetIntField(const char* name) override {
    return name != nullptr && name_ == name ? value_ : 0;
  }

 private:
  std::string name_;
  int32_t value_;
};

// Runs management function `function_id`; answer -1 and nothing put for a
// null manager or an unknown function.
inline ManagementListing Listing(IManager* manager, int32_t function_id) {
  if (manager == nullptr) return ManagementListing();
  IntFieldRequest request("function_id", function_id);
  ListingPacker packer;
  const int32_t answer = manager->ProcessRequest(&request, &packer);
  ManagementListing listing = packer.Take();
  listing.answer = answer;
  return listing;
}
// Columns function_id, function_name.
inline ManagementListing GetFuncList(IManager* manager) {
  return Listing(manager, LUMO_FUNC_GET_FUNC_LIST);
}
// Columns table_name, init_size, hash_node_num, key_type, data_count,
// cur_size; one row per table of the service, newest first.
inline ManagementListing GetTableList(IManager* manager) {
  return Listing(manager, LUMO_FUNC_GET_TABLE_LIST);
}

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_H_
