// One instrument's record as the tables store it. The feed stamps a record
// with a sequence number at both ends and derives every quote field from it,
// so a copy that mixes two writes shows ends or fields that disagree.
#ifndef LUMO_TOOLS_LUMO_HOST_RECORD_H_
#define LUMO_TOOLS_LUMO_HOST_RECORD_H_

#include <cstdint>
#include <string>

#include "instruments.h"

namespace lumo_host {

struct InstrumentRecord {
  uint64_t seq_head;
  char symbol[kSymbolSize];  // the text key; never changes
  uint32_t id;               // the numeric key; never changes
  uint32_t reserved;
  int64_t base_price;        // never changes
  int64_t bid;
  int64_t ask;
  int64_t last;
  int64_t volume;
  uint64_t seq_tail;  // equals seq_head in a whole record
};

// The record of `instrument` before its first update (sequence 0).
InstrumentRecord InitialRecord(const Instrument& instrument);

// Rewrites the quote of `record` for sequence `seq`: head, fields, tail.
void Stamp(InstrumentRecord& record, uint64_t seq);

// "" when `record` is whole: both ends equal and every field what Stamp
// writes for that sequence; else what is wrong.
std::string CheckWhole(const InstrumentRecord& record);

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_RECORD_H_
