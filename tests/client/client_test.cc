// The component helpers of lumo_client.h over real tables: every scoped
// access pairs its brackets exactly once and frees the node on every path,
// the insert helpers answer what the raw calls answer, iteration follows
// insertion order, and keys own their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumo_client.h"
#include "support/attempt.h"
#include "table/lumo_table.h"
#include "table/table_fixture.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace lumo_test {
namespace {

using lumo::client::IntKey;
using lumo::client::ReadAccess;
using lumo::client::Records;
using lumo::client::TextKey;
using lumo::client::WriteAccess;

// Passes every call to a real table and counts the record brackets, keeping
// the bytes of the last key given to EndUpdate and ReadUnlock. Without
// `offer_extension` it answers QueryInterface without writing, as a table
// without the extension does; with it, it hands out a counting extension
// that forwards to the real table's.
class CountingTable final : public ILUMOTable {
 public:
  // `ext_` is handed `this` before construction has finished, so its constructor may only store
  // the pointer. The wrapped table is borrowed: nothing here frees it when the wrapper goes, and a
  // test can wrap one table again for each way.
  explicit CountingTable(ILUMOTable* table, bool offer_extension = false)
      : table_(table), ext_(this), offer_(offer_extension) {}
  ~CountingTable() = default;

  // The answer is 1 whether or not an extension is handed out, so a caller can tell the two apart
  // only by `*out` and has to set it to null beforehand.
  int32_t QueryInterface(const char* id, void** out) override {
    // The pointer goes out as an ILUMOTableExt*, because the caller casts the void* straight back
    // to that type; the address of the concrete class must not be stored in its place.
    if (offer_ && id != nullptr && out != nullptr && std::strcmp(id, LUMO_ID_TABLE_EXT) == 0) {
      *out = static_cast<ILUMOTableExt*>(&ext_);
    }
    return 1;
  }
  int32_t AddRef() override { return table_->AddRef(); }
  int32_t Release() override { return table_->Release(); }
  void Free() override { table_->Free(); }
  DataRef* Find(DataRef* key) override {
    ++finds;
    return table_->Find(key);
  }
  int32_t Insert(DataRef* key, DataRef* value) override { return table_->Insert(key, value); }
  // Counted before the result is known, so a call that finds no record still counts as a take. A
  // test on an absent key therefore expects one take and no give.
  DataRef* FindForUpdate(DataRef* key) override {
    ++for_updates;
    return table_->FindForUpdate(key);
  }
  // The key's bytes are copied rather than its pointer, since the key object may be gone by the
  // time a test looks at them.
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

  // Write and read sides taken and given back, whichever way.
  int write_takes() const { return for_updates + ext_.acquire_writes; }
  int write_gives() const { return end_updates + ext_.release_writes; }
  int read_takes() const { return read_locks + ext_.acquire_reads; }
  int read_gives() const { return read_unlocks + ext_.release_reads; }
  // Calls of the other way than the one offered.
  int table_bracket_calls() const { return for_updates + end_updates + read_locks + read_unlocks; }
  int extension_calls() const {
    return ext_.acquire_writes + ext_.release_writes + ext_.acquire_reads + ext_.release_reads +
           ext_.batches + ext_.copies + ext_.keys_of + ext_.polls;
  }
  int copies() const { return ext_.copies; }
  int keys_of() const { return ext_.keys_of; }

  // The counters are atomic but the two strings are not, so calls of EndUpdate or ReadUnlock on
  // one wrapper must not overlap each other or a read of the strings.
  std::atomic<int> finds{0}, for_updates{0}, end_updates{0}, read_locks{0}, read_unlocks{0};
  std::string last_end_update, last_read_unlock;

 private:
  class CountingExt final : public ILUMOTableExt {
   public:
    explicit CountingExt(CountingTable* owner) : owner_(owner) {}
    ~CountingExt() = default;
    int32_t QueryInterface(const char* id, void** out) override {
      return owner_->QueryInterface(id, out);
    }
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    char KeyType() override { return Real()->KeyType(); }
    uint32_t NodeOf(const DataRef* key) override { return Real()->NodeOf(key); }
    const DataRef* AcquireRead(const DataRef* key) override {
      ++acquire_reads;
      return Real()->AcquireRead(key);
    }
    int32_t ReleaseRead(const DataRef* record) override {
      ++release_reads;
      return Real()->ReleaseRead(record);
    }
    DataRef* AcquireWrite(const DataRef* key) override {
      ++acquire_writes;
      return Real()->AcquireWrite(key);
    }
    int32_t ReleaseWrite(const DataRef* record) override {
      ++release_writes;
      return Real()->ReleaseWrite(record);
    }
    uint32_t FindMany(const DataRef* keys, uint32_t count, DataRef** records) override {
      ++batches;
      return Real()->FindMany(keys, count, records);
    }
    uint32_t ReadMany(const DataRef* keys, uint32_t count, LumoReadFn fn, void* context) override {
      ++batches;
      return Real()->ReadMany(keys, count, fn, context);
    }
    int64_t CopyOut(const DataRef* key, uint32_t offset, void* out, uint32_t length) override {
      ++copies;
      return Real()->CopyOut(key, offset, out, length);
    }
    int64_t KeyOf(const DataRef* record, void* out, uint32_t capacity) override {
      ++keys_of;
      return Real()->KeyOf(record, out, capacity);
    }
    uint32_t CopyMany(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                      uint32_t length, uint32_t stride, int64_t* copied) override {
      ++batches;
      return Real()->CopyMany(keys, count, offset, out, length, stride, copied);
    }

    int32_t CopyBasket(const DataRef* keys, uint32_t count, uint32_t offset, void* out,
                       uint32_t length, uint32_t stride, int64_t* copied) override {
      ++batches;
      return Real()->CopyBasket(keys, count, offset, out, length, stride, copied);
    }
    int64_t ChangedSince(uint64_t* cursor, uint32_t words, LumoChangedFn fn,
                         void* context) override {
      ++polls;
      return Real()->ChangedSince(cursor, words, fn, context);
    }

    std::atomic<int> acquire_reads{0}, release_reads{0}, acquire_writes{0}, release_writes{0},
        batches{0}, copies{0}, keys_of{0}, polls{0};

   private:
    // `out` starts null because a table without the extension leaves it unwritten. The callers use
    // the result unchecked, so a wrapper made with `offer_extension` must wrap a table that really
    // has the extension.
    ILUMOTableExt* Real() {
      void* out = nullptr;
      owner_->table_->QueryInterface(LUMO_ID_TABLE_EXT, &out);
      return static_cast<ILUMOTableExt*>(out);
    }
    CountingTable* owner_;
  };

  // A key of 4 bytes is kept bare, which makes it comparable with IntBytes; any other length gets
  // a '|' at the end, so "IBM" is kept as "IBM|".
  static void Keep(std::string* into, const DataRef* key) {
    *into =
        key->length == 4 ? std::string(key->data, 4) : std::string(key->data, key->length) + '|';
  }
  ILUMOTable* table_;
  CountingExt ext_;
  bool offer_;
};

// The two ways the scoped accesses take: the table's own brackets, or the
// extension the table offers.
struct Way {
  const char* name;
  bool extension;
};
constexpr Way kWays[] = {{"table calls", false}, {"extension", true}};

// The bytes are taken in the host's own order, the same way an integer key lies in memory, so the
// comparison with a kept key holds on any byte order.
std::string IntBytes(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

// Ten nodes: keys 1 and 11 share node 1, key 2 sits on node 2, 21 is absent
// from node 1.
class AccessTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each TEST_F, so every test starts from these three
  // records. The check is an EXPECT because the fatal ASSERT macros cannot be used in a
  // constructor.
  AccessTest() : table_(10, 'I') {
    for (uint32_t key : {1u, 11u, 2u})
      EXPECT_GE(InsertInt(table_.get(), key, "v" + std::to_string(key)), 0);
  }

  // Another thread's update of key 11, which shares key 1's node: held back
  // while key 1's node is held, through once it is free.
  class OtherWriter {
   public:
    // An object stands for one update, not one per question: ExpectHeldBack followed by
    // ExpectThrough says that the same blocked update went on once the node was free. Asked in the
    // other order, the second would fail, as the update is already done.
    explicit OtherWriter(ILUMOTable* table) : table_(table) {}
    void ExpectHeldBack() { EXPECT_FALSE(Started().DoneWithin(kHeldBack)); }
    void ExpectThrough() { EXPECT_TRUE(Started().DoneWithin(kGetsThrough)); }

   private:
    // The one update attempt, started on first use.
    Attempt& Started() {
      // Starting the update in the constructor would be too early: tests make the OtherWriter
      // before they take the node, and the update could slip through first.
      if (!attempt_) {
        // The WriteAccess is a temporary that ends with its statement, so the attempt is done only
        // after it has both taken the node and given it back.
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
    uint32_t last_ended = 1;  // the key of the last EndUpdate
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
         Access target(table, IntKey(1));  // nodes in ascending order: 1, then 2
         ASSERT_TRUE(target);
         {
           Access access(table, IntKey(2));
           other.ExpectHeldBack();
           target = std::move(access);  // ends key 1's update first
         }
         EXPECT_EQ(2, target.key().value());
         other.ExpectThrough();
       },
       2},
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
  for (const Way& way : kWays) {
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(way.name) + ", " + path.name);
      CountingTable counting(table_.get(), way.extension);
      OtherWriter other(table_.get());
      path.run(&counting, other);
      other.ExpectThrough();
      EXPECT_EQ(path.for_updates, counting.write_takes());
      EXPECT_EQ(path.end_updates, counting.write_gives());
      EXPECT_EQ(0, way.extension ? counting.table_bracket_calls() : counting.extension_calls());
      if (!way.extension && path.end_updates > 0) {
        EXPECT_EQ(IntBytes(path.last_ended), counting.last_end_update);
      }
    }
  }
}

TEST_F(AccessTest, ScopedReadPairsItsLockForPresentAndAbsentKeys) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    CountingTable counting(table_.get(), way.extension);
    {
      // An absent key: the table's calls hold the read side to the scope's
      // end, the extension holds nothing; the answers are the same.
      OtherWriter other(table_.get());
      // Declared after `other` and so destroyed before it: the read side is let go before the
      // attempt that may be waiting for it is destroyed.
      ReadAccess absent(&counting, IntKey(21));
      EXPECT_FALSE(absent);
      EXPECT_EQ(lumo::client::AccessStatus::kAbsent, absent.status());
      EXPECT_EQ(nullptr, absent.data());
      // Holding the lock and having a record are separate things. The table's ReadLock takes the
      // node before the lookup, so it is held even though the lookup found nothing.
      EXPECT_EQ(!way.extension, absent.locked());
      if (way.extension) {
        other.ExpectThrough();
      } else {
        other.ExpectHeldBack();
      }
    }
    EXPECT_EQ(1, counting.read_takes());
    // AcquireRead gave null for key 21, which leaves the extension's way nothing to release.
    EXPECT_EQ(way.extension ? 0 : 1, counting.read_gives());
    if (!way.extension) {
      EXPECT_EQ(IntBytes(21), counting.last_read_unlock);
    }

    {
      std::optional<ReadAccess<IntKey>> moved;
      {
        ReadAccess present(&counting, IntKey(1));
        ASSERT_TRUE(present);
        moved.emplace(std::move(present));
        // A moved-from access reports that it was released, not that its key was absent, although
        // it has no record in either case.
        EXPECT_EQ(lumo::client::AccessStatus::kReleased, present.status());  // NOLINT: moved
      }
      ASSERT_TRUE(*moved);
      EXPECT_EQ("v1", std::string(moved->data(), moved->length()));
      // Readers of one node proceed together; a writer waits for them.
      Attempt reader([&] {
        // Reads through the real table, so the totals below cover only `absent` and `present`.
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
    // The totals run on from the absent key above: one take each for keys 21 and 1. Moving the
    // access must add neither a take nor a give.
    EXPECT_EQ(2, counting.read_takes());
    EXPECT_EQ(way.extension ? 1 : 2, counting.read_gives());
    EXPECT_EQ(0, way.extension ? counting.table_bracket_calls() : counting.extension_calls());
    // The table's way is a ReadLock and then a Find for each access. AcquireRead answers the
    // record itself, so the extension's way needs no Find.
    EXPECT_EQ(way.extension ? 0 : 2, counting.finds.load());
    if (!way.extension) {
      EXPECT_EQ(IntBytes(1), counting.last_read_unlock);
    }
  }
}

TEST_F(AccessTest, ScopedWritesOfOneNodeExcludeEachOther) {
  {
    WriteAccess held(table_.get(), IntKey(1));
    ASSERT_TRUE(held);
    // Key 2 is on another node, so its update must finish while key 1's is still held.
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
  // Deliberately a plain int: only the node's lock keeps the two threads apart. Overlapping
  // increments could be lost, leaving the total below 2 * 2000 = 4000.
  int counter = 0;
  // One thread through the extension, the other through the table's calls:
  // the two ways take the same node lock.
  auto update = [&](const char* symbol, lumo::client::TableRef::Calls calls) {
    const lumo::client::TableRef table(text.get(), calls);
    const TextKey key(symbol);
    for (int i = 0; i < kRounds; ++i) {
      // Made anew in each round, so the lock is taken and given back 2000 times per thread and the
      // two have many chances to meet.
      WriteAccess access(table, key);
      ASSERT_TRUE(access);
      ++counter;
    }
  };
  std::thread first(update, "AAPL", lumo::client::TableRef::kExtensionWhereOffered);
  std::thread second(update, "MSFT", lumo::client::TableRef::kTableCallsOnly);
  first.join();
  second.join();
  EXPECT_EQ(2 * kRounds, counter);
}

// Several records held for writing at once: taken in ascending node order
// whatever the keys' order (debug builds of the library would stop any
// other), released together; refused whole for a key that is absent or two
// keys of one node, with nothing held.
TEST_F(AccessTest, SeveralRecordsAreTakenInNodeOrderAndLetGoTogether) {
  using lumo::client::WriteAccessAll;
  {
    WriteAccessAll both(table_.get(), IntKey(2), IntKey(1));  // nodes 2, then 1
    ASSERT_TRUE(both);
    EXPECT_EQ(2, both[0].key().value());
    EXPECT_EQ("v1", std::string(both[1].data(), both[1].length()));
    OtherWriter same_node(table_.get());
    same_node.ExpectHeldBack();
    both.release();
    EXPECT_FALSE(both);
    same_node.ExpectThrough();
  }
  const struct {
    const char* name;
    uint32_t first, second;
    lumo::client::AccessStatus status;
  } refused[] = {
      {"an absent key", 1, 23, lumo::client::AccessStatus::kAbsent},
      {"two keys of one node", 1, 11, lumo::client::AccessStatus::kSharedNode},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    WriteAccessAll pair(table_.get(), IntKey(r.first), IntKey(r.second));
    EXPECT_FALSE(pair);
    EXPECT_EQ(r.status, pair.status());
    OtherWriter same_node(table_.get());
    same_node.ExpectThrough();  // nothing held
  }
}

// The raw call for a record whose key text lies at `offset`.
int32_t RawInsertText(ILUMOTable* table, std::string record, size_t offset) {
  // `record` is a by-value copy, which supplies the non-const bytes a DataRef points to. The key
  // ends at the first NUL from `offset` on: for "..\0MSFT\0 33.25" and offset 3 its length is 4.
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
  // The s suffix keeps the whole literal, where a plain C string would end at the first NUL. The
  // character after \0 must not be an octal digit, or it becomes part of the escape; hence the
  // space before the prices.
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
  // The cases hold six different keys for three nodes, so at least one node has to keep several
  // keys apart.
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
    // A repeated key keeps its first record. The second "AAPL" is refused and the stored bytes are
    // still those with " 101.5", so the bytes are compared only after an insert that went in.
    if (answer >= 0) {
      EXPECT_EQ(c.record, stored);
    }
  }
  EXPECT_EQ(raw->GetCount(), helped->GetCount());

  // The key text and its NUL must lie inside the record.
  const std::string record = "ABCD"s;
  // The record has 4 bytes, so offset 4 is the first one outside it and leaves no room even for an
  // empty key's NUL.
  const size_t refused[] = {4, 5, 1000};
  for (size_t offset : refused) {
    EXPECT_EQ(LUMO_INSERT_BAD_KEY,
              lumo::client::InsertText(helped.get(), record.data(), record.size(), offset))
        << offset;
  }
  // Offset 1 is inside the record, but none of the bytes up to its size is a NUL. The terminator
  // std::string keeps after them is not part of the record.
  EXPECT_EQ(LUMO_INSERT_BAD_KEY,
            lumo::client::InsertText(helped.get(), record.data(), record.size(), 1));  // no NUL
  EXPECT_EQ(LUMO_INSERT_BAD_KEY, lumo::client::InsertText(helped.get(), nullptr, 4, 0));
  // A record's length is 32 bits wide, and 2^32 cut down to that would become 0. The helper must
  // refuse the size rather than store an empty record.
  EXPECT_EQ(LUMO_INSERT_BAD_KEY,
            lumo::client::InsertText(helped.get(), "K\0"s.data(), size_t{1} << 32, 0));
  EXPECT_EQ(raw->GetCount(), helped->GetCount());
}

TEST(InsertHelpers, IntInsertAnswersWhatTheRawCallAnswers) {
  TableHolder helped(1, 'I');
  TableHolder raw(1, 'I');
  // Out of order, with 3 given twice and the largest value included; all share the table's single
  // node, and five distinct keys remain.
  const uint32_t keys[] = {5, 3, 9, 3, 0xFFFFFFFFu, 1};
  for (uint32_t key : keys) {
    const std::string value = "record " + std::to_string(key);
    EXPECT_EQ(InsertInt(raw.get(), key, value),
              lumo::client::Insert(helped.get(), key, value.data(), value.size()))
        << key;
  }
  EXPECT_EQ(raw->GetCount(), helped->GetCount());
  EXPECT_EQ("record 9", FindInt(helped.get(), 9));
  // Gives the empty record a valid pointer, so the insert below tests a length of zero and not a
  // null value.
  const char empty = 0;
  EXPECT_GE(lumo::client::Insert(helped.get(), 77, &empty, 0), 0);
  EXPECT_EQ("", FindInt(helped.get(), 77));
  // As with text records, a size of 2^32 must not be cut down to a length of 0; key 78 has to stay
  // absent.
  EXPECT_EQ(LUMO_INSERT_BAD_KEY, lumo::client::Insert(helped.get(), 78, &empty, size_t{1} << 32));
  EXPECT_EQ(std::nullopt, FindInt(helped.get(), 78));
}

TEST(RecordIteration, VisitsEveryRecordInInsertionOrder) {
  TableHolder table(8, 'I');
  for (const DataRef& record : Records(table.get()))
    FAIL() << "an empty table has no records: " << record.length;
  std::vector<uint32_t> inserted;
  for (uint32_t i = 0; i < 250; ++i) {
    // 7919 leaves 919 modulo 1000, which shares no factor with 1000, so the 250 keys are all
    // different: 0, 919, 838 and so on. They come unsorted, which tells insertion order from key
    // order.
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
  // The 250 records plus the one inserted during the loop, which the loop itself must not have
  // visited.
  EXPECT_EQ(251u, table->GetCount());
}

// Whether the key's text lies inside the key object itself.
bool Inside(TextKey& key) {
  const char* data = key.ref()->data;
  const char* object = reinterpret_cast<const char*>(&key);
  // The second comparison is strict because the NUL after the text must lie inside the object too,
  // not only the text.
  return data >= object && data + key.ref()->length < object + sizeof key;
}

TEST(Keys, OwnTheirBytesAndKeepShortTextsInside) {
  // The two lengths sit on either side of the limit: kInline characters still fit inside the key,
  // and one more moves the text to the heap.
  const std::string short_text(TextKey::kInline, 's');
  const std::string long_text(TextKey::kInline + 1, 'l');
  // Held in an optional so that the source can be destroyed before its copies are read.
  std::optional<TextKey> source(std::in_place, short_text);
  TextKey copy = *source;
  TextKey assigned("x");
  assigned = copy;
  std::optional<TextKey> long_source(std::in_place, long_text);
  TextKey long_copy = *long_source;
  for (TextKey* key : {&*source, &copy, &assigned}) {
    EXPECT_FALSE(key->on_heap());
    // A key's DataRef points at the key's own bytes. A plain memberwise copy would leave the
    // copy's pointer on the source, and this check would then fail.
    EXPECT_TRUE(Inside(*key));
  }
  EXPECT_TRUE(long_copy.on_heap());
  EXPECT_FALSE(Inside(long_copy));
  EXPECT_NE(long_source->ref()->data, long_copy.ref()->data);
  // From here on a copy that still pointed into its source would read freed or dead bytes, so the
  // texts are compared only after this.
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
    // The NUL lies just past the length and is not counted in it.
    EXPECT_EQ('\0', ref->data[ref->length]);
    EXPECT_EQ(c.text, c.key->text());
  }
  TextKey moved = std::move(long_copy);
  EXPECT_EQ(long_text, moved.text());
  EXPECT_EQ("", long_copy.text());  // NOLINT: a moved-from key holds the empty text
  EXPECT_EQ(0u, long_copy.ref()->length);

  // A default string_view has a null data pointer. The key must still point at a readable NUL.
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
  // Ten letters run past the 7 bytes an index entry keeps, so the table has to compare its copy of
  // the rest as well: KeyTailBytes(10) is 4, "hij" and its NUL.
  ASSERT_GE(InsertText(text.get(), "abcdefghij", " payload"), 0);
  EXPECT_TRUE(ReadAccess(text.get(), TextKey("abcdefghij")));
  EXPECT_TRUE(WriteAccess(text.get(), TextKey(std::string("abcdefghij"))));
  // The same first 7 bytes and one letter fewer, so only the part after the prefix tells this key
  // from the stored one.
  EXPECT_FALSE(ReadAccess(text.get(), TextKey("abcdefghi")));
}

// The range counts its records once, where it is made: standard algorithms
// see the same records whichever end they ask for first.
TEST(RecordIteration, StandardAlgorithmsSeeTheCountOfTheRangesMaking) {
  TableHolder table(8, 'I');
  for (uint32_t key = 0; key < 4; ++key) ASSERT_GE(InsertInt(table.get(), key, "r"), 0);
  const Records records(table.get());
  const Records::iterator end = records.end();  // end first, as GCC may evaluate it
  const Records::iterator begin = records.begin();
  EXPECT_EQ(4, std::distance(begin, end));
  // `records` has already counted 4 and must go on giving 4, while a range made after this insert
  // counts 5.
  ASSERT_GE(InsertInt(table.get(), 99, "later"), 0);
  EXPECT_EQ(4, std::count_if(records.begin(), records.end(),
                             [](const DataRef& record) { return record.length == 1; }));
  EXPECT_EQ(5, std::distance(Records(table.get()).begin(), Records(table.get()).end()));
  // Begin and end come from two different temporary ranges, and the iterator is used after both
  // are gone. Iterators must therefore compare by position and must not refer back to their range.
  const auto later = std::find_if(Records(table.get()).begin(), Records(table.get()).end(),
                                  [](const DataRef& record) { return record.length == 5; });
  EXPECT_EQ(4u, later.index());
}

// Keys of one kind on a table of the other are refused before the table is
// called, where the table tells its key type; a table without the extension
// cannot tell, and the key then simply finds nothing.
TEST(Keys, TheWrongKindIsRefusedWhereTheTableTellsItsKeyType) {
  using lumo::client::AccessStatus;
  TableHolder ints(4, 'I');
  TableHolder texts(4, 'S');
  // On a little-endian host the integer lies in memory as 41 41 50 4C, which is the text "AAPL".
  ASSERT_GE(InsertInt(ints.get(), 0x4C504141u, "int"), 0);  // the bytes of "AAPL"
  ASSERT_GE(InsertText(texts.get(), "AAPL"), 0);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    CountingTable int_table(ints.get(), way.extension);
    CountingTable text_table(texts.get(), way.extension);
    const ReadAccess text_on_ints(&int_table, TextKey("AAPL"));
    const WriteAccess int_on_texts(&text_table, IntKey(7));
    EXPECT_FALSE(int_on_texts);
    if (way.extension) {
      EXPECT_FALSE(text_on_ints);
      EXPECT_EQ(AccessStatus::kTextKeyOnIntTable, text_on_ints.status());
      EXPECT_EQ(AccessStatus::kIntKeyOnTextTable, int_on_texts.status());
      EXPECT_STREQ("a text key on a table of key type 'I'", Describe(text_on_ints.status()));
      // The keys are refused before anything is acquired. Asking for the key type is not counted,
      // so the sum stays zero.
      EXPECT_EQ(0, int_table.extension_calls() + text_table.extension_calls());
      EXPECT_EQ(LUMO_INSERT_BAD_KEY, lumo::client::Insert(&text_table, 7, "x", 1));
      char record[] = "MSFT";
      EXPECT_EQ(LUMO_INSERT_BAD_KEY,
                lumo::client::InsertText(&int_table, record, sizeof record, 0));
      EXPECT_EQ(1u, ints->GetCount());
      EXPECT_EQ(1u, texts->GetCount());
    } else {
      // Unchecked, the text's bytes are taken as an integer key and find
      // another record.
      EXPECT_TRUE(text_on_ints);
      // The integer's bytes are looked up as a text key that the table does not have, so without
      // the check the answer is an ordinary absence.
      EXPECT_EQ(AccessStatus::kAbsent, int_on_texts.status());
    }
  }
  EXPECT_EQ(AccessStatus::kNoTable, ReadAccess(nullptr, IntKey(1)).status());
}

// A view key reads the caller's text in place and reaches what TextKey
// reaches; a raw key whose length is not its text's is reached by neither.
TEST(Keys, AViewKeyReachesTheRecordWithoutCopyingItsText) {
  TableHolder table(16, 'S');
  ASSERT_GE(InsertText(table.get(), "AAPL", " 101"), 0);
  const std::string symbol = "AAPL";
  lumo::client::TextView view(symbol);
  // The view points straight at the string's characters, so the string must outlive the view and
  // stay unchanged while it is used.
  EXPECT_EQ(symbol.c_str(), view.ref()->data);
  EXPECT_EQ(4u, view.ref()->length);
  {
    const ReadAccess read(table.get(), view);
    ASSERT_TRUE(read);
    EXPECT_STREQ("AAPL", read.data());
  }
  EXPECT_TRUE(WriteAccess(table.get(), lumo::client::TextView("AAPL")));
  EXPECT_FALSE(ReadAccess(table.get(), lumo::client::TextView("AAP")));
  // A null text must be accepted and find nothing; this table holds no empty key that it could
  // match.
  EXPECT_FALSE(ReadAccess(table.get(), lumo::client::TextView(static_cast<const char*>(nullptr))));

  char record[16] = "MSFT";
  // A raw caller may give a length that disagrees with the text: here 2 for a text that runs on to
  // "MSFT".
  DataRef short_key{record, 2};
  DataRef value{record, sizeof record};
  ASSERT_GE(table->Insert(&short_key, &value), 0);
  EXPECT_FALSE(ReadAccess(table.get(), lumo::client::TextView("MSFT")));
  EXPECT_FALSE(ReadAccess(table.get(), TextKey("MS")));
}

// The two 4-byte fields fill the space before the double, so there is no padding and the struct
// takes 16 bytes. A record's bytes start 16-byte aligned, which is enough for the double.
struct Quote {
  uint32_t id;
  uint32_t seq;
  double price;
};

// Typed views and copies are checked against the record's length and the
// alignment of its bytes.
TEST(TypedRecords, ViewsAndCopiesAreCheckedAgainstLengthAndAlignment) {
  TableHolder table(4, 'I');
  const Quote quote{7, 1, 101.25};
  ASSERT_GE(lumo::client::Insert(table.get(), 7, &quote, sizeof quote), 0);
  // One byte short of a Quote, so a typed view must be refused on length alone.
  ASSERT_GE(lumo::client::Insert(table.get(), 8, &quote, sizeof quote - 1), 0);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    CountingTable counting(table.get(), way.extension);
    // The write access lives only as long as the if statement. It has to be gone before the
    // ReadCopy below, which takes the read side of the same node.
    if (WriteAccess write{&counting, IntKey(7)}) {
      Quote* stored = write.As<Quote>();
      ASSERT_NE(nullptr, stored);
      stored->seq += 1;
    }
    const std::optional<Quote> copy = lumo::client::ReadCopy<Quote>(&counting, IntKey(7));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(7u, copy->id);
    EXPECT_EQ(101.25, copy->price);
    const ReadAccess short_record(&counting, IntKey(8));
    ASSERT_TRUE(short_record);
    EXPECT_EQ(nullptr, short_record.As<Quote>());
    EXPECT_FALSE(short_record.Copy<Quote>().has_value());
    // The refusal depends on the type asked for: 4 bytes fit into the 15 stored.
    EXPECT_NE(nullptr, short_record.As<uint32_t>());
    EXPECT_FALSE(lumo::client::ReadCopy<Quote>(&counting, IntKey(9)).has_value());
  }
  // `seq` started at 1 and each of the two ways added one to the same stored record.
  EXPECT_EQ(3u, lumo::client::ReadCopy<Quote>(table.get(), IntKey(7))->seq);

  // One byte longer than a Quote, so that the view starting at byte 1 still lies inside the array
  // and only its alignment is wrong.
  alignas(8) char bytes[sizeof(Quote) + 1] = {};
  const DataRef aligned{bytes, sizeof(Quote)};
  const DataRef misaligned{bytes + 1, sizeof(Quote)};
  EXPECT_EQ(static_cast<const void*>(bytes), lumo::client::RecordAs<Quote>(&aligned));
  EXPECT_EQ(nullptr, lumo::client::RecordAs<Quote>(&misaligned));
  EXPECT_NE(nullptr, lumo::client::RecordAs<char>(&misaligned));
  EXPECT_EQ(nullptr, lumo::client::RecordAs<Quote>(nullptr));
}

// A record copied out by key answers alike through the extension's CopyOut
// and through the table's read bracket: whole, short and absent records,
// every kind of byte range, a null `out`, and a key of the wrong kind, which
// is refused without a call where the table tells its key type.
struct Sixteen {
  char bytes[16];
};

TEST(Copies, AnswerAlikeThroughEitherWay) {
  TableHolder ints(4, 'I');
  TableHolder texts(4, 'S');
  ASSERT_GE(InsertInt(ints.get(), 1, "0123456789abcdef"), 0);  // 16 bytes
  ASSERT_GE(InsertInt(ints.get(), 2, "0123456789abcde"), 0);   // 15
  ASSERT_GE(InsertText(texts.get(), "AAPL", "56789abcdef"), 0);  // "AAPL\0" + 11: 16
  ASSERT_GE(InsertText(texts.get(), "MSFT", "56789abcde"), 0);   // 15
  using lumo::client::CopyOut;
  using lumo::client::ReadCopy;
  // The keys are passed by value, so each run has keys with bytes of their own, and the same body
  // serves integer and text tables with types that differ.
  const auto check = [](ILUMOTable* raw, bool extension, auto present, auto shorter, auto absent,
                        auto wrong_kind) {
    CountingTable counting(raw, extension);
    const lumo::client::TableRef table(&counting);
    // Read through the real table, so this lookup is not counted.
    const std::string whole = *Bytes(raw->Find(present.ref()));
    ASSERT_EQ(16u, whole.size());

    const std::optional<Sixteen> copy = ReadCopy<Sixteen>(table, present);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(whole, std::string(copy->bytes, sizeof copy->bytes));
    EXPECT_FALSE(ReadCopy<Sixteen>(table, shorter).has_value());
    EXPECT_EQ(std::optional<char>(raw->Find(shorter.ref())->data[0]),
              ReadCopy<char>(table, shorter));
    EXPECT_FALSE(ReadCopy<Sixteen>(table, absent).has_value());
    // The four ReadCopy calls above: the whole record, the short one, one char of the short one,
    // and the absent one.
    int reached = 4;  // calls that reach the table

    struct Range {
      uint32_t offset, length;
      // The bytes from `offset` to the record's end, at most `length`. A present record with
      // nothing to copy answers 0, which keeps it apart from the -1 of an absent one.
      int64_t copied;
    };
    // The range 1 with UINT32_MAX would wrap to 0 if its ends were added in 32 bits, so the limit
    // has to come from what is left of the record: 16 - 1 = 15.
    const Range ranges[] = {{0, 16, 16}, {0, 100, 16},        {3, 4, 4},
                            {10, 100, 6}, {12, 8, 4},  {1, UINT32_MAX, 15}, {15, 1, 1},
                            {16, 1, 0},   {17, 1, 0},          {UINT32_MAX, UINT32_MAX, 0},
                            {0, 0, 0},    {5, 0, 0}};
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
      // Four bytes longer than the record, filled with a mark, so that a write past the copied
      // bytes shows.
      std::string out(20, '#');
      EXPECT_EQ(r.copied, CopyOut(table, present, r.offset, out.data(), r.length));
      const size_t n = static_cast<size_t>(r.copied);
      // The offset is capped at 16 because substr throws for a position past the end, while the
      // end itself gives an empty string. For 10 with 100 this expects six bytes and then fourteen
      // marks.
      EXPECT_EQ(whole.substr(std::min<size_t>(r.offset, 16), n) + std::string(20 - n, '#'), out);
      // Ranges that copy nothing are counted too: an empty or out-of-range request still goes to
      // the table.
      ++reached;
    }
    std::string out(20, '#');
    EXPECT_EQ(-1, CopyOut(table, absent, 0, out.data(), 16));
    EXPECT_EQ(15, CopyOut(table, shorter, 0, out.data(), 16));
    reached += 2;
    EXPECT_EQ(-1, CopyOut(table, present, 0, nullptr, 16));  // refused before the table
    if (extension) {
      // 4 single reads, 12 ranges and 2 more copies make 18; the null `out` must not have added
      // one.
      EXPECT_EQ(reached, counting.copies());
      EXPECT_EQ(0, counting.table_bracket_calls() + counting.read_takes());
    } else {
      EXPECT_EQ(0, counting.extension_calls());
      EXPECT_EQ(reached, counting.read_locks.load());
      EXPECT_EQ(reached, counting.read_unlocks.load());
    }

    // The wrong kind finds nothing either way; the extension's way calls nothing.
    const int before = counting.extension_calls() + counting.table_bracket_calls();
    // Refilled because the copies above have written into it, and the check below needs to see
    // that no byte changed.
    out.assign(20, '#');
    EXPECT_FALSE(ReadCopy<Sixteen>(table, wrong_kind).has_value());
    EXPECT_EQ(-1, CopyOut(table, wrong_kind, 0, out.data(), 16));
    EXPECT_EQ(std::string(20, '#'), out);
    // Holds only here, since a table without the extension cannot tell its key type and really is
    // called.
    if (extension) {
      EXPECT_EQ(before, counting.extension_calls() + counting.table_bracket_calls());
    }

    // Every read side was let go.
    Attempt writer([raw, present]() mutable {
      // The lambda owns a copy of the key and is mutable, because ref() has to give the non-const
      // DataRef the call takes. A read side left held by a copy above would keep this call
      // waiting.
      DataRef* record = raw->FindForUpdate(present.ref());
      EXPECT_NE(nullptr, record);
      if (record != nullptr) raw->EndUpdate(present.ref());
    });
    EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  };
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    check(ints.get(), way.extension, IntKey(1), IntKey(2), IntKey(3), TextKey("AAPL"));
    check(texts.get(), way.extension, TextKey("AAPL"), TextKey("MSFT"), TextKey("IBM"), IntKey(1));
  }
  char out[4];
  // A reference to no table answers like an absent key.
  EXPECT_EQ(-1, CopyOut(lumo::client::TableRef(), IntKey(1), 0, out, sizeof out));
  EXPECT_FALSE(ReadCopy<char>(nullptr, IntKey(1)).has_value());
}

// Answers FindForUpdate of one absent key once with null after inserting the
// record itself, as another thread's insert would land between the helper's
// update attempt and its insert.
class RacingTable final : public ILUMOTable {
 public:
  RacingTable(ILUMOTable* table, std::string record) : table_(table), record_(std::move(record)) {}
  ~RacingTable() = default;
  // Never hands out an extension, so the helper has to use the table calls, which is where this
  // class steps in.
  int32_t QueryInterface(const char*, void**) override { return 1; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  void Free() override {}
  DataRef* Find(DataRef* key) override { return table_->Find(key); }
  int32_t Insert(DataRef* key, DataRef* value) override {
    // Counts only the helper's inserts. The staged one below goes straight to the real table.
    ++inserts;
    return table_->Insert(key, value);
  }
  DataRef* FindForUpdate(DataRef* key) override {
    // Set on the first call whatever its key is, so only that one call is turned into the race.
    if (!raced_) {
      raced_ = true;
      DataRef value{record_.data(), static_cast<uint32_t>(record_.size())};
      DataRef own_key{record_.data(), key->length};  // a text key inside the record
      // Tells the kind of key from the record. A 4-byte key is taken as text only if the record's
      // first NUL is at byte 4, as in "AAPL\0"; otherwise the caller's own integer key is used.
      // The Quote with id 6 has a NUL earlier, so it goes in under 6.
      if (key->length == 4 && record_.find('\0') != 4) own_key = *key;
      EXPECT_GE(table_->Insert(&own_key, &value), 0);
      // Null means that no node is held, so the helper may go on to its insert without an
      // EndUpdate.
      return nullptr;
    }
    return table_->FindForUpdate(key);
  }
  int32_t EndUpdate(DataRef* key) override { return table_->EndUpdate(key); }
  uint32_t GetCount() override { return table_->GetCount(); }
  DataRef* GetAt(uint32_t index) override { return table_->GetAt(index); }
  int32_t ReadLock(DataRef* key) override { return table_->ReadLock(key); }
  int32_t ReadUnlock(DataRef* key) override { return table_->ReadUnlock(key); }

  int inserts = 0;

 private:
  ILUMOTable* table_;
  std::string record_;
  bool raced_ = false;
};

TEST(InsertOrUpdate, InsertsUpdatesAndRetriesAnInsertThatLostTheRace) {
  using lumo::client::Upsert;
  TableHolder ints(4, 'I');
  const Quote first{5, 1, 10.0};
  Quote second{5, 2, 20.0};
  EXPECT_EQ(Upsert::kInserted, lumo::client::InsertOrUpdate(ints.get(), 5, &first, sizeof first));
  EXPECT_EQ(Upsert::kUpdated, lumo::client::InsertOrUpdate(ints.get(), 5, &second, sizeof second));
  EXPECT_EQ(2u, lumo::client::ReadCopy<Quote>(ints.get(), IntKey(5))->seq);
  // The stored record has 16 bytes and only 4 are offered. An update replaces bytes in place and
  // must not change the length.
  EXPECT_EQ(Upsert::kShapeDiffers, lumo::client::InsertOrUpdate(ints.get(), 5, &second, 4));
  EXPECT_EQ(1u, ints->GetCount());

  // The race: the first update finds nothing, the insert then finds the key
  // present, and the retried update replaces the other thread's bytes.
  const Quote theirs{6, 100, 1.0};
  RacingTable racing(ints.get(),
                     std::string(reinterpret_cast<const char*>(&theirs), sizeof theirs));
  second.id = 6;
  EXPECT_EQ(Upsert::kUpdated, lumo::client::InsertOrUpdate(&racing, 6, &second, sizeof second));
  // The retry starts again with the update and succeeds there, so there is no second insert.
  EXPECT_EQ(1, racing.inserts);
  EXPECT_EQ(2u, lumo::client::ReadCopy<Quote>(ints.get(), IntKey(6))->seq);

  TableHolder texts(4, 'S');
  char record[16] = "IBM\0 v1";
  EXPECT_EQ(Upsert::kInserted, lumo::client::InsertOrUpdateText(texts.get(), record, 16, 0));
  // Overwrites only the bytes after the key's NUL, together with their own NUL, so the key stays
  // the same and stays at offset 0.
  std::memcpy(record + 4, " v2", 4);
  EXPECT_EQ(Upsert::kUpdated, lumo::client::InsertOrUpdateText(texts.get(), record, 16, 0));
  // Skips "IBM" and its NUL. The temporary access holds its read side until the whole statement
  // ends, so the pointer stays valid for the comparison.
  EXPECT_STREQ(" v2", ReadAccess(texts.get(), TextKey("IBM")).data() + 4);
  char moved_key[16] = "..IBM";  // the same key, but not where the stored record holds it
  EXPECT_EQ(Upsert::kShapeDiffers, lumo::client::InsertOrUpdateText(texts.get(), moved_key, 16, 2));
  EXPECT_STREQ("IBM", ReadAccess(texts.get(), TextKey("IBM")).data());
  // The size leaves out the literal's own terminator, so the key text has no NUL within the
  // record.
  EXPECT_EQ(Upsert::kBadKey, lumo::client::InsertOrUpdateText(texts.get(), "ABCD", 4, 0));
  EXPECT_EQ(Upsert::kWrongKeyKind, lumo::client::InsertOrUpdate(texts.get(), 1, &first, 4));
  EXPECT_EQ(Upsert::kNoTable, lumo::client::InsertOrUpdate(nullptr, 1, &first, 4));
}

// Threads upserting the same keys at once: each key is inserted exactly
// once, every other call updates it, and no update is torn.
TEST(InsertOrUpdate, ConcurrentUpsertsOfOneKeyInsertItOnce) {
  using lumo::client::Upsert;
  // 64 keys on two nodes, so the threads keep meeting at the same locks.
  TableHolder table(2, 'I');
  constexpr int kThreads = 4;
  constexpr uint32_t kKeys = 64;
  std::atomic<int> inserted{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the table's calls and odd ones the extension, so the two ways also race
      // each other.
      const lumo::client::TableRef ref(table.get(),
                                       t % 2 == 0 ? lumo::client::TableRef::kTableCallsOnly
                                                  : lumo::client::TableRef::kExtensionWhereOffered);
      for (uint32_t key = 0; key < kKeys; ++key) {
        // `seq` and `price` carry the same thread number, which lets a mixed record be recognised
        // afterwards.
        const Quote quote{key, static_cast<uint32_t>(t), static_cast<double>(t)};
        const Upsert answer = lumo::client::InsertOrUpdate(ref, key, &quote, sizeof quote);
        if (answer == Upsert::kInserted) ++inserted;
        if (answer != Upsert::kInserted && answer != Upsert::kUpdated) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failed.load());
  // Of the 4 * 64 = 256 calls 64 insert and the other 192 update.
  EXPECT_EQ(static_cast<int>(kKeys), inserted.load());
  EXPECT_EQ(kKeys, table->GetCount());
  for (uint32_t key = 0; key < kKeys; ++key) {
    const std::optional<Quote> quote = lumo::client::ReadCopy<Quote>(table.get(), IntKey(key));
    ASSERT_TRUE(quote.has_value());
    // Whichever thread wrote last, both fields must come from it; a 1 beside a 3.0 would be two
    // updates mixed.
    EXPECT_EQ(quote->seq, static_cast<uint32_t>(quote->price));
  }
}

// Batched lookups answer what Find answers for present, absent, repeated and
// null keys, a batched read hands each record over under its read side, and
// a batched copy copies what CopyOut would.
TEST(Batches, AnswerAsFindDoesThroughEitherWay) {
  TableHolder ints(4, 'I');
  TableHolder texts(4, 'S');
  for (uint32_t key : {1u, 2u, 5u})
    ASSERT_GE(InsertInt(ints.get(), key, "i" + std::to_string(key)), 0);
  for (const char* key : {"AAPL", "MSFT"}) ASSERT_GE(InsertText(texts.get(), key), 0);
  const uint32_t ids[] = {5, 3, 1, 5, 2};
  std::vector<DataRef> int_keys;
  for (const uint32_t& id : ids) int_keys.push_back(lumo::client::KeyRefOf(id));
  int_keys.push_back(DataRef{nullptr, 4});
  const std::string symbols[] = {"MSFT", "IBM", "AAPL", "MSFT", ""};
  std::vector<DataRef> text_keys;
  for (const std::string& symbol : symbols) text_keys.push_back(lumo::client::KeyRefOf(symbol));

  struct Case {
    ILUMOTable* table;
    const std::vector<DataRef>& keys;
  };
  for (const Way& way : kWays) {
    for (const Case& c : {Case{ints.get(), int_keys}, Case{texts.get(), text_keys}}) {
      SCOPED_TRACE(way.name);
      CountingTable counting(c.table, way.extension);
      const auto count = static_cast<uint32_t>(c.keys.size());
      std::vector<DataRef*> found(count, nullptr);
      uint32_t want = 0;
      std::vector<DataRef*> want_records;
      for (DataRef key : c.keys) {
        want_records.push_back(c.table->Find(&key));
        want += want_records.back() != nullptr ? 1 : 0;
      }
      EXPECT_EQ(want, lumo::client::FindMany(&counting, c.keys.data(), count, found.data()));
      EXPECT_EQ(want_records, found);
      std::vector<const DataRef*> read;
      EXPECT_EQ(want, lumo::client::ReadMany(&counting, c.keys.data(), count,
                                             [&](uint32_t index, const DataRef* record) {
                                               EXPECT_EQ(read.size(), index);
                                               read.push_back(record);
                                             }));
      EXPECT_EQ(std::vector<const DataRef*>(want_records.begin(), want_records.end()), read);
      EXPECT_EQ(0u, lumo::client::FindMany(&counting, c.keys.data(), 0, found.data()));
      // CopyMany: each record's bytes from offset 1, 3 at most, 4 apart; and
      // typed copies of each record's first 2 bytes.
      std::string want_bytes(size_t{count} * 4, '#');
      std::vector<int64_t> want_copied;
      for (uint32_t i = 0; i < count; ++i) {
        const DataRef* record = want_records[i];
        const int64_t n = record == nullptr ? -1 : std::min<int64_t>(3, record->length - 1);
        if (n > 0) want_bytes.replace(size_t{i} * 4, static_cast<size_t>(n), record->data + 1, n);
        want_copied.push_back(n);
      }
      std::string bytes(want_bytes.size(), '#');
      std::vector<int64_t> copied(count, -2);
      EXPECT_EQ(want, lumo::client::CopyMany(&counting, c.keys.data(), count, 1, bytes.data(), 3,
                                             4, copied.data()));
      EXPECT_EQ(want_bytes, bytes);
      EXPECT_EQ(want_copied, copied);
      struct Two {
        char c[2];
      };
      std::vector<Two> twos(count, Two{{'#', '#'}});
      EXPECT_EQ(want, lumo::client::CopyMany(&counting, c.keys.data(), count, twos.data(),
                                             copied.data()));
      for (uint32_t i = 0; i < count; ++i) {
        const DataRef* record = want_records[i];
        EXPECT_EQ(record != nullptr ? std::string(record->data, 2) : "##",
                  std::string(twos[i].c, 2));
      }
      EXPECT_EQ(0u, lumo::client::CopyMany(&counting, c.keys.data(), count, 0, bytes.data(), 5,
                                           4, copied.data()));  // stride below the length
      EXPECT_EQ(way.extension ? 5 : 0, counting.extension_calls());

      // A basket copies what each record holds of a Three, leaving the copy
      // of a key without three bytes as it was; its read sides, one for each
      // key with bytes behind it, are all given back.
      struct Three {
        char bytes[3];
      };
      std::vector<Three> copies(count, Three{{'#', '#', '#'}});
      bool present[8];
      const int locks = counting.read_locks, unlocks = counting.read_unlocks;
      int32_t whole = 0;
      for (const DataRef* record : want_records) whole += record != nullptr && record->length >= 3;
      EXPECT_EQ(whole, lumo::client::CopyBasket(&counting, c.keys.data(), count, copies.data(),
                                                present));
      for (uint32_t i = 0; i < count; ++i) {
        const DataRef* record = want_records[i];
        const bool here = record != nullptr && record->length >= 3;
        EXPECT_EQ(here, present[i]) << i;
        EXPECT_EQ(here ? std::string(record->data, 3) : "###", std::string(copies[i].bytes, 3)) << i;
      }
      EXPECT_EQ(way.extension ? 0 : 5, counting.read_locks - locks);
      EXPECT_EQ(way.extension ? 0 : 5, counting.read_unlocks - unlocks);
      EXPECT_EQ(-1, lumo::client::CopyBasket(&counting, c.keys.data(), LUMO_BASKET_MAX_KEYS + 1,
                                             copies.data()));
      EXPECT_EQ(-1, lumo::client::CopyBasket<Three>(&counting, c.keys.data(), count, nullptr));
      EXPECT_EQ(-1, lumo::client::CopyBasket(lumo::client::TableRef(), c.keys.data(), count,
                                             copies.data()));
      EXPECT_EQ(way.extension ? 6 : 0, counting.extension_calls());  // 5 above, and the basket
      // Every read side was let go: a writer of each key gets through.
      Attempt writers([&] {
        for (DataRef key : c.keys) {
          if (c.table->FindForUpdate(&key) != nullptr) c.table->EndUpdate(&key);
        }
      });
      EXPECT_TRUE(writers.DoneWithin(kGetsThrough));
    }
  }
}

#if defined(__linux__)
// A basket of the most keys of a large T, on a thread with a small stack
// (as a Windows thread's 1 MiB is against 256 copies of 8 KiB): its scratch
// must not go on the stack whole.
TEST(Copies, ABasketOfLargeRecordsFitsASmallStack) {
  struct Big {
    char bytes[8192];
  };
  TableHolder table(64, 'I');
  std::vector<uint32_t> ids(LUMO_BASKET_MAX_KEYS);
  std::vector<DataRef> keys;
  for (uint32_t i = 0; i < LUMO_BASKET_MAX_KEYS; ++i) {
    ids[i] = i;
    ASSERT_GE(InsertInt(table.get(), i, std::string(sizeof(Big), static_cast<char>('a' + i % 26))), 0);
  }
  for (uint32_t& id : ids) keys.push_back(IntKeyRef(id));
  std::vector<Big> out(LUMO_BASKET_MAX_KEYS);
  struct Call {
    ILUMOTable* table;
    const DataRef* keys;
    Big* out;
    int32_t answer;
  } call{table.get(), keys.data(), out.data(), -2};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(
                   &thread, &attr,
                   [](void* arg) -> void* {
                     auto* c = static_cast<Call*>(arg);
                     c->answer = lumo::client::CopyBasket(c->table, c->keys, LUMO_BASKET_MAX_KEYS,
                                                          c->out);
                     return nullptr;
                   },
                   &call));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(static_cast<int32_t>(LUMO_BASKET_MAX_KEYS), call.answer);
  std::vector<uint32_t> wrong;  // the keys whose copy is not their record
  for (uint32_t i = 0; i < LUMO_BASKET_MAX_KEYS; ++i) {
    const std::string record(sizeof(Big), static_cast<char>('a' + i % 26));
    if (std::string(out[i].bytes, sizeof(Big)) != record) wrong.push_back(i);
  }
  EXPECT_EQ(std::vector<uint32_t>{}, wrong);
}
#endif

// Changes reports every record first, then, through the extension, the
// records of the nodes changed since (nothing on a quiet table), and without
// it every record each time.
TEST(Changes, ReportTheChangedNodesRecordsOrEverythingWithoutTheExtension) {
  TableHolder raw(8, 'I');
  for (uint32_t key = 0; key < 40; ++key) ASSERT_GE(InsertInt(raw.get(), key, "v"), 0);
  std::set<const DataRef*> all;
  for (uint32_t i = 0; i < raw->GetCount(); ++i) all.insert(raw->GetAt(i));
  const auto reported = [](const lumo::client::Changes& changes) {
    return std::set<const DataRef*>(changes.begin(), changes.end());
  };
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    CountingTable counting(raw.get(), way.extension);
    lumo::client::Changes changes(&counting);
    EXPECT_EQ(40u, changes.Poll());
    EXPECT_EQ(all, reported(changes));
    const uint32_t id = 13;
    DataRef key = lumo::client::KeyRefOf(id);
    const uint32_t node = raw->ext()->NodeOf(&key);
    std::set<const DataRef*> of_node;
    for (uint32_t k = 0; k < 40; ++k) {
      DataRef other = lumo::client::KeyRefOf(static_cast<const uint32_t&>(k));
      if (raw->ext()->NodeOf(&other) == node) of_node.insert(raw->Find(&other));
    }
    changes.Poll();
    EXPECT_EQ(way.extension ? std::set<const DataRef*>{} : all, reported(changes));
    ASSERT_NE(nullptr, raw->FindForUpdate(&key));
    EXPECT_EQ(0, raw->EndUpdate(&key));
    changes.Poll();
    EXPECT_EQ(way.extension ? of_node : all, reported(changes));
    ASSERT_NE(nullptr, raw->FindForUpdate(&key));
    EXPECT_EQ(0, raw->EndUpdate(&key));
    changes.MarkNow();
    EXPECT_TRUE(changes.empty());
    changes.Poll();
    EXPECT_EQ(way.extension ? std::set<const DataRef*>{} : all, reported(changes));
    changes.Reset();
    EXPECT_EQ(40u, changes.Poll());
    EXPECT_EQ(way.extension ? 7 : 0, counting.extension_calls());  // its size, 5 polls, MarkNow
  }
  lumo::client::Changes none{lumo::client::TableRef()};
  EXPECT_EQ(0u, none.Poll());
}

// Through the first set of the extension alone, ChangesOf copies each record
// by its key (KeyOf, then CopyOut).
TEST(Changes, CopiesByKeyThroughTheFirstSetOfTheExtension) {
  TableHolder raw(8, 'I');
  for (uint32_t key = 0; key < 12; ++key) {
    ASSERT_GE(InsertInt(raw.get(), key, std::string(reinterpret_cast<const char*>(&key), 4)), 0);
  }
  CountingTable counting(raw.get(), true);
  lumo::client::ChangesOf<uint32_t> changes(&counting);
  EXPECT_EQ(12u, changes.Poll());
  for (const auto& c : changes) EXPECT_EQ(*reinterpret_cast<const uint32_t*>(c.record->data), c.value);
  EXPECT_EQ(12, counting.keys_of());
  EXPECT_EQ(12, counting.copies());
}

TEST(Batches, AnExceptionFromTheReaderPassesOutWithTheLocksLetGo) {
  // With a single node all three keys share one lock, so a read side left held for any of them
  // would block the writer below.
  TableHolder table(1, 'I');
  for (uint32_t key : {1u, 2u, 3u}) ASSERT_GE(InsertInt(table.get(), key, "v"), 0);
  uint32_t ids[] = {1, 2, 3};
  const DataRef keys[] = {lumo::client::KeyRefOf(ids[0]), lumo::client::KeyRefOf(ids[1]),
                          lumo::client::KeyRefOf(ids[2])};
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    CountingTable counting(table.get(), way.extension);
    int calls = 0;
    EXPECT_THROW(lumo::client::ReadMany(&counting, keys, 3,
                                        [&](uint32_t index, const DataRef*) {
                                          ++calls;
                                          if (index == 1) throw std::runtime_error("reader");
                                        }),
                 std::runtime_error);
    // Keys 0 and 1 were handed over; the exception stopped the batch before the third.
    EXPECT_EQ(2, calls);
    Attempt writer([&] { EXPECT_TRUE(WriteAccess(table.get(), IntKey(2))); });
    EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  }
}

// Records with their keys. Without the extension, from where the records
// hold them: a key that does not name its own record gives none. With it,
// every record's key from the table, whatever its bytes hold.
TEST(RecordIteration, GivesEachRecordsKey) {
  TableHolder ints(4, 'I');
  const Quote quotes[] = {{11, 0, 1}, {12, 0, 2}, {13, 0, 3}};
  for (const Quote& quote : quotes)
    ASSERT_GE(lumo::client::Insert(ints.get(), quote.id, &quote, sizeof quote), 0);
  const Quote stray{99, 0, 4};  // stored under 14, holding 99
  ASSERT_GE(lumo::client::Insert(ints.get(), 14, &stray, sizeof stray), 0);
  TableHolder texts(4, 'S');
  ASSERT_GE(InsertText(texts.get(), "AAPL", "x"), 0);
  char offset_record[16] = "..\0MSFT";
  ASSERT_GE(lumo::client::InsertText(texts.get(), offset_record, sizeof offset_record, 3), 0);
  struct Case {
    const char* name;
    lumo::client::TableRef::Calls calls;
    std::vector<uint32_t> int_keys;  // 0 for a record without its key
    std::vector<std::string> text_keys;
  };
  const Case cases[] = {
      {"table calls", lumo::client::TableRef::kTableCallsOnly, {11, 12, 13, 0}, {"AAPL", "-"}},
      {"extension", lumo::client::TableRef::kExtensionWhereOffered, {11, 12, 13, 14},
       {"AAPL", "MSFT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lumo::client::TableRef int_ref(ints.get(), c.calls);
    const lumo::client::TableRef text_ref(texts.get(), c.calls);
    std::vector<uint32_t> keys;
    for (const auto& entry : lumo::client::KeyedRecords<IntKey>(int_ref, offsetof(Quote, id)))
      keys.push_back(entry.has_key() ? entry.key().value() : 0);
    EXPECT_EQ(c.int_keys, keys);
    std::vector<std::string> texts_seen;
    for (const auto& entry : lumo::client::KeyedRecords<lumo::client::TextView>(text_ref, 0))
      texts_seen.push_back(entry.has_key() ? std::string(entry.key().text()) : "-");
    EXPECT_EQ(c.text_keys, texts_seen);
    // No offset: keys only from the table.
    int with_key = 0;
    for (const auto& entry : lumo::client::KeyedRecords<IntKey>(int_ref)) with_key += entry.has_key();
    EXPECT_EQ(c.calls == lumo::client::TableRef::kTableCallsOnly ? 0 : 4, with_key);
    // The wrong kind of key for the table gives no key at all.
    for (const auto& entry : lumo::client::KeyedRecords<IntKey>(text_ref, 0))
      EXPECT_FALSE(entry.has_key());
    for (const auto& entry : lumo::client::KeyedRecords<lumo::client::TextView>(int_ref))
      EXPECT_FALSE(entry.has_key());
  }
  // Where a text table's records hold their key, found from the record.
  const auto offset_of = [&](uint32_t index) {
    return lumo::client::TextKeyOffset(texts.get(), *texts->GetAt(index));
  };
  EXPECT_EQ(std::optional<std::size_t>(0), offset_of(0));
  EXPECT_EQ(std::optional<std::size_t>(3), offset_of(1));
  EXPECT_EQ(std::nullopt, lumo::client::TextKeyOffset(ints.get(), *ints->GetAt(0)));
}

// The keyed scan beside updates that rewrite every byte of the records,
// their copies of the keys included (InsertOrUpdate of an 'I' record, a
// whole-struct assignment in a text record), on nodes grown past their first
// entries: every record comes with the key it was inserted under, and under
// TSan the scan reads nothing the updates write.
TEST(RecordIteration, KeyedScanBesideWholeRecordUpdates) {
  struct Symbol {
    char text[16];
    uint32_t seq;
  };
  constexpr uint32_t kRecords = 600;  // 150 a node: every node has grown
  const auto id_of = [](uint32_t i) { return i * 7919u + 5; };
  const auto symbol_of = [](uint32_t i) {
    Symbol s{};
    std::snprintf(s.text, sizeof s.text, i % 2 ? "S%u" : "SYMBOL-%u", i);
    return s;
  };
  TableHolder ints(4, 'I');
  TableHolder texts(4, 'S');
  const lumo::client::TableRef int_ref(ints.get());
  const lumo::client::TableRef text_ref(texts.get());
  for (uint32_t i = 0; i < kRecords; ++i) {
    const Quote q{id_of(i), 0, 0.0};
    ASSERT_EQ(lumo::client::Upsert::kInserted,
              lumo::client::InsertOrUpdate(int_ref, q.id, &q, sizeof q));
    const Symbol s = symbol_of(i);
    ASSERT_GE(lumo::client::InsertText(text_ref, &s, sizeof s, 0), 0);
  }
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    for (uint32_t seq = 1; !stop.load(); ++seq) {
      const uint32_t i = seq % kRecords;
      const Quote q{id_of(i), seq, 1.0 * seq};
      lumo::client::InsertOrUpdate(int_ref, q.id, &q, sizeof q);
      Symbol s = symbol_of(i);
      s.seq = seq;
      WriteAccess<lumo::client::TextView> w(text_ref, lumo::client::TextView(s.text));
      if (w) *w.As<Symbol>() = s;
    }
  });
  uint32_t scans = 0;
  uint32_t wrong = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until || scans < 2) {
    uint32_t seen = 0;
    for (const auto& entry : lumo::client::KeyedRecords<IntKey>(int_ref, offsetof(Quote, id))) {
      wrong += !entry.has_key() || entry.key().value() != id_of(entry.index());
      ++seen;
    }
    for (const auto& entry : lumo::client::KeyedRecords<lumo::client::TextView>(text_ref, 0)) {
      wrong += !entry.has_key() || entry.key().text() != symbol_of(entry.index()).text;
      ++seen;
    }
    wrong += seen != 2 * kRecords;
    ++scans;
  }
  stop.store(true);
  updater.join();
  EXPECT_EQ(0u, wrong);
  // Another table's record has no key in this one.
  uint32_t id = 0;
  EXPECT_EQ(-1, int_ref.extension()->KeyOf(texts->GetAt(0), &id, sizeof id));
}

// NodeOf tells which keys share a node's lock, where the table offers the
// extension.
TEST(Keys, NodeOfTellsWhichKeysShareALock) {
  TableHolder table(10, 'I');
  const uint32_t node = lumo::client::NodeOf(table.get(), IntKey(1));
  EXPECT_LT(node, 10u);
  EXPECT_EQ(node, lumo::client::NodeOf(table.get(), IntKey(11)));
  EXPECT_NE(node, lumo::client::NodeOf(table.get(), IntKey(2)));
  // Made without `offer_extension`, so there is no one to ask for the node and the helper answers
  // kNoNode.
  CountingTable without(table.get());
  EXPECT_EQ(lumo::client::kNoNode, lumo::client::NodeOf(&without, IntKey(1)));
}

// Counts the table's Free calls, freeing nothing. Answers the oldest
// `offered_sets` of the extension's identifiers the helpers know with
// `extension`, as a plug-in that has only those sets does, and records every
// identifier it is asked for.
class FreeCountingTable final : public ILUMOTable {
 public:
  int32_t QueryInterface(const char* id, void** out) override {
    asked.emplace_back(id);
    for (uint32_t i = lumo::client::kExtensionSetsKnown - offered_sets;
         i < lumo::client::kExtensionSetsKnown; ++i) {
      if (std::strcmp(id, lumo::client::kExtensionIds[i]) == 0) *out = extension;
    }
    return 1;
  }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  void Free() override { ++frees; }
  DataRef* Find(DataRef*) override { return nullptr; }
  int32_t Insert(DataRef*, DataRef*) override { return LUMO_INSERT_BAD_KEY; }
  DataRef* FindForUpdate(DataRef*) override { return nullptr; }
  int32_t EndUpdate(DataRef*) override { return 0; }
  uint32_t GetCount() override { return 0; }
  DataRef* GetAt(uint32_t) override { return nullptr; }
  int32_t ReadLock(DataRef*) override { return 0; }
  int32_t ReadUnlock(DataRef*) override { return 0; }
  int frees = 0;
  uint32_t offered_sets = 0;
  ILUMOTableExt* extension = nullptr;
  std::vector<std::string> asked;
};

// TableRef asks for the newest set of the extension's calls it knows and
// falls back to the older ones: a table that offers the oldest n sets is
// asked down to the newest of those, one that offers none for every set.
// The oldest is the first set's identifier for good.
TEST(TableRef, AsksForTheNewestExtensionFirstAndFallsBack) {
  using lumo::client::kExtensionIds;
  using lumo::client::kExtensionSetsKnown;
  EXPECT_STREQ(LUMO_ID_TABLE_EXT, kExtensionIds[kExtensionSetsKnown - 1]);
  TableHolder real(3, 'S');
  ILUMOTableExt* const ext = lumo::client::TableRef(real.get()).offered_extension();
  ASSERT_NE(nullptr, ext);
  const std::vector<std::string> known(std::begin(kExtensionIds), std::end(kExtensionIds));
  for (uint32_t offered = 0; offered <= kExtensionSetsKnown; ++offered) {
    SCOPED_TRACE(offered);
    FreeCountingTable table;
    table.offered_sets = offered;
    table.extension = ext;
    const lumo::client::TableRef ref(&table);
    EXPECT_EQ(offered, ref.extension_sets());
    EXPECT_EQ(offered == 0 ? nullptr : ext, ref.offered_extension());
    EXPECT_EQ(offered == 0 ? '\0' : 'S', ref.key_type());
    const size_t asked = offered == 0 ? known.size() : known.size() - offered + 1;
    EXPECT_EQ(std::vector<std::string>(known.begin(), known.begin() + asked), table.asked);
  }
}

TEST(TableOwner, FreesItsTableExactlyOnce) {
  using lumo::client::Table;
  FreeCountingTable a, b, c;
  {
    Table owner(&a);
    Table moved = std::move(owner);
    EXPECT_FALSE(owner);  // NOLINT: a moved-from owner holds nothing
    EXPECT_EQ(&a, moved.get());
    Table other(&b);
    // The table held so far has to be freed before the new one is taken over, and the one taken
    // over must not be freed by its former owner.
    other = std::move(moved);  // frees b
    EXPECT_EQ(1, b.frees);
    EXPECT_EQ(0, a.frees);
  }
  // Three owners have been destroyed, but only `other` still held a table.
  EXPECT_EQ(1, a.frees);
  EXPECT_EQ(1, b.frees);
  {
    Table kept(&c);
    EXPECT_EQ(&c, kept.release());
    // After release() the owner holds nothing, so a reset must not free the table that was given
    // away.
    kept.reset();
  }
  EXPECT_EQ(0, c.frees);
  EXPECT_FALSE(Table::Create(nullptr, "t", 1, 'I'));
}

// Puts what the real listing functions put, plus what a host may meet: a
// double, a null text, a null column name and a short last row.
class ScriptedManager final : public IManager {
 public:
  int32_t QueryInterface(const char*, void**) override { return 0; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t ProcessRequest(IRequest* request, IPacker* response) override {
    // Anything but function 7 is refused before the response is touched, so a failed listing stays
    // empty. The second test requires that a field the caller did not set reads as 0.
    if (request->GetIntField("function_id") != 7 || request->GetIntField("other") != 0) return -1;
    response->DefineField("name", 'S', 255, 4);
    response->DefineField(nullptr, 'I', 10, 2);
    response->DefineField("kind", 'C', 1, 0);
    // Five values for three columns: the first three make one full row and the last two a short
    // one.
    response->PutString("first");
    response->PutDouble(2.5);
    response->PutChar('I');
    response->PutString(nullptr);
    response->PutInt(-3);
    return 0;
  }
  int32_t Inquire(void*) override { return 0; }
  int32_t OnEvent(int32_t, int32_t, int32_t, HostCallback) override { return 1; }
};

TEST(ManagementListing, KeepsColumnsAndValuesRowByRow) {
  using Kind = lumo::client::ListingValue::Kind;
  ScriptedManager manager;
  const lumo::client::ManagementListing listing = lumo::client::Listing(&manager, 7);
  EXPECT_EQ(0, listing.answer);
  ASSERT_EQ(3u, listing.columns.size());
  EXPECT_EQ("(null)", listing.columns[1].name);
  EXPECT_EQ('I', listing.columns[1].type);
  EXPECT_EQ(10, listing.columns[1].width);
  EXPECT_EQ(2, listing.column("kind"));
  EXPECT_EQ(-1, listing.column("none"));
  ASSERT_EQ(2u, listing.rows.size());
  ASSERT_EQ(3u, listing.rows[0].size());
  EXPECT_EQ("first", listing.rows[0][0].text());
  EXPECT_EQ(Kind::kDouble, listing.rows[0][1].kind());
  EXPECT_EQ(2.5, listing.rows[0][1].double_value());
  EXPECT_EQ('I', listing.rows[0][2].char_value());
  ASSERT_EQ(2u, listing.rows[1].size());
  // The value takes its kind from the Put call, not from its column: this null text stands in the
  // column that held "first" one row up.
  EXPECT_EQ(Kind::kNullText, listing.rows[1][0].kind());
  EXPECT_EQ(-3, listing.rows[1][1].int_value());
  EXPECT_TRUE(listing.rows[1][1].number());
  EXPECT_FALSE(listing.rows[1][0].number());

  // This helper asks for another function than 7, so the manager answers -1 and puts nothing.
  const lumo::client::ManagementListing unknown = lumo::client::GetTableList(&manager);
  EXPECT_EQ(-1, unknown.answer);
  EXPECT_TRUE(unknown.columns.empty() && unknown.rows.empty());
  EXPECT_EQ(-1, lumo::client::GetFuncList(nullptr).answer);
}

}  // namespace
}  // namespace lumo_test
