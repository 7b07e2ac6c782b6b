// What lumo_client.h states of stored records, over real tables: their bytes
// start 16-byte aligned whatever the key and length, so As<T>() views a T of
// that alignment; and KeyOf gives back the key a record was inserted under.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumo_client.h"
#include "table/table_fixture.h"

namespace lumo_test {
namespace {

using lumo::client::IntKey;
using lumo::client::TextKey;

struct alignas(16) Aligned16 {
  char bytes[16];
};

bool On16(const void* bytes) { return reinterpret_cast<std::uintptr_t>(bytes) % 16 == 0; }

// Record lengths around the 16-byte steps a record takes, and text keys
// around the 7 bytes an index entry keeps and the 0xFE-byte reach of a near
// copy of the rest.
const uint32_t kLengths[] = {1, 7, 15, 16, 17, 31, 100, 128, 1000};
const std::size_t kTextLengths[] = {1, 6, 7, 8, 14, 15, 40, 252, 253, 300};

TEST(StoredRecords, StartOn16ByteBoundaries) {
  TableHolder ints(3, 'I');
  TableHolder texts(3, 'S');
  uint32_t next_id = 0;
  for (const uint32_t length : kLengths) {
    const std::string bytes(length, 'x');
    ASSERT_GE(InsertInt(ints.get(), next_id++, bytes), 0);
  }
  for (const std::size_t text_length : kTextLengths) {
    for (const uint32_t extra : kLengths) {
      // The key text first, then its NUL, then the rest of the record.
      std::string record = std::string(text_length, 'k') + std::to_string(extra);
      record += std::string(1, '\0') + std::string(extra, 'v');
      ASSERT_GE(lumo::client::InsertText(texts.get(), record.data(), record.size(), 0), 0);
    }
  }
  for (ILUMOTable* table : {static_cast<ILUMOTable*>(ints.get()), static_cast<ILUMOTable*>(texts.get())}) {
    const lumo::client::TableRef ref(table);
    ASSERT_GT(table->GetCount(), 0u);
    for (const DataRef& record : lumo::client::Records(ref)) {
      SCOPED_TRACE(record.length);
      EXPECT_TRUE(On16(record.data));
      EXPECT_EQ(record.length >= sizeof(Aligned16),
                lumo::client::RecordAs<Aligned16>(&record) != nullptr);
    }
  }
  // The brackets hand out the same records.
  if (lumo::client::WriteAccess write{ints.get(), IntKey(7)}) {
    EXPECT_TRUE(On16(write.data()));
    EXPECT_NE(nullptr, write.As<Aligned16>());
  } else {
    ADD_FAILURE() << "key 7 absent";
  }
}

// A record's key from the table: the key each record was inserted under,
// long text keys too; nothing for a key kind the table refuses, another
// table's record, a null record or no table.
TEST(StoredRecords, KeyOfGivesBackTheInsertedKey) {
  TableHolder ints(3, 'I');
  TableHolder texts(3, 'S');
  const std::vector<uint32_t> ids = {0, 7, 4000000000u};
  for (const uint32_t id : ids) ASSERT_GE(InsertInt(ints.get(), id, "quote"), 0);
  std::vector<std::string> symbols;
  for (const std::size_t length : kTextLengths) symbols.push_back(std::string(length, 'A') + "Z");
  for (const std::string& symbol : symbols) ASSERT_GE(InsertText(texts.get(), symbol, "quote"), 0);

  const lumo::client::TableRef int_ref(ints.get());
  const lumo::client::TableRef text_ref(texts.get());
  for (uint32_t i = 0; i < ids.size(); ++i) {
    const std::optional<IntKey> key = lumo::client::KeyOf<IntKey>(int_ref, ints->GetAt(i));
    ASSERT_TRUE(key.has_value()) << i;
    EXPECT_EQ(ids[i], key->value());
    EXPECT_FALSE(lumo::client::KeyOf<TextKey>(int_ref, ints->GetAt(i)).has_value());
  }
  for (uint32_t i = 0; i < symbols.size(); ++i) {
    const std::optional<TextKey> key = lumo::client::KeyOf<TextKey>(text_ref, texts->GetAt(i));
    ASSERT_TRUE(key.has_value()) << symbols[i];
    EXPECT_EQ(symbols[i], key->text());
    EXPECT_FALSE(lumo::client::KeyOf<IntKey>(text_ref, texts->GetAt(i)).has_value());
  }
  // Also from a TableRef that makes the table's calls, and while the record
  // is held for writing.
  const lumo::client::TableRef table_calls(ints.get(), lumo::client::TableRef::kTableCallsOnly);
  if (lumo::client::WriteAccess write{table_calls, IntKey(7)}) {
    EXPECT_EQ(7u, lumo::client::KeyOf<IntKey>(table_calls, write.record())->value());
  } else {
    ADD_FAILURE() << "key 7 absent";
  }

  TableHolder other(3, 'I');
  ASSERT_GE(InsertInt(other.get(), 7, "quote"), 0);
  EXPECT_FALSE(lumo::client::KeyOf<IntKey>(int_ref, other->GetAt(0)).has_value());
  EXPECT_FALSE(lumo::client::KeyOf<IntKey>(int_ref, nullptr).has_value());
  EXPECT_FALSE(lumo::client::KeyOf<IntKey>(lumo::client::TableRef(), ints->GetAt(0)).has_value());
}

}  // namespace
}  // namespace lumo_test
