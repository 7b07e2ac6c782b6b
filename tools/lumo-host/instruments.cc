/*
 * Builds the instrument list, either by arithmetic on an index or from a text file read line by
 * line. A file line is trimmed, split at its two commas, and each field goes to a parser that
 * returns false on bad input; LoadInstruments turns that into an exception carrying path and line
 * number. Prices stay integers from text to result, so no floating-point rounding enters. The
 * first fault discards everything read so far.
 */
#include "instruments.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>
#include <unordered_set>

#include "host_error.h"

namespace lumo_host {
namespace {

constexpr int64_t kPriceScale = 10000;
constexpr int64_t kMinPrice = 100;                       // 0.01
constexpr int64_t kMaxPrice = 1000000 * kPriceScale;     // 1000000

// '\r' counts as a blank so that CRLF files parse where getline leaves it in the line. The result
// points into the caller's text.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool ParseSymbol(std::string_view text, char (&symbol)[kSymbolSize]) {
  if (text.empty() || text.size() >= kSymbolSize) return false;
  for (const char c : text) {
    if (c <= ' ' || c > '~' || c == ',') return false;
  }
  std::memset(symbol, 0, kSymbolSize);
  std::memcpy(symbol, text.data(), text.size());
  return true;
}

bool ParseId(std::string_view text, uint32_t* id) {
  const char* end = text.data() + text.size();
  // For an unsigned target from_chars takes no sign or leading blank and reports overflow as an
  // error; comparing stop with end refuses trailing text such as "12x".
  const auto [stop, error] = std::from_chars(text.data(), end, *id);
  return !text.empty() && error == std::errc() && stop == end;
}

// "123", "123.4" or "123.4567" as 1/10000 units.
bool ParsePrice(std::string_view text, int64_t* price) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Seven whole and four fraction digits keep value below 10^11, so the int64_t arithmetic cannot
  // overflow before the range check.
  if (whole.empty() || whole.size() > 7 || fraction.size() > 4) return false;
  if (dot != std::string_view::npos && fraction.empty()) return false;
  int64_t value = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Each fraction digit lengthens value and shrinks scale tenfold: "123.4" gives value 1234 and
  // scale 1000, hence 1234000.
  int64_t scale = kPriceScale;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return false;
    scale /= 10;
    value = value * 10 + (c - '0');
  }
  *price = value * scale;
  return *price >= kMinPrice && *price <= kMaxPrice;
}

}  // namespace

std::vector<Instrument> GenerateInstruments(uint32_t count) {
  std::vector<Instrument> instruments(count);
  for (uint32_t i = 0; i < count; ++i) {
    Instrument& instrument = instruments[i];
    std::memset(instrument.symbol, 0, kSymbolSize);
    // Base 26, at least four letters, most significant first.
    char letters[kSymbolSize];
    size_t length = 0;
    // The digits come out least significant first and are reversed below: 27 yields B, B, A, A and
    // becomes AABB. A 32-bit index needs at most seven letters, so the NUL padding remains.
    for (uint32_t rest = i; length < 4 || rest > 0; rest /= 26) {
      letters[length++] = static_cast<char>('A' + rest % 26);
    }
    for (size_t k = 0; k < length; ++k) instrument.symbol[k] = letters[length - 1 - k];
    instrument.id = 100001 + 3 * i;
    // The remainder is taken before the addition, so prices run from 1.0000 to 99.9999; index 1
    // gives 17919, or 1.7919.
    instrument.base_price = kPriceScale + static_cast<int64_t>(i) * 7919 % (99 * kPriceScale);
  }
  return instruments;
}

std::vector<Instrument> LoadInstruments(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw HostError(kExitUsage, path + ": cannot open the instrument file");
  std::vector<Instrument> instruments;
  std::unordered_set<std::string> symbols;
  std::unordered_set<uint32_t> ids;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Throws, so the code after a failed check does not run. Skipped lines count in number too,
    // because continue still reaches the increment.
    const auto fail = [&](const std::string& what) {
      throw HostError(kExitUsage, path + ":" + std::to_string(number) + ": " + what);
    };
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (number == 1 && text == "symbol,id,price") continue;
    const size_t first = text.find(',');
    // With no first comma, second becomes npos as well, so one test below covers both.
    const size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos || text.find(',', second + 1) != std::string_view::npos) {
      fail("expected three fields: symbol,id,price");
    }
    Instrument instrument{};
    const std::string_view symbol = Trim(text.substr(0, first));
    if (!ParseSymbol(symbol, instrument.symbol)) {
      fail("symbol '" + std::string(symbol) + "' is not 1 to 15 characters without blanks");
    }
    const std::string_view id = Trim(text.substr(first + 1, second - first - 1));
    if (!ParseId(id, &instrument.id)) {
      fail("id '" + std::string(id) + "' is not a number from 0 to 4294967295");
    }
    const std::string_view price = Trim(text.substr(second + 1));
    if (!ParsePrice(price, &instrument.base_price)) {
      fail("price '" + std::string(price) + "' is not a decimal from 0.01 to 1000000");
    }
    if (!symbols.insert(std::string(symbol)).second) fail("symbol " + std::string(symbol) + " appears twice");
    if (!ids.insert(instrument.id).second) fail("id " + std::string(id) + " appears twice");
    instruments.push_back(instrument);
  }
  // getline also ends the loop on a read error; without this test a partly read file would pass as
  // complete.
  if (in.bad()) throw HostError(kExitUsage, path + ": cannot read the instrument file");
  if (instruments.empty()) throw HostError(kExitUsage, path + ": holds no instrument");
  return instruments;
}

}  // namespace lumo_host
