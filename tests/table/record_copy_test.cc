// CopyRecord and CopyRecords: a record given by itself copies as CopyOut
// copies the record of its key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "change_fixture.h"
#include "ilumo_table_ext.h"
#include "table/lumo_table.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

// Records of both key kinds and of several lengths (one empty), each found
// by key.
struct Records {
  // Three nodes for four ids, so ids 5 and 8 (both 2 modulo 3) share a node.
  TableHolder ints{3, 'I'};
  TableHolder texts{3, 'S'};
  std::vector<std::string> symbols{"AAPL", "MSFT", "A-LONGER-SYMBOL-THAN-MOST"};
  std::vector<uint32_t> ids{5, 6, 7, 8};
  // A DataRef is only a pointer and a length, so these keys lean on `ids` and `symbols`, which
  // must not change once the constructor has run.
  std::vector<DataRef> int_keys, text_keys;
  Records() {
    // Lengths 0, 1, 40 and 29; the spans of the first test are chosen around them.
    const std::string values[] = {"", "v", std::string(40, 'x'), "a record of twenty-nine bytes"};
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_GE(InsertInt(ints.get(), ids[i], values[i]), 0);
      int_keys.push_back(IntKeyRef(ids[i]));
    }
    for (const std::string& symbol : symbols) {
      // Three times the symbol's length gives text records of 12, 12 and 75 bytes.
      EXPECT_GE(InsertText(texts.get(), symbol, std::string(symbol.size() * 3, 'p')), 0);
      text_keys.push_back(TextKeyRef(symbol));
    }
  }
};

TEST(CopyRecord, AnswersAsCopyOutOfItsKey) {
  Records r;
  // Offset, length, stride. {0, 64, 64} cuts the 75-byte record short, {0, 3, 4} leaves a gap byte
  // in each slot, offset 29 is exactly the end of the 29-byte record, and offset 200 is past them
  // all. The zero length keeps a stride of 1, so each record still has a slot to point at.
  const Span spans[] = {{0, 64, 64}, {0, 3, 4},   {2, 8, 8}, {4, 40, 40},
                        {29, 4, 4},  {200, 4, 4}, {0, 0, 1}};
  for (CLUMOTableImpl* table : {r.ints.get(), r.texts.get()}) {
    const std::vector<DataRef>& keys = table == r.ints.get() ? r.int_keys : r.text_keys;
    ILUMOTableExt2* ext = Ext2(table);
    std::vector<const DataRef*> records;
    for (const DataRef& key : keys) records.push_back(table->Find(const_cast<DataRef*>(&key)));
    for (const Span& span : spans) {
      SCOPED_TRACE(std::string(1, ext->KeyType()) + " keys, offset " + std::to_string(span.offset) +
                   ", length " + std::to_string(span.length));
      const CopiedEach want = CopyOutEach(ext, keys, span);
      // The '#' fill shows which bytes a copy left alone, so the comparison covers gaps and short
      // records too.
      CopiedEach one{std::string(keys.size() * span.stride, '#'), {}, 0};
      for (size_t i = 0; i < records.size(); ++i) {
        one.copied.push_back(
            ext->CopyRecord(records[i], span.offset, &one.bytes[i * span.stride], span.length));
      }
      EXPECT_EQ(want.copied, one.copied);
      EXPECT_EQ(want.bytes, one.bytes);
      // Each count starts at -7, so an entry that CopyRecords skipped would not match.
      CopiedEach many{std::string(keys.size() * span.stride, '#'),
                      std::vector<int64_t>(keys.size(), -7), 0};
      EXPECT_EQ(want.present,
                ext->CopyRecords(records.data(), static_cast<uint32_t>(records.size()), span.offset,
                                 many.bytes.data(), span.length, span.stride, many.copied.data()));
      EXPECT_EQ(want.copied, many.copied);
      EXPECT_EQ(want.bytes, many.bytes);
    }
  }
}

TEST(CopyRecord, RefusesWhatIsNotOneOfItsRecords) {
  Records r;
  ILUMOTableExt2* ext = Ext2(r.ints.get());
  const DataRef* mine = r.ints->Find(&r.int_keys[1]);
  const DataRef* theirs = r.texts->Find(&r.text_keys[0]);
  // Seven marks and the NUL fill all eight bytes; any write by the refused calls below would show.
  char out[8] = "#######";
  EXPECT_EQ(-1, ext->CopyRecord(nullptr, 0, out, 8));
  EXPECT_EQ(-1, ext->CopyRecord(mine, 0, nullptr, 8));
  EXPECT_EQ(-1, ext->CopyRecord(theirs, 0, out, 8)) << "a record of another table";
  EXPECT_EQ(std::string("#######"), out);
  // Refused records keep their places in the batch: each gets -1 in its own entry and only `mine`
  // is counted.
  const DataRef* batch[] = {mine, nullptr, theirs};
  int64_t copied[3] = {7, 7, 7};
  EXPECT_EQ(1u, ext->CopyRecords(batch, 3, 0, out, 2, 2, copied));
  EXPECT_EQ(1, copied[0]);
  EXPECT_EQ(-1, copied[1]);
  EXPECT_EQ(-1, copied[2]);
  // The record "v" fills one byte of its two-byte slot; the other keeps its '#'.
  EXPECT_EQ(std::string("v#"), std::string(out, 2));
  // Null arrays or a short stride answer 0 and write nothing.
  int64_t untouched[1] = {7};
  EXPECT_EQ(0u, ext->CopyRecords(nullptr, 1, 0, out, 2, 2, untouched));
  EXPECT_EQ(0u, ext->CopyRecords(batch, 1, 0, nullptr, 2, 2, untouched));
  EXPECT_EQ(0u, ext->CopyRecords(batch, 1, 0, out, 2, 2, nullptr));
  // Length 3 does not fit a stride of 2, so the whole call is refused and even the count entry
  // stays 7, not -1.
  EXPECT_EQ(0u, ext->CopyRecords(batch, 1, 0, out, 3, 2, untouched));
  EXPECT_EQ(7, untouched[0]);
}

}  // namespace
}  // namespace lumo_test
