#include "table/node_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "table/key_hash.h"

namespace {

struct TextHashCase {
  const char* name;
  std::string key;
  uint32_t nodes;
  uint32_t want_node;
};

TEST(KeyHash, TextKeysGoToKnownNodes) {
  const TextHashCase cases[] = {
      {"short", "abc", 1000, 354},
      {"passes 2^31, so unsigned", "abcdefghij", 1000, 637},
      {"bytes are unsigned", "\xFF", 1000, 255},
      {"empty key", "", 1000, 0},
      {"one node", "anything", 1, 0},
  };
  for (const TextHashCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataRef key{const_cast<char*>(c.key.data()), static_cast<uint32_t>(c.key.size())};
    EXPECT_EQ(c.want_node, lumo::NodeOfKey(key, false, lumo::NodeModulo(c.nodes)));
  }
}

// The hash runs eight and four bytes a step; it must stay h = h * 31 + byte for every
// length and tail, bytes above 0x7F included.
TEST(KeyHash, TextHashIsTheBytewiseDefinition) {
  std::string text;
  for (int i = 0; i < 41; ++i) text.push_back(static_cast<char>(0x5A + i * 37));
  for (uint32_t length = 0; length <= text.size(); ++length) {
    uint32_t want = 0;
    for (uint32_t i = 0; i < length; ++i) want = want * 31u + static_cast<unsigned char>(text[i]);
    EXPECT_EQ(want, lumo::TextHash(text.data(), length)) << "length " << length;
  }
}

// A key whose hashed bytes may be read takes its prefix in one load; it must
// be the prefix up to the NUL wherever the NUL is, high bytes included.
TEST(TextPrefix, ReadableKeyGivesTheSamePrefix) {
  for (int nul = 0; nul <= 9; ++nul) {
    std::string text;
    for (int i = 0; i < 12; ++i) text.push_back(static_cast<char>(i == nul ? 0 : 0x80 + i * 13));
    for (uint32_t readable = 0; readable <= text.size(); ++readable) {
      EXPECT_EQ(lumo::TextPrefix(text.c_str()), lumo::TextPrefix(text.data(), readable))
          << "NUL at " << nul << ", " << readable << " readable";
    }
  }
  // A zero byte after a 0x01 byte: the word's borrows must not move the NUL.
  const char ones[] = "\x01\x01\x01\x01\x01\x01\x01\x01\x01";
  EXPECT_EQ(lumo::TextPrefix(ones), lumo::TextPrefix(ones, 9));
  const char after_one[] = "A\x01\0\x01\x01\x01\x01\x01";
  EXPECT_EQ(lumo::TextPrefix(after_one), lumo::TextPrefix(after_one, 8));
}

TEST(KeyHash, IntegerKeysHashUnsigned) {
  uint32_t key = 0xFFFFFFFFu;
  DataRef ref{reinterpret_cast<char*>(&key), 0};
  EXPECT_EQ(3u, lumo::NodeOfKey(ref, true, lumo::NodeModulo(7)));
  key = 1000;
  EXPECT_EQ(0u, lumo::NodeOfKey(ref, true, lumo::NodeModulo(1000)));
}

TEST(KeyHash, LengthCountsAsSigned) {
  // A length from 2^31 on hashes no bytes, so the key lands on node 0.
  char text[] = "abc";
  DataRef key{text, 0x80000000u};
  EXPECT_EQ(0u, lumo::NodeOfKey(key, false, lumo::NodeModulo(1000)));
}

std::vector<lumo::IndexEntry> IntEntries(const std::vector<uint32_t>& keys) {
  std::vector<lumo::IndexEntry> entries;
  for (uint32_t k : keys) entries.push_back({k, nullptr});
  return entries;
}

// Text records laid out as Insert keeps them, each key text (and its NUL) at
// `key_offset` in its value and the table's copy of its tail beside the
// record, with their index entries; `blocks` holds the records.
struct TextEntries {
  std::vector<std::vector<char>> blocks;
  std::vector<lumo::IndexEntry> entries;

  const lumo::IndexEntry& Add(const std::string& value, uint32_t key_offset) {
    const DataRef ref{const_cast<char*>(value.data()), static_cast<uint32_t>(value.size())};
    const char* text = value.c_str() + key_offset;
    const size_t tail = lumo::KeyTailBytes(std::strlen(text));
    // 16 more bytes, so that the record can start 16-byte aligned.
    blocks.emplace_back(lumo::RecordSpan(tail, ref.length) + 16);
    const auto at = reinterpret_cast<uintptr_t>(blocks.back().data());
    char* span = blocks.back().data() + (lumo::RoundUp16(at) - at);
    DataRef* record = lumo::PlaceRecord(span, ref, 0, nullptr, text + lumo::kTextPrefixBytes, tail);
    const uint64_t prefix = lumo::TextPrefix(text);
    entries.push_back(
        lumo::IndexEntry{lumo::TextWord(prefix, lumo::KeyTailDistance(tail)), record});
    return entries.back();
  }
};

TEST(NodeIndex, LowerBoundCountsSmallerKeys) {
  const auto entries = IntEntries({2, 4, 6, 8, 10, 0xFFFFFFFFu});
  const int32_t n = static_cast<int32_t>(entries.size());
  struct Case {
    uint32_t key;
    int32_t want;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {4, 1}, {7, 3}, {9, 4}, {10, 4},
               {11, 5}, {0xFFFFFFFEu, 5}, {0xFFFFFFFFu, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.want, lumo::LowerBound<lumo::IntKeyOrder>(entries.data(), n, c.key));
  }
  EXPECT_EQ(0, lumo::LowerBound<lumo::IntKeyOrder>(entries.data(), 0, 5));
}

TEST(NodeIndex, ExactSearchFindsEveryKeyAndNoOther) {
  std::vector<uint32_t> keys;
  for (uint32_t k = 1; k <= 201; k += 2) keys.push_back(k);
  const auto entries = IntEntries(keys);
  const int32_t n = static_cast<int32_t>(entries.size());
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_EQ(i, lumo::ExactSearch<lumo::IntKeyOrder>(entries.data(), n, keys[i]));
    EXPECT_EQ(-1, lumo::ExactSearch<lumo::IntKeyOrder>(entries.data(), n, keys[i] + 1));
  }
  EXPECT_EQ(-1, lumo::ExactSearch<lumo::IntKeyOrder>(entries.data(), n, 0));
  EXPECT_EQ(-1, lumo::ExactSearch<lumo::IntKeyOrder>(entries.data(), 0, 1));
}

// The text search stops at the first equal entry: every stored key must be
// found at its place, for every count, and the keys between them not at all
// (ties of the prefix included, which read the records).
TEST(NodeIndex, TextExactSearchFindsEveryKeyAndNoOther) {
  std::vector<std::string> stored;
  for (int i = 0; i < 60; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%010d.S%c", i % 3 == 0 ? 'A' : 'B', i / 3 * 2, 'H' + i % 3);
    stored.emplace_back(text);
  }
  std::sort(stored.begin(), stored.end());
  TextEntries records;
  for (const std::string& text : stored) records.Add(text + '\0', 0);
  const std::vector<lumo::IndexEntry>& entries = records.entries;
  for (int32_t n = 0; n <= static_cast<int32_t>(entries.size()); ++n) {
    for (size_t i = 0; i < stored.size(); ++i) {
      SCOPED_TRACE(stored[i] + " among " + std::to_string(n));
      const int32_t want = static_cast<int32_t>(i) < n ? static_cast<int32_t>(i) : -1;
      EXPECT_EQ(want, lumo::ExactSearch<lumo::TextKeyOrder>(
                          entries.data(), n, lumo::MakeTextProbe(stored[i].c_str())));
      const std::string shorter = stored[i].substr(0, stored[i].size() - 1);
      for (const std::string& absent : {stored[i] + "0", shorter}) {
        EXPECT_EQ(-1, lumo::ExactSearch<lumo::TextKeyOrder>(entries.data(), n,
                                                            lumo::MakeTextProbe(absent.c_str())));
      }
    }
  }
}

// Text entries compare by their 8-byte prefix and, on a tie, by the rest of
// the text read from the table's copy: every pair must order as strcmp does,
// and be equal exactly when the texts are.
TEST(NodeIndex, TextOrderIsUnsignedBytesWithPrefixFirst) {
  std::vector<std::string> texts = {
      "", "A", "AB", "ABC", "B", "a", "\x7F", "\x80", "\xFF", "ABCDEFG", "ABCDEFG\x80",
      "ABCDEFGH", "ABCDEFGHI", "ABCDEFGHJ", "ABCDEFGH\xFF", "ABCDEFGI", "ABCDEFGHIJKLMNOP",
      "0001234567.SH", "0001234567.SZ", "0001234568.SH", "ABCDEF", "ABCDEF\x01", "ABCDEFG"};
  // Each text stands at its own offset inside a record, as Insert keeps it;
  // the last two so long that their copies are too far from their records
  // for the entry word to say where they are.
  texts.push_back(std::string(300, 'A') + "x");
  texts.push_back(std::string(300, 'A') + "y");
  TextEntries records;
  for (size_t i = 0; i < texts.size(); ++i) {
    const lumo::IndexEntry& entry =
        records.Add(std::string(i, '.') + texts[i] + '\0', static_cast<uint32_t>(i));
    if (texts[i].size() >= lumo::kTextPrefixBytes) {
      EXPECT_STREQ(lumo::EntryKeyTail(entry), texts[i].c_str() + lumo::kTextPrefixBytes);
    }
    // The copy is what is compared: the record's bytes may change.
    std::fill(entry.record->data, entry.record->data + entry.record->length, '#');
  }
  const std::vector<lumo::IndexEntry>& entries = records.entries;
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      SCOPED_TRACE(texts[i] + " against " + texts[j]);
      const lumo::TextProbe probe = lumo::MakeTextProbe(texts[j].c_str());
      EXPECT_EQ(sign(lumo::TextKeyOrder::Compare(entries[i], probe)),
                sign(std::strcmp(texts[i].c_str(), texts[j].c_str())));
      // Short keys are compared a byte at a time, from 8 bytes on by word.
      const DataRef key{const_cast<char*>(texts[j].c_str()),
                        static_cast<uint32_t>(texts[j].size())};
      EXPECT_EQ(lumo::TextKeyEquals(entries[i], key), texts[i] == texts[j]);
    }
  }
}

}  // namespace
