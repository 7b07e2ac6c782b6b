// Scoped record access: WriteAccess and ReadAccess hold a record's node lock
// for a scope, through the table extension where the table offers it and
// the table's own calls otherwise; WriteAccessAll holds several records for
// writing, taken in the order every writer of several nodes keeps;
// AccessStatus says what an access got, and RecordAs views a record's bytes
// as a type.
//
// Hash nodes: keys that hash to one node share its reader/writer lock, and a
// lock's sides belong to the thread that took them (see ReadLock in
// ilumo_table.h): an access is released by the thread that made it. A
// thread that holds a node for writing and asks for it again (another
// access of a key of that node, NodeOf tells which), or holds it for reading
// and asks for a WriteAccess of it, is refused at once: the access is empty
// (kAbsent) and the first stays held. (Release builds of the library; debug
// builds stop the thread, naming the call.)
#ifndef LUMO_INCLUDE_LUMO_CLIENT_ACCESS_H_
#define LUMO_INCLUDE_LUMO_CLIENT_ACCESS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "ilumo_table.h"
#include "ilumo_table_ext.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

// What a scoped access got.
enum class AccessStatus {
  kHeld,               // the key's record, its node lock held
  kAbsent,             // no record under the key (or a key with null data, or
                       // no read side could be taken: ReadLock's -2)
  kIntKeyOnTextTable,  // refused, nothing taken: the table says it is text-keyed
  kTextKeyOnIntTable,  // refused, nothing taken: the table says its key type is 'I'
  kNoTable,            // a null table
  kReleased,           // released, or moved from
  kSharedNode,         // refused, nothing taken: two keys of a WriteAccessAll share a hash node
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
    case AccessStatus::kSharedNode:
      return "two keys share a hash node (one write side holds one record)";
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

// A key given as its DataRef, as the batched calls take keys: of either
// kind, so that only a null table refuses it.
class AnyKindKey {
 public:
  explicit AnyKindKey(const DataRef& ref) noexcept : ref_(ref) {}
  DataRef* ref() noexcept { return &ref_; }

 private:
  DataRef ref_;
};

// Why a call with a key of type Key on `table` is refused before it reaches
// the table, or nothing when it may go ahead.
template <class Key>
std::optional<AccessStatus> Refusal(const TableRef& table) noexcept {
  if (!table) return AccessStatus::kNoTable;
  if constexpr (std::is_same_v<Key, AnyKindKey>) {
    return std::nullopt;
  } else {
    if (table.Takes(Key::kInteger)) return std::nullopt;
    return Key::kInteger ? AccessStatus::kIntKeyOnTextTable : AccessStatus::kTextKeyOnIntTable;
  }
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
    if (const std::optional<AccessStatus> refused = Refusal<Key>(table)) {
      status_ = *refused;
      return;
    }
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
      if (raw->ReadLock(key_.ref()) == 0) {  // refused for null data, or no room (-2)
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
// accesses of the key's hash node wait meanwhile; another access by this
// thread to a key of the same node (see NodeOf) is refused, as above.
// Move-only.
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

// Several records held for writing at once (a paired update, a basket that
// readers must see change as one), their nodes' write sides taken in
// ascending node order, the order every thread that holds several write
// sides of a table keeps so that no two wait for each other (debug builds of
// the library stop one that does not), and released together at the end of
// the scope or release(). Empty (false, nothing held) when a key is absent or
// of the wrong kind (status() of the first that failed), or when two keys
// share a hash node (kSharedNode: one write side holds one record). Where the
// table offers no extension a key's node is not known: the keys are taken in
// the order given. Move-only.
//
//   WriteAccessAll pair(quotes, TextView("AAPL"), TextView("MSFT"));
//   if (pair) { pair[0].As<Quote>()->bid = ...; pair[1].As<Quote>()->bid = ...; }
template <class Key, size_t N>
class WriteAccessAll {
 public:
  template <class... Keys>
  explicit WriteAccessAll(const TableRef& table, Keys... keys) {
    static_assert(sizeof...(Keys) == N, "one key for each record");
    Key given[N] = {std::move(keys)...};
    uint32_t node[N];
    for (size_t i = 0; i < N; ++i) {
      order_[i] = i;
      node[i] = NodeOf(table, given[i]);
    }
    // An insertion sort of a few; ties (a shared node) side by side.
    for (size_t i = 1; i < N; ++i) {
      for (size_t j = i; j > 0 && node[order_[j]] < node[order_[j - 1]]; --j) {
        std::swap(order_[j], order_[j - 1]);
      }
    }
    for (size_t i = 1; i < N; ++i) {
      if (node[order_[i]] != kNoNode && node[order_[i]] == node[order_[i - 1]]) {
        status_ = AccessStatus::kSharedNode;
        return;
      }
    }
    for (size_t i = 0; i < N; ++i) {
      const size_t at = order_[i];
      held_[at].emplace(table, std::move(given[at]));
      if (!*held_[at]) {
        status_ = held_[at]->status();
        release();
        return;
      }
    }
    status_ = AccessStatus::kHeld;
  }
  ~WriteAccessAll() { release(); }
  WriteAccessAll(WriteAccessAll&&) noexcept = default;
  WriteAccessAll& operator=(WriteAccessAll&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::move(other.held_);
      order_ = other.order_;
      status_ = std::exchange(other.status_, AccessStatus::kReleased);
    }
    return *this;
  }
  WriteAccessAll(const WriteAccessAll&) = delete;
  WriteAccessAll& operator=(const WriteAccessAll&) = delete;

  // Whether every record is held.
  explicit operator bool() const noexcept { return status_ == AccessStatus::kHeld; }
  AccessStatus status() const noexcept { return status_; }
  // The access of the i-th key given (not of the taking order).
  WriteAccess<Key>& operator[](size_t i) noexcept { return *held_[i]; }
  const WriteAccess<Key>& operator[](size_t i) const noexcept { return *held_[i]; }

  // Releases every record now, in the reverse order of taking; later calls
  // and the destructor do nothing.
  void release() noexcept {
    for (size_t i = N; i-- > 0;) {
      if (held_[order_[i]]) held_[order_[i]].reset();
    }
    if (status_ == AccessStatus::kHeld) status_ = AccessStatus::kReleased;
  }

 private:
  std::array<std::optional<WriteAccess<Key>>, N> held_;
  std::array<size_t, N> order_{};
  AccessStatus status_ = AccessStatus::kReleased;
};
template <class Key, class... Keys>
WriteAccessAll(const TableRef&, Key, Keys...) -> WriteAccessAll<Key, 1 + sizeof...(Keys)>;

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_ACCESS_H_
