// C++17 helpers over the table and plug-in interfaces, for components and
// hosts: keys that own their bytes, scoped record access, insert helpers,
// iteration in insertion order and a plug-in loader. Header-only; it adds no
// export and changes nothing in the interfaces or the plug-in.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_H_
#define LUMO_INCLUDE_LUMO_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "iioc.h"
#include "iknown.h"
#include "ilumo_service.h"
#include "ilumo_table.h"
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

// An unsigned 32-bit key, for tables of key type 'I'.
class IntKey {
 public:
  explicit IntKey(uint32_t value) noexcept : value_(value) {}

  uint32_t value() const noexcept { return value_; }
  // The key as the table takes it; valid while this key lives.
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
class TextKey {
 public:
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
  // The key as the table takes it; valid while this key lives.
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

namespace detail {

// What the two scoped accesses share: their own copy of the key, the table
// while its node lock is held, and the record. `kEnd` releases the lock.
template <class Key, class Record, int32_t (ILUMOTable::*kEnd)(DataRef*)>
class Scoped {
 public:
  ~Scoped() { release(); }
  Scoped(Scoped&& other) noexcept
      : key_(std::move(other.key_)),
        table_(std::exchange(other.table_, nullptr)),
        record_(std::exchange(other.record_, nullptr)) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) {
      release();
      key_ = std::move(other.key_);
      table_ = std::exchange(other.table_, nullptr);
      record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  // Whether the key's record is held.
  explicit operator bool() const noexcept { return record_ != nullptr; }
  uint32_t length() const noexcept { return record_ != nullptr ? record_->length : 0; }
  Record* record() const noexcept { return record_; }
  const Key& key() const noexcept { return key_; }

  // Releases the lock now; later calls and the destructor do nothing.
  void release() noexcept {
    if (table_ == nullptr) return;
    (std::exchange(table_, nullptr)->*kEnd)(key_.ref());
    record_ = nullptr;
  }

 protected:
  explicit Scoped(Key key) : key_(std::move(key)) {}

  Key key_;
  ILUMOTable* table_ = nullptr;  // set while the node lock is held
  Record* record_ = nullptr;
};

}  // namespace detail

// A record held for writing: FindForUpdate on construction and EndUpdate with
// the same key exactly once, at the end of the scope or at release(). Empty
// (false, no lock held) when the key is not present. Move-only.
template <class Key>
class WriteAccess : public detail::Scoped<Key, DataRef, &ILUMOTable::EndUpdate> {
 public:
  WriteAccess(ILUMOTable* table, Key key)
      : detail::Scoped<Key, DataRef, &ILUMOTable::EndUpdate>(std::move(key)) {
    this->record_ = table->FindForUpdate(this->key_.ref());
    if (this->record_ != nullptr) this->table_ = table;
  }

  // The record's bytes, to change in place; null when empty.
  char* data() const noexcept { return this->record_ != nullptr ? this->record_->data : nullptr; }
};

// A record held for reading: ReadLock then Find on construction, ReadUnlock
// exactly once at the end of the scope or at release(). The node lock is held
// whether or not the key is present, as ReadLock holds it. Move-only.
template <class Key>
class ReadAccess : public detail::Scoped<Key, const DataRef, &ILUMOTable::ReadUnlock> {
 public:
  ReadAccess(ILUMOTable* table, Key key)
      : detail::Scoped<Key, const DataRef, &ILUMOTable::ReadUnlock>(std::move(key)) {
    if (table->ReadLock(this->key_.ref()) != 0) return;
    this->table_ = table;
    this->record_ = table->Find(this->key_.ref());
  }

  // Whether the read side is held (also for an absent key).
  bool locked() const noexcept { return this->table_ != nullptr; }
  const char* data() const noexcept {
    return this->record_ != nullptr ? this->record_->data : nullptr;
  }
};

// Inserts a copy of `size` bytes at `bytes` under the integer `key` of an
// 'I' table. Answers Insert's position or code; -4 for more than 2^32 - 1
// bytes.
inline int32_t Insert(ILUMOTable* table, uint32_t key, const void* bytes,
                      std::size_t size) noexcept {
  if (size > UINT32_MAX) return LUMO_INSERT_BAD_KEY;
  DataRef key_ref{reinterpret_cast<char*>(&key), sizeof key};
  DataRef value{static_cast<char*>(const_cast<void*>(bytes)), static_cast<uint32_t>(size)};
  return table->Insert(&key_ref, &value);
}

// Inserts a copy of the record of `size` bytes at `record` into a text-keyed
// table, its key the NUL-terminated text at `key_offset` inside it (the
// key's length is that text's size, as TextKey gives it). Answers Insert's
// position or code; -4 when the text and its NUL do not lie inside the
// record, or for more than 2^32 - 1 bytes.
inline int32_t InsertText(ILUMOTable* table, const void* record, std::size_t size,
                          std::size_t key_offset) noexcept {
  if (record == nullptr || size > UINT32_MAX || key_offset >= size) return LUMO_INSERT_BAD_KEY;
  char* bytes = static_cast<char*>(const_cast<void*>(record));
  const void* nul = std::memchr(bytes + key_offset, '\0', size - key_offset);
  if (nul == nullptr) return LUMO_INSERT_BAD_KEY;
  DataRef key{bytes + key_offset,
              static_cast<uint32_t>(static_cast<const char*>(nul) - (bytes + key_offset))};
  DataRef value{bytes, static_cast<uint32_t>(size)};
  return table->Insert(&key, &value);
}

// A table's records in insertion order, for range-for: the records counted
// when begin() is called, each reached with GetAt.
class Records {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = DataRef;
    using difference_type = std::ptrdiff_t;
    using pointer = DataRef*;
    using reference = DataRef&;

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
    ILUMOTable* table_;
    uint32_t index_;
  };

  explicit Records(ILUMOTable* table) noexcept : table_(table) {}
  iterator begin() noexcept {
    end_ = table_->GetCount();
    return iterator(table_, 0);
  }
  iterator end() const noexcept { return iterator(table_, end_); }

 private:
  ILUMOTable* table_;
  uint32_t end_ = 0;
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
// Plugin goes. Move-only.
class Plugin {
 public:
  using GetInfoFn = int32_t (*)(int32_t flag, PluginInfo* out);

  // Loads the library at `path` (a bare file name is taken in the current
  // folder, not searched for) and resolves lumoInit, GetlumoDependSvr,
  // GetlumoInfo and GetlumoInstance. On failure the Plugin is false and
  // error() says "PATH: no such file", "PATH: cannot load: REASON" or
  // "PATH: not a lumo plug-in: it does not export NAME".
  static Plugin Open(const std::string& path) {
    Plugin plugin;
    plugin.path_ = path;
    std::error_code ec;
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

  // GetlumoInstance(): the service as IKnown, created on first use. The host
  // ends it with Release when done with it. std::bad_alloc from the plug-in
  // passes through.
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

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_H_
