// Readers beside one inserter, on tables whose record list grows under them
// (more records than its first directory holds), with a few nodes (each
// node's entry array grows many times) or many (every node stays on the
// first 50 entries it had from the start). Insert must be one step for every
// reader:
// - an Insert that has returned is found by every later Find;
// - a record that Find answers is whole, already counted by GetCount and
//   answered by GetAt at its insertion index;
// - a record that GetAt answers is already found by Find;
// - the extension's CopyOut, which searches without the index lock while the
//   node keeps its first entries, copies a returned record whole.
// Work is bounded by count; ThreadSanitizer and AddressSanitizer run it in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ilumo_table_ext.h"
#include "service/lumo_service.h"

namespace {

constexpr uint32_t kRecords = 12000;
constexpr int kReaders = 4;
constexpr int32_t kFewNodes = 3;
constexpr int32_t kManyNodes = kRecords / 20;

// The i-th record, inserted i-th: its key (scattered, so inserts move
// entries), where the key text stands in the bytes and what the bytes hold.
struct Expected {
  uint32_t int_key;
  std::string bytes;  // the whole value, the key text and its NUL inside
  size_t key_offset;
  size_t key_length;
};

Expected MakeExpected(bool int_keys, uint32_t i) {
  Expected e;
  e.int_key = i * 2654435761u;  // one-to-one on 32 bits
  char text[32];
  // Long keys share their first bytes (ties of the index's prefix), short
  // ones end inside it.
  const int n = i % 3 == 0 ? std::snprintf(text, sizeof text, "%u", i)
                           : std::snprintf(text, sizeof text, "INSTRUMENT%08u", e.int_key);
  e.key_length = static_cast<size_t>(n);
  // Some keys stand far into their record.
  e.key_offset = i % 7 == 0 ? 260 : 5;
  const size_t length = e.key_offset + e.key_length + 1 + 40;
  e.bytes.resize(length);
  for (size_t p = 0; p < length; ++p) e.bytes[p] = static_cast<char>((i * 31 + p * 7) & 0xFF);
  if (!int_keys) std::memcpy(&e.bytes[e.key_offset], text, e.key_length + 1);
  return e;
}

// The key of `e` as a caller passes it: the integer copied to `int_key`, or
// the text inside `bytes`, the caller's copy of e.bytes.
DataRef KeyOf(const Expected& e, bool int_keys, uint32_t* int_key, const char* bytes) {
  *int_key = e.int_key;
  return int_keys ? DataRef{reinterpret_cast<char*>(int_key), 4}
                  : DataRef{const_cast<char*>(bytes + e.key_offset),
                            static_cast<uint32_t>(e.key_length)};
}

class Checker {
 public:
  Checker(ILUMOTable* table, bool int_keys, const std::vector<Expected>& expected)
      : table_(table), int_keys_(int_keys), expected_(expected) {}

  // Find of record i's key, through a key of the reader's own.
  DataRef* Find(uint32_t i) const {
    uint32_t int_key = 0;
    DataRef key = KeyOf(expected_[i], int_keys_, &int_key, expected_[i].bytes.data());
    return table_->Find(&key);
  }

  // CopyOut of record i's key: the whole record, as inserted.
  void CheckCopied(uint32_t i, const char* by) {
    const Expected& e = expected_[i];
    uint32_t int_key = 0;
    DataRef key = KeyOf(e, int_keys_, &int_key, e.bytes.data());
    char copy[512];
    const int64_t copied = Ext()->CopyOut(&key, 0, copy, sizeof copy);
    if (copied < 0) {
      Fault(by, i, "CopyOut finds nothing");
    } else if (static_cast<size_t>(copied) != e.bytes.size() ||
               std::memcmp(copy, e.bytes.data(), e.bytes.size()) != 0) {
      Fault(by, i, "CopyOut's copy is not the record");
    }
  }

  // A record answered as record i: whole, counted, at index i both ways.
  void CheckAnswered(uint32_t i, const DataRef* record, const char* by) {
    const Expected& e = expected_[i];
    if (record->length != e.bytes.size() ||
        std::memcmp(record->data, e.bytes.data(), e.bytes.size()) != 0) {
      Fault(by, i, "record not whole");
      return;
    }
    if (table_->GetCount() <= i) Fault(by, i, "record not yet counted");
    if (table_->GetAt(i) != record) Fault(by, i, "GetAt at its index answers another");
    if (Find(i) != record) Fault(by, i, "Find answers another or nothing");
  }

  void Fault(const char* by, uint32_t i, const char* what) {
    faults_.fetch_add(1);
    std::lock_guard<std::mutex> hold(mutex_);
    if (first_fault_.empty()) first_fault_ = std::string(by) + ", record " + std::to_string(i) + ": " + what;
  }

  ILUMOTableExt* Ext() const {
    void* ext = nullptr;
    table_->QueryInterface(LUMO_ID_TABLE_EXT, &ext);
    return static_cast<ILUMOTableExt*>(ext);
  }

  int faults() const { return faults_.load(); }
  std::string first_fault() {
    std::lock_guard<std::mutex> hold(mutex_);
    return first_fault_;
  }

 private:
  ILUMOTable* table_;
  bool int_keys_;
  const std::vector<Expected>& expected_;
  std::atomic<int> faults_{0};
  std::mutex mutex_;
  std::string first_fault_;
};

void RunReadersBesideInserter(char key_type, int32_t nodes) {
  const bool int_keys = key_type == 'I';
  std::vector<Expected> expected;
  for (uint32_t i = 0; i < kRecords; ++i) expected.push_back(MakeExpected(int_keys, i));
  ILUMOTable* table = lumo::ServiceInstance()->CreateTable("visibility", nodes, key_type, 0);
  ASSERT_NE(table, nullptr);
  Checker checker(table, int_keys, expected);
  std::atomic<uint32_t> returned{0};  // Inserts that have returned, in order
  std::atomic<uint64_t> seen_in_flight{0};

  std::thread inserter([&] {
    for (uint32_t i = 0; i < kRecords; ++i) {
      std::string value = expected[i].bytes;  // the caller's buffer, reused after
      DataRef val{value.data(), static_cast<uint32_t>(value.size())};
      uint32_t int_key = 0;
      DataRef key = KeyOf(expected[i], int_keys, &int_key, value.data());
      if (table->Insert(&key, &val) < 0) checker.Fault("Insert", i, "failed");
      returned.store(i + 1, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      uint32_t sweep = static_cast<uint32_t>(r);
      for (;;) {
        const uint32_t done = returned.load(std::memory_order_acquire);
        // Returned: found by this later Find, and whole.
        if (done > 0) {
          for (const uint32_t i : {done - 1, sweep % done}) {
            if (DataRef* record = checker.Find(i)) {
              checker.CheckAnswered(i, record, "Find after Insert returned");
            } else {
              checker.Fault("Find after Insert returned", i, "not found");
            }
            checker.CheckCopied(i, "CopyOut after Insert returned");
          }
        }
        // Perhaps in flight: if Find answers it, it is already one step done.
        if (done < kRecords) {
          if (DataRef* record = checker.Find(done)) {
            seen_in_flight.fetch_add(1, std::memory_order_relaxed);
            checker.CheckAnswered(done, record, "Find during Insert");
          }
        }
        // The newest counted record: GetAt answers it and Find finds it.
        const uint32_t count = table->GetCount();
        if (count > kRecords) checker.Fault("GetCount", count, "more than inserted");
        if (count > 0 && count <= kRecords) {
          if (DataRef* record = table->GetAt(count - 1)) {
            checker.CheckAnswered(count - 1, record, "GetAt of the count");
          } else {
            checker.Fault("GetAt of the count", count - 1, "null below the count");
          }
        }
        sweep += 7919;
        if (done == kRecords) break;
      }
    });
  }
  inserter.join();
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(checker.faults(), 0) << checker.first_fault();
  EXPECT_EQ(table->GetCount(), kRecords);
  for (uint32_t i = 0; i < kRecords; ++i) {
    DataRef* record = table->GetAt(i);
    ASSERT_NE(record, nullptr) << i;
    ASSERT_EQ(checker.Find(i), record) << i;
  }
  std::printf("records seen while their Insert ran: %llu\n",
              static_cast<unsigned long long>(seen_in_flight.load()));
  table->Release();
}

TEST(InsertVisibility, IntegerKeysNodesGrowing) { RunReadersBesideInserter('I', kFewNodes); }

TEST(InsertVisibility, TextKeysNodesGrowing) { RunReadersBesideInserter('S', kFewNodes); }

TEST(InsertVisibility, IntegerKeysNodesOnFirstEntries) {
  RunReadersBesideInserter('I', kManyNodes);
}

TEST(InsertVisibility, TextKeysNodesOnFirstEntries) { RunReadersBesideInserter('S', kManyNodes); }

}  // namespace
