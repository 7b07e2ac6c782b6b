// The component helpers of lumo_client.h over real tables: every scoped
// access pairs its brackets exactly once and frees the node on every path,
// the insert helpers answer what the raw calls answer, iteration follows
// insertion order, and keys own their bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumo_client.h"
#include "support/attempt.h"
#include "table/lumo_table.h"
#include "table/table_fixture.h"

namespace lumo_test {
namespace {

using lumo::client::IntKey;
using lumo::client::ReadAccess;
using lumo::client::Records;
using lumo::client::TextKey;
using lumo::client::WriteAccess;

// Passes every call to a real table and counts the record brackets, keeping
// the bytes of the last key given to EndUpdate and ReadUnlock.
class CountingTable final : public ILUMOTable {
 public:
  explicit CountingTable(ILUMOTable* table) : table_(table) {}
  ~CountingTable() = default;

  int32_t QueryInterface(const char* id, void** out) override {
    return table_->QueryInterface(id, out);
  }
  int32_t AddRef() override { return table_->AddRef(); }
  int32_t Release() override { return table_->Release(); }
  void Free() override { table_->Free(); }
  DataRef* Find(DataRef* key) override {
    ++finds;
    return table_->Find(key);
  }
  int32_t Insert(DataRef* key, DataRef* value) override { return table_->Insert(key, value); }
  DataRef* FindForUpdate(DataRef* key) override {
    ++for_updates;
    return table_->FindForUpdate(key);
  }
  int32_t EndUpdate(DataRef* key) override {
    ++end_updates;
    Keep(&last_end_update, key);
    return table_->EndUpdate(key);
  }
  uint32_t GetCount() override { return table_->GetCount(); }
  DataRef* GetAt(uint32_t index) override { return table_->GetAt(index); }
  int32_t ReadLock(DataRef* key) override {
    ++read_locks;
    return table_->ReadLock(key);
  }
  int32_t ReadUnlock(DataRef* key) override {
    ++read_unlocks;
    Keep(&last_read_unlock, key);
    return table_->ReadUnlock(key);
  }

  std::atomic<int> finds{0}, for_updates{0}, end_updates{0}, read_locks{0}, read_unlocks{0};
  std::string last_end_update, last_read_unlock;

 private:
  static void Keep(std::string* into, const DataRef* key) {
    *into =
        key->length == 4 ? std::string(key->data, 4) : std::string(key->data, key->length) + '|';
  }
  ILUMOTable* table_;
};

std::string IntBytes(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

// Ten nodes: keys 1 and 11 share node 1, key 2 sits on node 2, 21 is absent
// from node 1.
class AccessTest : public ::testing::Test {
 protected:
  AccessTest() : table_(10, 'I') {
    for (uint32_t key : {1u, 11u, 2u})
      EXPECT_GE(InsertInt(table_.get(), key, "v" + std::to_string(key)), 0);
  }

  // Another thread's update of key 11, which shares key 1's node: held back
  // while key 1's node is held, through once it is free.
  class OtherWriter {
   public:
    explicit OtherWriter(ILUMOTable* table) : table_(table) {}
    void ExpectHeldBack() { EXPECT_FALSE(Started().DoneWithin(kHeldBack)); }
    void ExpectThrough() { EXPECT_TRUE(Started().DoneWithin(kGetsThrough)); }

   private:
    // The one update attempt, started on first use.
    Attempt& Started() {
      if (!attempt_) {
        attempt_ =
            std::make_unique<Attempt>([this] { EXPECT_TRUE(WriteAccess(table_, IntKey(11))); });
      }
      return *attempt_;
    }

    ILUMOTable* table_;
    std::unique_ptr<Attempt> attempt_;
  };

  TableHolder table_;
};

TEST_F(AccessTest, ScopedWriteEndsItsUpdateOnceOnEveryPath) {
  using Access = WriteAccess<IntKey>;
  struct Path {
    const char* name;
    int for_updates;
    int end_updates;  // one for each FindForUpdate that found its record
    std::function<void(ILUMOTable*, OtherWriter&)> run;
  };
  const Path paths[] = {
      {"scope end", 1, 1,
       [](ILUMOTable* table, OtherWriter& other) {
         Access access(table, IntKey(1));
         ASSERT_TRUE(access);
         EXPECT_EQ("v1", std::string(access.data(), access.length()));
         other.ExpectHeldBack();
       }},
      {"early release", 1, 1,
       [](ILUMOTable* table, OtherWriter& other) {
         Access access(table, IntKey(1));
         ASSERT_TRUE(access);
         other.ExpectHeldBack();
         access.release();
         EXPECT_FALSE(access);
         EXPECT_EQ(nullptr, access.data());
         other.ExpectThrough();
         access.release();
       }},
      {"move construction", 1, 1,
       [](ILUMOTable* table, OtherWriter& other) {
         std::optional<Access> moved;
         {
           Access access(table, IntKey(1));
           other.ExpectHeldBack();
           moved.emplace(std::move(access));
           EXPECT_FALSE(access);  // NOLINT: the moved-from access is empty
         }
         ASSERT_TRUE(*moved);
         EXPECT_EQ("v1", std::string(moved->data(), moved->length()));
         other.ExpectHeldBack();
         moved.reset();
         other.ExpectThrough();
       }},
      {"move assignment", 2, 2,
       [](ILUMOTable* table, OtherWriter& other) {
         Access target(table, IntKey(2));
         ASSERT_TRUE(target);
         {
           Access access(table, IntKey(1));
           other.ExpectHeldBack();
           target = std::move(access);  // ends key 2's update first
         }
         EXPECT_EQ(1, target.key().value());
         other.ExpectHeldBack();
       }},
      {"exception", 1, 1,
       [](ILUMOTable* table, OtherWriter& other) {
         try {
           Access access(table, IntKey(1));
           other.ExpectHeldBack();
           throw std::runtime_error("update failed");
         } catch (const std::runtime_error&) {
         }
         other.ExpectThrough();
       }},
      {"absent key", 1, 0,
       [](ILUMOTable* table, OtherWriter& other) {
         Access access(table, IntKey(21));
         EXPECT_FALSE(access);
         EXPECT_EQ(nullptr, access.record());
         EXPECT_EQ(0u, access.length());
         other.ExpectThrough();
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    CountingTable counting(table_.get());
    OtherWriter other(table_.get());
    path.run(&counting, other);
    other.ExpectThrough();
    EXPECT_EQ(path.for_updates, counting.for_updates.load());
    EXPECT_EQ(path.end_updates, counting.end_updates.load());
    if (path.end_updates > 0) {
      EXPECT_EQ(IntBytes(1), counting.last_end_update);
    }
  }
}

TEST_F(AccessTest, ScopedReadPairsItsLockForPresentAndAbsentKeys) {
  CountingTable counting(table_.get());
  OtherWriter other(table_.get());
  {
    ReadAccess absent(&counting, IntKey(21));
    EXPECT_FALSE(absent);
    EXPECT_TRUE(absent.locked());
    EXPECT_EQ(nullptr, absent.data());
    other.ExpectHeldBack();
  }
  other.ExpectThrough();
  EXPECT_EQ(1, counting.read_locks.load());
  EXPECT_EQ(1, counting.read_unlocks.load());
  EXPECT_EQ(IntBytes(21), counting.last_read_unlock);

  {
    std::optional<ReadAccess<IntKey>> moved;
    {
      ReadAccess present(&counting, IntKey(1));
      ASSERT_TRUE(present);
      moved.emplace(std::move(present));
    }
    ASSERT_TRUE(*moved);
    EXPECT_EQ("v1", std::string(moved->data(), moved->length()));
    // Readers of one node proceed together; a writer waits for them.
    Attempt reader([&] {
      ReadAccess same_node(table_.get(), IntKey(11));
      EXPECT_EQ("v11", std::string(same_node.data(), same_node.length()));
    });
    EXPECT_TRUE(reader.DoneWithin(kGetsThrough));
    OtherWriter writer(table_.get());
    writer.ExpectHeldBack();
    moved->release();
    EXPECT_FALSE(moved->locked());
    writer.ExpectThrough();
  }
  EXPECT_EQ(2, counting.read_locks.load());
  EXPECT_EQ(2, counting.read_unlocks.load());
  EXPECT_EQ(2, counting.finds.load());
  EXPECT_EQ(IntBytes(1), counting.last_read_unlock);
}

TEST_F(AccessTest, ScopedWritesOfOneNodeExcludeEachOther) {
  {
    WriteAccess held(table_.get(), IntKey(1));
    ASSERT_TRUE(held);
    Attempt other_node([&] { EXPECT_TRUE(WriteAccess(table_.get(), IntKey(2))); });
    EXPECT_TRUE(other_node.DoneWithin(kGetsThrough));
    OtherWriter same_node(table_.get());
    same_node.ExpectHeldBack();
    held.release();
    same_node.ExpectThrough();
  }
  // Text keys, all in one node: two threads change one counter, each under
  // its own key's write access; ThreadSanitizer sees a race if they overlap.
  TableHolder text(1, 'S');
  ASSERT_GE(InsertText(text.get(), "AAPL"), 0);
  ASSERT_GE(InsertText(text.get(), "MSFT"), 0);
  constexpr int kRounds = 2000;
  int counter = 0;
  auto update = [&](const char* symbol) {
    const TextKey key(symbol);
    for (int i = 0; i < kRounds; ++i) {
      WriteAccess access(text.get(), key);
      ASSERT_TRUE(access);
      ++counter;
    }
  };
  std::thread first(update, "AAPL");
  std::thread second(update, "MSFT");
  first.join();
  second.join();
  EXPECT_EQ(2 * kRounds, counter);
}

// The raw call for a record whose key text lies at `offset`.
int32_t RawInsertText(ILUMOTable* table, std::string record, size_t offset) {
  DataRef key{record.data() + offset, static_cast<uint32_t>(std::strlen(record.data() + offset))};
  DataRef value{record.data(), static_cast<uint32_t>(record.size())};
  return table->Insert(&key, &value);
}

TEST(InsertHelpers, TextInsertAnswersWhatTheRawCallAnswers) {
  using namespace std::string_literals;
  struct Case {
    std::string record;
    size_t offset;
    std::string key;
  };
  const Case cases[] = {
      {"AAPL\0 101.5"s, 0, "AAPL"},
      {"..\0MSFT\0 33.25"s, 3, "MSFT"},
      {"IBM\0"s, 0, "IBM"},
      {"AAPL\0 other bytes"s, 0, "AAPL"},  // present already
      {"tail: ZZ\0"s, 6, "ZZ"},
      {"\0empty key"s, 0, ""},
      {"abcdefghijklmnopqrstuvwxyz0123456789-long-symbol\0"s, 0,
       "abcdefghijklmnopqrstuvwxyz0123456789-long-symbol"},
  };
  TableHolder helped(3, 'S');
  TableHolder raw(3, 'S');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const int32_t answer =
        lumo::client::InsertText(helped.get(), c.record.data(), c.record.size(), c.offset);
    EXPECT_EQ(RawInsertText(raw.get(), c.record, c.offset), answer);
    const std::optional<std::string> stored =
        Bytes(lumo::client::ReadAccess(helped.get(), TextKey(c.key)).record());
    EXPECT_TRUE(stored.has_value());
    if (answer >= 0) {
      EXPECT_EQ(c.record, stored);
    }
  }
  EXPECT_EQ(raw->GetCount(), helped->GetCount());

  // The key text and its NUL must lie inside the record.
  const std::string record = "ABCD"s;
  const size_t refused[] = {4, 5, 1000};
  for (size_t offset : refused) {
    EXPECT_EQ(LUMO_INSERT_BAD_KEY,
              lumo::client::InsertText(helped.get(), record.data(), record.size(), offset))
        << offset;
  }
  EXPECT_EQ(LUMO_INSERT_BAD_KEY,
            lumo::client::InsertText(helped.get(), record.data(), record.size(), 1));  // no NUL
  EXPECT_EQ(LUMO_INSERT_BAD_KEY, lumo::client::InsertText(helped.get(), nullptr, 4, 0));
  EXPECT_EQ(LUMO_INSERT_BAD_KEY,
            lumo::client::InsertText(helped.get(), "K\0"s.data(), size_t{1} << 32, 0));
  EXPECT_EQ(raw->GetCount(), helped->GetCount());
}

TEST(InsertHelpers, IntInsertAnswersWhatTheRawCallAnswers) {
  TableHolder helped(1, 'I');
  TableHolder raw(1, 'I');
  const uint32_t keys[] = {5, 3, 9, 3, 0xFFFFFFFFu, 1};
  for (uint32_t key : keys) {
    const std::string value = "record " + std::to_string(key);
    EXPECT_EQ(InsertInt(raw.get(), key, value),
              lumo::client::Insert(helped.get(), key, value.data(), value.size()))
        << key;
  }
  EXPECT_EQ(raw->GetCount(), helped->GetCount());
  EXPECT_EQ("record 9", FindInt(helped.get(), 9));
  const char empty = 0;
  EXPECT_GE(lumo::client::Insert(helped.get(), 77, &empty, 0), 0);
  EXPECT_EQ("", FindInt(helped.get(), 77));
  EXPECT_EQ(LUMO_INSERT_BAD_KEY, lumo::client::Insert(helped.get(), 78, &empty, size_t{1} << 32));
  EXPECT_EQ(std::nullopt, FindInt(helped.get(), 78));
}

TEST(RecordIteration, VisitsEveryRecordInInsertionOrder) {
  TableHolder table(8, 'I');
  for (const DataRef& record : Records(table.get()))
    FAIL() << "an empty table has no records: " << record.length;
  std::vector<uint32_t> inserted;
  for (uint32_t i = 0; i < 250; ++i) {
    const uint32_t key = i * 7919u % 1000u;
    ASSERT_GE(lumo::client::Insert(table.get(), key, &key, sizeof key), 0);
    inserted.push_back(key);
  }
  std::vector<uint32_t> seen;
  for (const DataRef& record : Records(table.get())) {
    uint32_t key = 0;
    ASSERT_EQ(sizeof key, record.length);
    std::memcpy(&key, record.data, sizeof key);
    seen.push_back(key);
    // Records inserted meanwhile come after the ones counted at the start.
    const uint32_t later = 1000 + key;
    if (seen.size() == 1) {
      ASSERT_GE(lumo::client::Insert(table.get(), later, &later, sizeof later), 0);
    }
  }
  EXPECT_EQ(inserted, seen);
  EXPECT_EQ(251u, table->GetCount());
}

// Whether the key's text lies inside the key object itself.
bool Inside(TextKey& key) {
  const char* data = key.ref()->data;
  const char* object = reinterpret_cast<const char*>(&key);
  return data >= object && data + key.ref()->length < object + sizeof key;
}

TEST(Keys, OwnTheirBytesAndKeepShortTextsInside) {
  const std::string short_text(TextKey::kInline, 's');
  const std::string long_text(TextKey::kInline + 1, 'l');
  std::optional<TextKey> source(std::in_place, short_text);
  TextKey copy = *source;
  TextKey assigned("x");
  assigned = copy;
  std::optional<TextKey> long_source(std::in_place, long_text);
  TextKey long_copy = *long_source;
  for (TextKey* key : {&*source, &copy, &assigned}) {
    EXPECT_FALSE(key->on_heap());
    EXPECT_TRUE(Inside(*key));
  }
  EXPECT_TRUE(long_copy.on_heap());
  EXPECT_FALSE(Inside(long_copy));
  EXPECT_NE(long_source->ref()->data, long_copy.ref()->data);
  source.reset();
  long_source.reset();

  struct Case {
    TextKey* key;
    const std::string& text;
  };
  for (const Case& c :
       {Case{&copy, short_text}, Case{&assigned, short_text}, Case{&long_copy, long_text}}) {
    const DataRef* ref = c.key->ref();
    ASSERT_EQ(c.text.size(), ref->length);
    EXPECT_EQ(c.text, std::string(ref->data, ref->length));
    EXPECT_EQ('\0', ref->data[ref->length]);
    EXPECT_EQ(c.text, c.key->text());
  }
  TextKey moved = std::move(long_copy);
  EXPECT_EQ(long_text, moved.text());
  EXPECT_EQ("", long_copy.text());  // NOLINT: a moved-from key holds the empty text
  EXPECT_EQ(0u, long_copy.ref()->length);

  TextKey empty{std::string_view()};
  EXPECT_EQ(0u, empty.ref()->length);
  EXPECT_EQ('\0', empty.ref()->data[0]);

  IntKey key(0xFFFFFFFFu);
  IntKey key_copy = key;
  const DataRef* ref = key_copy.ref();
  EXPECT_EQ(IntBytes(0xFFFFFFFFu), std::string(ref->data, 4));
  EXPECT_NE(key.ref()->data, ref->data);
}

// Keys found through the helpers reach the records a raw insert stored.
TEST(Keys, FindWhatTheRawInsertStored) {
  TableHolder text(1000, 'S');
  ASSERT_GE(InsertText(text.get(), "abcdefghij", " payload"), 0);
  EXPECT_TRUE(ReadAccess(text.get(), TextKey("abcdefghij")));
  EXPECT_TRUE(WriteAccess(text.get(), TextKey(std::string("abcdefghij"))));
  EXPECT_FALSE(ReadAccess(text.get(), TextKey("abcdefghi")));
}

}  // namespace
}  // namespace lumo_test
