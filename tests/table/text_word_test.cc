// Known answers for the text entry word (text_word.h) and the record spans
// it implies (record_block.h): a change of the layout fails here, by name,
// rather than passing every other test while it wastes memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "table/node_index.h"
#include "table/record_block.h"
#include "table/text_word.h"

namespace {

struct PrefixCase {
  const char* name;
  std::string text;
  uint64_t want;
};

// The first seven bytes, big-endian from the top byte, the low byte free for
// the distance; both ways of building it.
TEST(TextWord, PrefixIsTheFirstSevenBytesFromTheTop) {
  const PrefixCase cases[] = {
      {"empty", "", 0},
      {"AB", "AB", 0x4142000000000000u},
      {"six bytes end inside", "ABCDEF", 0x4142434445460000u},
      {"seven bytes fill it", "ABCDEFG", 0x4142434445464700u},
      {"longer keys keep seven", "ABCDEFGHIJ", 0x4142434445464700u},
      {"bytes are unsigned", "\xFF\x80", 0xFF80000000000000u},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, lumo::TextPrefix(c.text.c_str()));
    char readable[16] = {};
    std::memcpy(readable, c.text.data(), c.text.size());
    EXPECT_EQ(c.want, lumo::TextPrefix(readable, sizeof readable));
  }
}

struct WordCase {
  const char* name;
  const char* text;
  size_t tail_distance;
  uint64_t want_word;
  unsigned char want_third_byte;
  bool want_ends_in_prefix;
};

TEST(TextWord, LowByteTellsWhereTheCopyIs) {
  const WordCase cases[] = {
      {"no copy", "AB", 8, 0x4142000000000008u, 0, true},
      {"copy 16 bytes back", "ABCDEFGHIJ", 16, 0x4142434445464710u, 'C', false},
      {"the farthest near copy", "ABCDEFGHIJ", 0xFE, 0x41424344454647FEu, 'C', false},
      {"one byte farther is far", "ABCDEFGHIJ", 0xFF, 0x41424344454647FFu, 'C', false},
      {"a far copy", "ABCDEFGHIJ", 307, 0x41424344454647FFu, 'C', false},
      {"a NUL in the last byte", "ABCDEF", 8, 0x4142434445460008u, 'C', true},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t prefix = lumo::TextPrefix(c.text);
    const uint64_t word = lumo::TextWord(prefix, c.tail_distance);
    EXPECT_EQ(c.want_word, word);
    EXPECT_EQ(prefix, lumo::WordPrefix(word));
    EXPECT_EQ(c.want_word & 0xFF, lumo::WordDistance(word));
    EXPECT_EQ(static_cast<unsigned char>(c.text[0]), lumo::PrefixByte(word, 0));
    EXPECT_EQ(c.want_third_byte, lumo::PrefixByte(word, 2));
    EXPECT_EQ(c.want_ends_in_prefix, lumo::EndsInPrefix(word));
  }
}

struct SpanCase {
  const char* name;
  size_t key_length;
  uint32_t record_length;
  size_t want_tail_bytes;  // the table's copy of the key from byte 7, NUL included
  size_t want_distance;    // where that copy starts, back from the DataRef
  size_t want_span;        // the bytes the record takes
};

TEST(RecordLayout, SpansOfKnownKeysAndRecords) {
  const SpanCase cases[] = {
      {"a key inside the prefix has no copy", 6, 128, 0, 8, 160},
      {"a 7-byte key keeps its NUL", 7, 128, 1, 9, 160},
      {"a 14-byte key of a 128-byte record", 14, 128, 8, 16, 160},
      {"a 15-byte key takes a line more", 15, 128, 9, 17, 176},
      {"an empty record", 14, 0, 8, 16, 32},
      {"a one-byte record", 14, 1, 8, 16, 48},
      {"the longest key with a near copy", 252, 128, 246, 254, 400},
      {"the shortest with a far copy", 253, 128, 247, 259, 416},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tail = lumo::KeyTailBytes(c.key_length);
    EXPECT_EQ(c.want_tail_bytes, tail);
    EXPECT_EQ(c.want_distance, lumo::KeyTailDistance(tail));
    EXPECT_EQ(c.want_span, lumo::RecordSpan(tail, c.record_length));
  }
}

// A placed record's copy of its key lies where its entry word says: near,
// the word's low byte counts back to it; far, the word says so and the
// distance lies in the 4 bytes before the tag.
TEST(RecordLayout, PlacedCopyLiesWhereTheWordSays) {
  struct Case {
    const char* name;
    std::string key;
    size_t want_back;
  };
  const Case cases[] = {{"near", "ABCDEFGHIJ", 12}, {"far", std::string(300, 'K') + "x", 307}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(16) char block[512] = {};
    char bytes[] = "record";
    const DataRef value{bytes, sizeof bytes};
    const size_t tail = lumo::KeyTailBytes(c.key.size());
    ASSERT_LE(lumo::RecordSpan(tail, value.length), sizeof block);
    const DataRef* record = lumo::PlaceRecord(block, value, 0, nullptr, c.key.c_str() + 7, tail);
    const uint64_t word =
        lumo::TextWord(lumo::TextPrefix(c.key.c_str()), lumo::KeyTailDistance(tail));
    const char* copy = lumo::KeyTail(record, lumo::WordDistance(word));
    EXPECT_EQ(c.want_back, static_cast<size_t>(reinterpret_cast<const char*>(record) - copy));
    EXPECT_STREQ(c.key.c_str() + 7, copy);
  }
}

}  // namespace
