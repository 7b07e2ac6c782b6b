/*
 * Collects what the plug-in puts as already formatted text and lays it out only when asked. Each
 * put converts its value to a string and appends it to one flat list, without checking it against
 * the declared columns; Render later cuts that list into rows by the number of columns. Widths and
 * alignment depend on all the cells, so Render measures everything before it emits the first line.
 */
#include "packer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lumo_host {
namespace {

// `text` with every byte outside printable ASCII written as \xNN, so a
// table's layout survives whatever the plug-in puts.
std::string Printable(const char* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      // Room for the backslash, the x, two hex digits and the terminating zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

// Needs width >= text.size(), as the unsigned subtraction would wrap otherwise; Render ensures it
// by taking each column's maximum first.
void AppendPadded(std::string& line, const std::string& text, size_t width, bool right) {
  const std::string pad(width - text.size(), ' ');
  line += right ? pad + text : text + pad;
}

}  // namespace

int32_t FieldRequest::GetIntField(const char* name) {
  return name != nullptr && name_ == name ? value_ : 0;
}

int32_t TablePacker::DefineField(const char* name, char /*type*/, int32_t /*width*/,
                                 int32_t /*scale*/) {
  columns_.push_back(name == nullptr ? "(null)" : Printable(name, std::strlen(name)));
  return 0;
}

int32_t TablePacker::PutString(const char* text) {
  return text == nullptr ? Put("(null)", false) : Put(Printable(text, std::strlen(text)), false);
}

int32_t TablePacker::PutInt(int32_t value) { return Put(std::to_string(value), true); }

int32_t TablePacker::PutDouble(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return Put(text, true);
}

int32_t TablePacker::PutChar(char value) { return Put(Printable(&value, 1), false); }

int32_t TablePacker::Put(std::string text, bool number) {
  cells_.push_back({std::move(text), number});
  return 0;
}

std::string TablePacker::Render() const {
  const size_t n = columns_.size();
  if (n == 0) return cells_.empty() ? "(no columns)\n" : "(values but no columns)\n";
  // Rounds up so that a partly filled last row counts: 7 values in 3 columns give (7 + 2) / 3 = 3
  // rows.
  const size_t rows = (cells_.size() + n - 1) / n;
  std::vector<size_t> width(n);
  std::vector<bool> right(n, true);
  for (size_t c = 0; c < n; ++c) width[c] = columns_[c].size();
  for (size_t i = 0; i < cells_.size(); ++i) {
    width[i % n] = std::max(width[i % n], cells_[i].text.size());
    // One text cell turns the whole column left, header included; a column without values stays
    // right-aligned.
    if (!cells_[i].number) right[i % n] = false;
  }
  std::string out;
  const auto emit = [&](auto text_of) {
    std::string line;
    for (size_t c = 0; c < n; ++c) {
      if (c > 0) line += "  ";
      AppendPadded(line, text_of(c), width[c], right[c]);
    }
    // Drops trailing padding. On a line of blanks find_last_not_of returns npos, and npos + 1 is
    // 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + '\n';
  };
  emit([&](size_t c) { return columns_[c]; });
  emit([&](size_t c) { return std::string(width[c], '-'); });
  for (size_t r = 0; r < rows; ++r) {
    emit([&](size_t c) {
      const size_t i = r * n + c;
      return i < cells_.size() ? cells_[i].text : std::string();
    });
  }
  return out;
}

}  // namespace lumo_host
