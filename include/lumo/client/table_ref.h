// The table as the helpers call it (TableRef: the table, its extension and
// key type, found once), the owner that frees a table (Table), and NodeOf,
// the hash node of a key.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_TABLE_REF_H_
#define LUMO_INCLUDE_LUMO_CLIENT_TABLE_REF_H_

#include <cstdint>
#include <utility>

#include "ilumo_service.h"
#include "ilumo_table.h"
#include "ilumo_table_ext.h"
#include "lumo_types.h"

namespace lumo::client {

// The identifiers of the extension's sets of calls these helpers know, newest
// first (ilumo_table_ext.h, Versions). A later set adds its line at the top.
inline constexpr const char* kExtensionIds[] = {
    LUMO_ID_TABLE_EXT2,
    LUMO_ID_TABLE_EXT,
};
inline constexpr uint32_t kExtensionSetsKnown =
    static_cast<uint32_t>(sizeof kExtensionIds / sizeof kExtensionIds[0]);

// A table as the helpers call it: the table, its extension when it offers
// one (found once here, through the table's QueryInterface: the newest set
// of calls of kExtensionIds it answers) and its key type when the extension
// tells it. Does not own the table; cheap to copy. Keep one per table on a
// hot path: making one from an ILUMOTable* asks the table for its extension
// each time.
class TableRef {
 public:
  // Which calls the scoped accesses and batched helpers make: the
  // extension's where the table offers it, or always the table's twelve.
  enum Calls { kExtensionWhereOffered, kTableCallsOnly };

  TableRef() = default;
  TableRef(ILUMOTable* table, Calls calls = kExtensionWhereOffered) noexcept  // NOLINT: converts
      : table_(table), table_calls_only_(calls == kTableCallsOnly) {
    if (table == nullptr) return;
    // Newest first: a table that lacks a set leaves `out` null.
    for (uint32_t i = 0; i < kExtensionSetsKnown && ext_ == nullptr; ++i) {
      void* out = nullptr;
      table->QueryInterface(kExtensionIds[i], &out);
      ext_ = static_cast<ILUMOTableExt*>(out);
      if (ext_ != nullptr) ext_sets_ = static_cast<uint8_t>(kExtensionSetsKnown - i);
    }
    if (ext_ != nullptr) key_type_ = ext_->KeyType();
  }

  explicit operator bool() const noexcept { return table_ != nullptr; }
  ILUMOTable* get() const noexcept { return table_; }
  ILUMOTable* operator->() const noexcept { return table_; }
  // The extension the helpers call, or null: they then take the table's calls.
  ILUMOTableExt* extension() const noexcept { return table_calls_only_ ? nullptr : ext_; }
  // The extension the table offers, whichever calls the helpers make.
  ILUMOTableExt* offered_extension() const noexcept { return ext_; }
  // How many of the extension's sets of calls the table offers, of those the
  // helpers know: 0 for none, 1 for ILUMOTableExt, 2 for ILUMOTableExt2; the
  // extension is then an interface of that set.
  uint32_t extension_sets() const noexcept { return ext_sets_; }
  // The extension's second set where the helpers call the extension and the
  // table offers that set, or null.
  ILUMOTableExt2* extension2() const noexcept {
    return ext_sets_ >= 2 && !table_calls_only_ ? static_cast<ILUMOTableExt2*>(ext_) : nullptr;
  }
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
  uint8_t ext_sets_ = 0;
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

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_TABLE_REF_H_
