// A record's own change count, which the lock-free copies validate by: it
// lives in the DataRef's last word beside half the insertion index, and a
// reader held up across whole turns of it still drops its copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "table/record_block.h"
#include "table/record_count.h"

namespace lumo_test {
namespace {

// One integer-keyed record of 16 bytes, laid out as the table lays it, and
// a line standing for its node lock.
struct Placed {
  alignas(64) char node[64];
  alignas(64) char span[64];
  DataRef* record;
  Placed() {
    char bytes[16] = "sixteen bytes..";
    const DataRef value{bytes, sizeof bytes};
    record = lumo::PlaceRecord(span, value, 7, node, nullptr, 0, 42);
  }
};

TEST(RecordCount, ABracketShowsWhileOpenAndMovesTheCountOnly) {
  Placed p;
  const uint64_t wraps = lumo::WrapsNow();
  const uint64_t idle = lumo::SettledTag(p.record, 0);
  EXPECT_FALSE(lumo::Writing(idle));
  EXPECT_TRUE(lumo::RecordUnchanged(p.record, idle));

  lumo::BeginRecordWrite(p.record);
  EXPECT_TRUE(lumo::Writing(lumo::SettledTag(p.record, 3)));
  EXPECT_FALSE(lumo::RecordUnchanged(p.record, idle));
  lumo::EndRecordWrite(p.record);
  EXPECT_FALSE(lumo::Writing(lumo::SettledTag(p.record, 0)));
  EXPECT_FALSE(lumo::RecordUnchanged(p.record, idle));
  EXPECT_TRUE(lumo::WrapsUnchanged(wraps));

  // What else the record keeps is untouched.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.node), lumo::RecordNode(p.record));
  EXPECT_EQ(7u, lumo::InsertionIndex(p.record));
  EXPECT_EQ(42u, lumo::RecordIntKey(p.record));
  EXPECT_EQ(16u, p.record->length);
}

// 32768 brackets bring the 16-bit count back where it was; the wraps tell.
TEST(RecordCount, AReaderHeldUpAcrossAWholeTurnDropsItsCopy) {
  Placed p;
  const uint64_t wraps = lumo::WrapsNow();
  const uint64_t seen = lumo::SettledTag(p.record, 0);
  for (int turn = 0; turn < 2; ++turn) {
    for (int i = 0; i < 32768; ++i) {
      lumo::BeginRecordWrite(p.record);
      lumo::EndRecordWrite(p.record);
    }
    EXPECT_TRUE(lumo::RecordUnchanged(p.record, seen)) << "the count came back, turn " << turn;
    EXPECT_FALSE(lumo::WrapsUnchanged(wraps)) << turn;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.node), lumo::RecordNode(p.record)) << turn;
  }
}

// The count word is the DataRef's last 4 bytes: the insertion index's low
// half, the count in the top half; the index's high half is the tag's top.
// A bracket writes the count half and nothing else of the record.
TEST(RecordCount, TheCountSharesTheDataRefsLastWordWithHalfTheIndex) {
  alignas(64) char node[64];
  alignas(64) char span[64] = {};
  char bytes[16] = "sixteen bytes..";
  const DataRef value{bytes, sizeof bytes};
  const DataRef* record = lumo::PlaceRecord(span, value, 0x0012ABCDu, node, nullptr, 0, 42);
  ASSERT_EQ(span + 16, reinterpret_cast<const char*>(record));
  const auto word_at = [&](size_t at) {
    uint32_t word;
    std::memcpy(&word, span + at, sizeof word);
    return word;
  };
  EXPECT_EQ(0x0000ABCDu, word_at(16 + 12));
  EXPECT_EQ(0x0012u, word_at(8 + 4) >> 16);
  EXPECT_EQ(0x0012ABCDu, lumo::InsertionIndex(record));

  char before[sizeof span];
  std::memcpy(before, span, sizeof span);
  lumo::BeginRecordWrite(record);
  EXPECT_EQ(0x0001ABCDu, word_at(16 + 12));
  lumo::EndRecordWrite(record);
  EXPECT_EQ(0x0002ABCDu, word_at(16 + 12));
  EXPECT_EQ(0x0012ABCDu, lumo::InsertionIndex(record));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(node), lumo::RecordNode(record));
  for (size_t i = 0; i < sizeof span; ++i) {
    if (i == 16 + 14 || i == 16 + 15) continue;  // the count half
    EXPECT_EQ(before[i], span[i]) << "byte " << i;
  }
}

TEST(RecordCount, TagKeepsLineAlignedAddressesBelow2To54) {
  struct Case {
    uintptr_t address;
    bool kept;
  };
  for (const Case& c : {Case{64, true}, Case{(uintptr_t{1} << 47) - 64, true},
                        Case{(uintptr_t{1} << 54) - 64, true}, Case{uintptr_t{1} << 54, false},
                        Case{96, false}, Case{~uintptr_t{63}, false}}) {
    EXPECT_EQ(c.kept, lumo::TagKeeps(c.address)) << std::hex << c.address;
  }
}

}  // namespace
}  // namespace lumo_test
