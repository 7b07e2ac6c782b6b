// The host's side of a management request: a request holding one integer
// field, and a packer that keeps the declared columns and the values put
// into them and renders them as an aligned text table.
#ifndef LUMO_TOOLS_LUMO_HOST_PACKER_H_
#define LUMO_TOOLS_LUMO_HOST_PACKER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host_contract.h"

namespace lumo_host {

class FieldRequest final : public IRequest {
 public:
  FieldRequest(std::string name, int32_t value) : name_(std::move(name)), value_(value) {}
  ~FieldRequest() = default;

  // The value for the one field the request holds, 0 for any other name.
  int32_t GetIntField(const char* name) override;

 private:
  std::string name_;
  int32_t value_;
};

// Values fill the columns row by row in column order, as the plug-in puts
// them. Every operation answers 0.
class TablePacker final : public IPacker {
 public:
  TablePacker() = default;
  ~TablePacker() = default;

  int32_t DefineField(const char* name, char type, int32_t width, int32_t scale) override;
  int32_t PutString(const char* text) override;
  int32_t PutInt(int32_t value) override;
  int32_t PutDouble(double value) override;
  int32_t PutChar(char value) override;

  // A header line, a rule of dashes and one line per row; columns are two
  // blanks apart, and a column holding only numbers is aligned right. A
  // short last row is left blank where values are missing.
  std::string Render() const;

 private:
  struct Cell {
    std::string text;
    bool number;
  };
  int32_t Put(std::string text, bool number);

  std::vector<std::string> columns_;
  std::vector<Cell> cells_;  // row-major
};

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_PACKER_H_
