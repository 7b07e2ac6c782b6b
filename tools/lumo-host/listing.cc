/*
 * Lays out a table in two passes. The first turns names and values into printable text while
 * tracking each column's width and whether it holds only numbers; the second pads and joins that
 * text. Escaping has to precede measuring, since one escaped byte takes four characters.
 */
#include "listing.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace lumo_host {
namespace {

using lumo::client::ListingValue;

std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as FFFFFFE9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

std::string CellText(const ListingValue& value) {
  switch (value.kind()) {
    case ListingValue::Kind::kNullText:
      return "(null)";
    case ListingValue::Kind::kDouble: {
      char text[64];
      std::snprintf(text, sizeof text, "%.4f", value.double_value());
      return text;
    }
    default:
      return Printable(value.text());
  }
}

void AppendPadded(std::string& line, const std::string& text, size_t width, bool right) {
  // width must be at least text.size(), or the unsigned subtraction wraps to a huge length.
  const std::string pad(width - text.size(), ' ');
  line += right ? pad + text : text + pad;
}

}  // namespace

std::string RenderListing(const lumo::client::ManagementListing& listing) {
  const size_t n = listing.columns.size();
  if (n == 0) return listing.rows.empty() ? "(no columns)\n" : "(values but no columns)\n";
  std::vector<std::string> names;
  std::vector<size_t> width(n);
  std::vector<bool> right(n, true);
  for (size_t c = 0; c < n; ++c) {
    names.push_back(Printable(listing.columns[c].name));
    width[c] = names[c].size();
  }
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : listing.rows) {
    cells.emplace_back();
    // c also indexes width and right, so a row may hold no more values than there are columns.
    for (size_t c = 0; c < row.size(); ++c) {
      cells.back().push_back(CellText(row[c]));
      width[c] = std::max(width[c], cells.back().back().size());
      if (!row[c].number()) right[c] = false;
    }
  }
  std::string out;
  const auto emit = [&](auto text_of) {
    std::string line;
    for (size_t c = 0; c < n; ++c) {
      if (c > 0) line += "  ";
      AppendPadded(line, text_of(c), width[c], right[c]);
    }
    // Trailing padding is dropped. For an all-blank line npos + 1 wraps to 0 and the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + '\n';
  };
  emit([&](size_t c) { return names[c]; });
  emit([&](size_t c) { return std::string(width[c], '-'); });
  for (const auto& row : cells) {
    emit([&](size_t c) { return c < row.size() ? row[c] : std::string(); });
  }
  return out;
}

}  // namespace lumo_host
