/*
 * Builds and verifies records whose quote fields are computed purely from the base price and a
 * sequence number. Stamp writes that quote between two copies of the sequence, and CheckWhole
 * recomputes it from the record alone, so a reader needs no other state to recognize a mixed copy.
 * Both go through QuoteOf, which keeps writer and checker in agreement.
 */
#include "record.h"

#include <cstring>

namespace lumo_host {
namespace {

struct Quote {
  int64_t bid, ask, last, volume;
};

// The quote of sequence `seq`; every field moves with it.
Quote QuoteOf(int64_t base_price, uint64_t seq) {
  // With base_price 1000 and seq 65, bid is 1000 - 32 + 1 = 969, ask is 969 + 1 + 1 = 971, last is
  // the ask because 65 is odd, and volume is 6500.
  const int64_t bid = base_price - 32 + static_cast<int64_t>(seq % 64);
  const int64_t ask = bid + 1 + base_price / 1000;
  return {bid, ask, (seq & 1) != 0 ? ask : bid, static_cast<int64_t>(seq) * 100};
}

}  // namespace

InstrumentRecord InitialRecord(const Instrument& instrument) {
  InstrumentRecord record{};
  std::memcpy(record.symbol, instrument.symbol, kSymbolSize);
  record.id = instrument.id;
  record.base_price = instrument.base_price;
  Stamp(record, 0);
  return record;
}

void Stamp(InstrumentRecord& record, uint64_t seq) {
  const Quote quote = QuoteOf(record.base_price, seq);
  record.seq_head = seq;
  record.bid = quote.bid;
  record.ask = quote.ask;
  record.last = quote.last;
  record.volume = quote.volume;
  record.seq_tail = seq;
}

std::string CheckWhole(const InstrumentRecord& record) {
  if (record.seq_head != record.seq_tail) {
    return "sequence " + std::to_string(record.seq_head) + " at the head but " +
           std::to_string(record.seq_tail) + " at the tail";
  }
  // Equal ends do not prove that the fields between them belong to the same write, so those are
  // compared too.
  const Quote quote = QuoteOf(record.base_price, record.seq_head);
  if (record.bid != quote.bid || record.ask != quote.ask || record.last != quote.last ||
      record.volume != quote.volume) {
    return "quote fields not those of sequence " + std::to_string(record.seq_head);
  }
  return "";
}

}  // namespace lumo_host
