/*
 * These tests exercise the table from one thread and check two orders side by side: the return
 * value of Insert is a place in the sorted index of the key's node, while GetAt numbers the
 * records in order of insertion. Many tests use a single node, so that returned places can be
 * predicted exactly. Others use several nodes or text keys to check hashing, the rewriting of the
 * caller's key and refused input. The last group grows the index and the record list and checks
 * that earlier records stay reachable, at unchanged addresses where pointers were saved.
 */
#include "table/lumo_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "table/key_hash.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

// Key 3 sorts before 5, so both first inserts answer 0, yet GetAt(0) still gives "five" because it
// was inserted first. The duplicate adds no record and leaves the old payload in place.
TEST(TableInsert, PositionsFollowSortedOrderInOneNode) {
  TableHolder table(1, 'I');
  EXPECT_EQ(0, InsertInt(table.get(), 5, "five"));
  EXPECT_EQ(0, InsertInt(table.get(), 3, "three"));
  EXPECT_EQ(2, InsertInt(table.get(), 9, "nine"));
  EXPECT_EQ(LUMO_INSERT_DUPLICATE, InsertInt(table.get(), 3, "again"));
  EXPECT_EQ(3u, table->GetCount());
  EXPECT_EQ("five", Bytes(table->GetAt(0)));
  EXPECT_EQ("three", Bytes(table->GetAt(1)));
  EXPECT_EQ("nine", Bytes(table->GetAt(2)));
  EXPECT_EQ(std::nullopt, Bytes(table->GetAt(3)));
  EXPECT_EQ("three", FindInt(table.get(), 3));
  // The node holds 3, 5, 9 by now, so 6 takes place 2 and 9 moves to 3.
  EXPECT_EQ(2, InsertInt(table.get(), 6, "six"));  // between 5 and 9
}

// As signed numbers the two large keys would be negative and sort before 1, answering 0. Unsigned,
// 0x80000000 falls between 1 and 0xFFFFFFFF, hence place 1.
TEST(TableInsert, IntegerKeysCompareUnsigned) {
  TableHolder table(1, 'I');
  EXPECT_EQ(0, InsertInt(table.get(), 1, "one"));
  EXPECT_EQ(1, InsertInt(table.get(), 0xFFFFFFFFu, "max"));
  EXPECT_EQ(1, InsertInt(table.get(), 0x80000000u, "half"));
  EXPECT_EQ("max", FindInt(table.get(), 0xFFFFFFFFu));
}

// "IB" goes before "IBM" because a prefix sorts first. With signed chars the 0xC0 byte would be
// negative and answer 0; unsigned it lands at 2, and "MSFT" then pushes it to 3.
TEST(TableInsert, TextKeysCompareAsUnsignedBytesPrefixFirst) {
  TableHolder table(1, 'S');
  EXPECT_EQ(0, InsertText(table.get(), "IBM"));
  EXPECT_EQ(0, InsertText(table.get(), "IB"));
  EXPECT_EQ(2, InsertText(table.get(), "\xC0XY"));  // above every ASCII byte
  EXPECT_EQ(2, InsertText(table.get(), "MSFT"));
  EXPECT_EQ(LUMO_INSERT_DUPLICATE, InsertText(table.get(), "IBM", "other payload"));
  EXPECT_EQ(4u, table->GetCount());
}

TEST(TableInsert, TextKeyMovesIntoTheStoredCopy) {
  TableHolder table(1000, 'S');
  // The initializer fills the rest of the array with zeros, which supplies the NUL that a text key
  // needs inside its value.
  char record[16] = "xxAAPL";  // key text at offset 2, NUL inside the value
  DataRef key{record + 2, 4};
  DataRef value{record, sizeof record};
  ASSERT_GE(table->Insert(&key, &value), 0);
  DataRef* stored = table->Find(&key);
  ASSERT_NE(nullptr, stored);
  // Insert rewrites the caller's DataRef to the same offset, 2, inside the stored copy. That is
  // why the lookup through this key still works once the buffer is overwritten.
  EXPECT_EQ(stored->data + 2, key.data);
  EXPECT_NE(record + 2, key.data);
  std::memset(record, 'z', sizeof record);  // the caller may reuse its buffer
  EXPECT_EQ(stored, table->Find(&key));
  const std::string symbol = "AAPL";
  DataRef fresh = TextKeyRef(symbol);
  EXPECT_EQ(stored, table->Find(&fresh));
  EXPECT_EQ("AAPL", std::string(stored->data + 2));
}

TEST(TableInsert, IntegerKeyStaysWithTheCaller) {
  TableHolder table(7, 'I');
  uint32_t id = 42;
  DataRef key = IntKeyRef(id);
  char value[] = "payload";
  DataRef value_ref{value, sizeof value};
  ASSERT_EQ(0, table->Insert(&key, &value_ref));
  // An integer key is not redirected into the stored value, which need not contain the key at all.
  EXPECT_EQ(reinterpret_cast<char*>(&id), key.data);
}

TEST(TableInsert, OtherKeyTypesBehaveAsText) {
  for (char type : {'X', 'C', '\0'}) {
    // Cast to a number so that the NUL type shows up legibly in a failure trace.
    SCOPED_TRACE(static_cast<int>(type));
    TableHolder table(13, type);
    std::string record = std::string("GOOG") + '\0' + "data";
    DataRef key{record.data(), 4};
    DataRef value{record.data(), static_cast<uint32_t>(record.size())};
    ASSERT_GE(table->Insert(&key, &value), 0);
    EXPECT_NE(record.data(), key.data);  // moved into the copy
    record.assign(record.size(), '#');   // so the index no longer sees the caller's text
    EXPECT_EQ(std::string("GOOG") + '\0' + "data", FindText(table.get(), "GOOG"));
    EXPECT_EQ(LUMO_INSERT_DUPLICATE, InsertText(table.get(), "GOOG"));
  }
}

// A text key must lie within its value together with its terminating NUL. With "KEY" at offset 0,
// a value of 3 bytes holds the letters but not the NUL at offset 3, so it is refused.
TEST(TableInsert, TextKeyOutsideItsValueIsRefused) {
  TableHolder table(3, 'S');
  std::string record = std::string("KEY") + '\0' + "rest";
  struct Case {
    const char* name;
    DataRef key;
    DataRef value;
  } cases[] = {
      {"key before the value", {record.data(), 3}, {record.data() + 1, 6}},
      {"key after the value", {record.data() + 4, 4}, {record.data(), 4}},
      {"NUL outside the value", {record.data(), 3}, {record.data(), 3}},
      {"empty value", {record.data(), 3}, {record.data(), 0}},
      {"null value bytes", {record.data(), 3}, {nullptr, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show that a refused insert leaves the caller's key pointer as it was.
    char* const before = c.key.data;
    EXPECT_EQ(LUMO_INSERT_BAD_KEY, table->Insert(&c.key, &c.value));
    EXPECT_EQ(before, c.key.data);
    EXPECT_EQ(0u, table->GetCount());
  }
  EXPECT_EQ(std::nullopt, FindText(table.get(), "KEY"));
  EXPECT_EQ(0, InsertText(table.get(), "KEY"));  // the table still works
}

TEST(TableInsert, ZeroLengthValueIsStored) {
  TableHolder table(5, 'I');
  uint32_t key_value = 8;
  DataRef key = IntKeyRef(key_value);
  DataRef value{nullptr, 0};
  EXPECT_EQ(0, table->Insert(&key, &value));
  DataRef* stored = table->Find(&key);
  ASSERT_NE(nullptr, stored);
  EXPECT_EQ(0u, stored->length);
  // A null, empty value is accepted for an integer key, and the stored record still has a non-null
  // data pointer. Callers must go by the length.
  EXPECT_NE(nullptr, stored->data);
}

// Records of 128 bytes (with a key of up to 14 bytes) take 160 bytes, so in
// a record block they alternate between two places in a line: the table's
// first record has its DataRef on a line start, and so every other one after
// it in the block (the first block holds 25), whose change count and first
// 48 bytes then share that line.
TEST(TableInsert, EveryOtherRecordOf128BytesStartsALine) {
  for (const char type : {'I', 'S'}) {
    SCOPED_TRACE(type);
    TableHolder table(3, type);
    constexpr uint32_t kRecords = 25;
    for (uint32_t i = 0; i < kRecords; ++i) {
      const std::string symbol = "6000" + std::to_string(10 + i) + ".SH";  // 11 bytes
      // The text record is the symbol, a NUL and the filler: size + 1 + (127 - size) = 128 bytes,
      // the same length as the integer case.
      ASSERT_GE(type == 'I' ? InsertInt(table.get(), i, std::string(128, 'r'))
                            : InsertText(table.get(), symbol, std::string(127 - symbol.size(), 'r')),
                0);
    }
    for (uint32_t i = 0; i < kRecords; ++i) {
      const auto at = reinterpret_cast<uintptr_t>(table->GetAt(i));
      // A step of 160 bytes leaves 32 modulo 64, so record 1 is at 32 and record 2, at 320, is
      // back at 0.
      EXPECT_EQ(i % 2 == 0 ? 0u : 32u, at % 64) << "record " << i;
      EXPECT_EQ(128u, table->GetAt(i)->length);
    }
  }
}

TEST(TableFind, EmptyTableFindsNothing) {
  for (char type : {'I', 'S'}) {
    TableHolder table(10, type);
    EXPECT_EQ(0u, table->GetCount());
    EXPECT_EQ(nullptr, table->GetAt(0));
    EXPECT_EQ(nullptr, table->GetAt(0xFFFFFFFFu));
    // Both key sources are declared outside the choice below, because a DataRef only points at
    // them and they must outlive the lookup.
    uint32_t int_key = 0;
    const std::string text = "none";
    DataRef key = type == 'I' ? IntKeyRef(int_key) : TextKeyRef(text);
    EXPECT_EQ(nullptr, table->Find(&key));
  }
}

TEST(TableFind, AnotherLengthMaySearchAnotherNode) {
  TableHolder table(1000, 'S');
  ASSERT_GE(InsertText(table.get(), "abc"), 0);
  DataRef same{const_cast<char*>("abc"), 3};
  DataRef shorter{const_cast<char*>("abc"), 2};  // hashes "ab": another node
  const lumo::NodeModulo nodes(1000);
  // Confirms the premise first: if both lengths hashed to one node, the miss below would not show
  // that the length selects the node.
  ASSERT_NE(lumo::NodeOfKey(same, false, nodes), lumo::NodeOfKey(shorter, false, nodes));
  EXPECT_NE(nullptr, table->Find(&same));
  EXPECT_EQ(nullptr, table->Find(&shorter));
}

TEST(TableGrowth, IndexAndRecordListGrowAndRecordsKeepTheirAddresses) {
  TableHolder table(1, 'I');
  std::vector<DataRef*> seen;
  for (uint32_t k = 0; k < 50; ++k) {
    // Even keys arrive in ascending order, so each goes to the end of the node and its sorted
    // place equals its insertion number k.
    ASSERT_EQ(static_cast<int32_t>(k), InsertInt(table.get(), k * 2, std::to_string(k * 2)));
    seen.push_back(table->GetAt(k));
  }
  // The 51st entry of the node makes its index grow and moves entries up.
  EXPECT_EQ(1, InsertInt(table.get(), 1, "1"));
  for (uint32_t k = 0; k < 50; ++k) {
    uint32_t key = k * 2;
    DataRef ref = IntKeyRef(key);
    ASSERT_EQ(seen[k], table->Find(&ref)) << key;
    EXPECT_EQ(std::to_string(key), Bytes(seen[k]));
  }
  // 50 even keys, the key 1 and these 49 make exactly 100 records, which fills the list without
  // growing it.
  for (uint32_t k = 51; k < 100; ++k) ASSERT_GE(InsertInt(table.get(), 1000 + k, "x"), 0);
  EXPECT_EQ(100u, table->GetCount());
  EXPECT_EQ(100u, table->record_capacity());
  ASSERT_GE(InsertInt(table.get(), 5000, "101st"), 0);  // the 101st record
  EXPECT_EQ(200u, table->record_capacity());
  for (uint32_t k = 101; k < 150; ++k) ASSERT_GE(InsertInt(table.get(), 6000 + k, "x"), 0);
  EXPECT_EQ(150u, table->record_count());
  EXPECT_EQ(200u, table->record_capacity());
  // Growing the list must not move the records themselves, since callers keep the pointers they
  // were given.
  for (uint32_t k = 0; k < 50; ++k) EXPECT_EQ(seen[k], table->GetAt(k));
  EXPECT_EQ("101st", Bytes(table->GetAt(100)));
  EXPECT_EQ(nullptr, table->GetAt(table->GetCount()));
}

TEST(TableGrowth, ManyNodesKeepEveryRecordReachable) {
  for (char type : {'I', 'S'}) {
    SCOPED_TRACE(type);
    TableHolder table(7, type);
    constexpr uint32_t kRecords = 2000;  // about 285 per node: several growths each
    for (uint32_t k = 0; k < kRecords; ++k) {
      // 100003 is prime and k stays below it, so no two products share a remainder. The largest
      // product, 1999 * 7919, fits in 32 bits.
      const uint32_t key = (k * 7919u) % 100003u;  // scattered, unique
      const std::string payload = "rec" + std::to_string(key);
      ASSERT_GE(type == 'I' ? InsertInt(table.get(), key, payload)
                            : InsertText(table.get(), std::to_string(key), payload),
                0);
    }
    ASSERT_EQ(kRecords, table->GetCount());
    for (uint32_t k = 0; k < kRecords; ++k) {
      const uint32_t key = (k * 7919u) % 100003u;
      const auto found =
          type == 'I' ? FindInt(table.get(), key) : FindText(table.get(), std::to_string(key));
      ASSERT_TRUE(found.has_value()) << key;
      // A substring search serves both types, as a text record also carries its key ahead of the
      // payload.
      EXPECT_NE(std::string::npos, found->find("rec" + std::to_string(key)));
      // Insertion order holds across nodes too: the k-th insert is GetAt(k), whichever node its
      // key hashed to.
      EXPECT_EQ(found, Bytes(table->GetAt(k)));
    }
  }
}

}  // namespace
}  // namespace lumo_test
