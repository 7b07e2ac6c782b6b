// The instruments the feed trades: generated, or read from a CSV file.
//
// CSV: one instrument a line, "symbol,id,price". symbol is 1 to 15 printable
// characters without blanks or commas, id an unsigned 32-bit number, price a
// decimal from 0.01 to 1000000 with at most four decimals. Blank lines, lines
// starting with '#' and a first line "symbol,id,price" are skipped; symbols
// and ids must be unique.
#ifndef LUMO_TOOLS_LUMO_HOST_INSTRUMENTS_H_
#define LUMO_TOOLS_LUMO_HOST_INSTRUMENTS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace lumo_host {

inline constexpr size_t kSymbolSize = 16;  // with the terminating NUL

struct Instrument {
  char symbol[kSymbolSize];  // NUL-terminated, NUL-padded
  uint32_t id;
  int64_t base_price;  // in 1/10000 of the currency unit
};

// `count` instruments: symbols AAAA, AAAB, ..., distinct ids and prices.
std::vector<Instrument> GenerateInstruments(uint32_t count);

// The instruments of the CSV file at `path`. Raises HostError(kExitUsage)
// naming the file and line of the first fault.
std::vector<Instrument> LoadInstruments(const std::string& path);

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_INSTRUMENTS_H_
