// Management listings: ListingPacker keeps what a management function puts
// (its declared columns, then its values row by row in column order), and
// Listing runs one function through IManager::ProcessRequest with a request
// whose "function_id" is the id; GetFuncList and GetTableList run the two
// the plug-in registers.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_LISTING_H_
#define LUMO_INCLUDE_LUMO_CLIENT_LISTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_contract.h"
#include "imanager.h"

namespace lumo::client {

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

#endif  // LUMO_INCLUDE_LUMO_CLIENT_LISTING_H_
