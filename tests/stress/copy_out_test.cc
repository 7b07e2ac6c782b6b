// CopyOut, and the copies by record (CopyRecord, CopyRecords), beside writers
// that rewrite whole records in place: every copy is
// the record as one writer left it, never a mix of two, whichever way the
// writers hold the node (AcquireWrite or FindForUpdate, let go either way),
// for integer and text keys, on nodes that keep their first entries (the
// copy takes no lock) and on a node that has grown. And beside an inserter
// that keeps moving the entries of nodes that stay on their first entries:
// a record whose Insert returned is always copied. Work is bounded by count;
// ThreadSanitizer and AddressSanitizer run it in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ilumo_table_ext.h"
#include "service/lumo_service.h"

namespace {

constexpr uint32_t kRecordBytes = 136;
constexpr uint32_t kStampFrom = 32;  // the key text of a text table stays below
constexpr int kWriters = 2;
constexpr int kReaders = 3;
constexpr int kCopiesPerReader = 60000;

struct Case {
  char key_type;
  int32_t nodes;
  uint32_t keys;
};

// Printed field by field: the test's name and failures show it, and its
// padding bytes are never read.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.key_type << " keys, " << c.nodes << " nodes, " << c.keys << " records";
}

class CopyOutBesideWriters : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case c = GetParam();
    table_ = lumo::ServiceInstance()->CreateTable("copies", c.nodes, c.key_type, 0);
    ASSERT_NE(table_, nullptr);
    table_->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&ext_));
    ASSERT_NE(ext_, nullptr);
    for (uint32_t i = 0; i < c.keys; ++i) {
      texts_.push_back("SYMBOL." + std::to_string(i * 7919));
      ints_.push_back(i * 2654435761u);
    }
    for (uint32_t i = 0; i < c.keys; ++i) {
      char bytes[kRecordBytes];
      std::memset(bytes, 0, sizeof bytes);
      std::memcpy(bytes, texts_[i].c_str(), texts_[i].size() + 1);
      DataRef key = Key(i);
      if (c.key_type != 'I') key.data = bytes;  // the key stands in the value
      DataRef value{bytes, kRecordBytes};
      ASSERT_GE(table_->Insert(&key, &value), 0) << i;
    }
    table_->QueryInterface(LUMO_ID_TABLE_EXT2, reinterpret_cast<void**>(&ext2_));
    ASSERT_NE(ext2_, nullptr);
    for (uint32_t i = 0; i < c.keys; ++i) {
      DataRef key = Key(i);
      records_.push_back(table_->Find(&key));
    }
  }
  void TearDown() override {
    if (table_ != nullptr) table_->Release();
  }

  DataRef Key(uint32_t i) {
    if (GetParam().key_type == 'I') return DataRef{reinterpret_cast<char*>(&ints_[i]), 4};
    return DataRef{texts_[i].data(), static_cast<uint32_t>(texts_[i].size())};
  }

  ILUMOTable* table_ = nullptr;
  ILUMOTableExt* ext_ = nullptr;
  ILUMOTableExt2* ext2_ = nullptr;
  std::vector<const DataRef*> records_;
  std::vector<std::string> texts_;
  std::vector<uint32_t> ints_;
};

TEST_P(CopyOutBesideWriters, EveryCopyIsOneWritersRecord) {
  const uint32_t keys = GetParam().keys;
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<uint64_t> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      uint32_t i = static_cast<uint32_t>(w);
      for (uint32_t n = 1; !stop.load(std::memory_order_relaxed); ++n, i = (i + 13) % keys) {
        DataRef key = Key(i);
        const bool by_ext = n % 2 == 0;
        DataRef* record = by_ext ? ext_->AcquireWrite(&key) : table_->FindForUpdate(&key);
        if (record == nullptr) {
          faults.fetch_add(1);
          return;
        }
        // One byte at a time, so that a copy taken meanwhile would show two
        // stamps.
        const auto stamp = static_cast<char>(1 + (n * 2 + static_cast<uint32_t>(w)) % 251);
        for (uint32_t b = kStampFrom; b < kRecordBytes; ++b) {
          reinterpret_cast<volatile char*>(record->data)[b] = stamp;
        }
        if (n % 3 == 0) {
          ext_->ReleaseWrite(record);
        } else {
          table_->EndUpdate(&key);
        }
        writes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      uint32_t i = static_cast<uint32_t>(r) * 5;
      for (int n = 0; n < kCopiesPerReader; ++n, i = (i + 7) % keys) {
        DataRef key = Key(i);
        // Aligned and unaligned spans, the second running past the end.
        const uint32_t offset = n % 2 == 0 ? kStampFrom : kStampFrom + 3;
        const uint32_t wanted = kRecordBytes - offset;
        // Each third copy by key, the others by record, one or two at once.
        char copy[2][kRecordBytes + 8];
        int64_t copied[2] = {-1, -1};
        const DataRef* records[2] = {records_[i], records_[(i + 1) % keys]};
        const int way = n % 3;
        if (way == 0) {
          copied[0] = ext_->CopyOut(&key, offset, copy[0], wanted + 8);
        } else if (way == 1) {
          copied[0] = ext2_->CopyRecord(records[0], offset, copy[0], wanted + 8);
        } else {
          ext2_->CopyRecords(records, 2, offset, copy, wanted + 8, sizeof copy[0], copied);
        }
        for (int k = 0; k < (way == 2 ? 2 : 1); ++k) {
          bool whole = copied[k] == wanted;
          for (uint32_t b = 1; whole && b < wanted; ++b) whole = copy[k][b] == copy[k][0];
          if (!whole) faults.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  stop.store(true);
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(writes.load(), 0u);
  std::printf("records rewritten beside the copies: %llu\n",
              static_cast<unsigned long long>(writes.load()));
}

// A record's own change count turns over every 32768 write brackets of it;
// copies stay whole across three turns, while the copies' check of the
// turns runs beside them.
TEST(CopyOutBesideWriters, CopiesStayWholeWhileARecordsCountTurnsOver) {
  constexpr uint32_t kBrackets = 3 * 32768 + 5;
  constexpr uint32_t kBytes = 16;
  ILUMOTable* table = lumo::ServiceInstance()->CreateTable("turns", 1, 'I', 0);
  ASSERT_NE(table, nullptr);
  ILUMOTableExt* ext = nullptr;
  table->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&ext));
  ASSERT_NE(ext, nullptr);
  uint32_t id = 42;
  DataRef key{reinterpret_cast<char*>(&id), 4};
  char bytes[kBytes] = {};
  DataRef value{bytes, kBytes};
  ASSERT_GE(table->Insert(&key, &value), 0);
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::thread writer([&] {
    for (uint32_t n = 1; n <= kBrackets; ++n) {
      DataRef* record = ext->AcquireWrite(&key);
      if (record == nullptr) {
        faults.fetch_add(1);
        break;
      }
      const auto stamp = static_cast<char>(1 + n % 251);
      for (uint32_t b = 0; b < kBytes; ++b) reinterpret_cast<volatile char*>(record->data)[b] = stamp;
      ext->ReleaseWrite(record);
    }
    done.store(true);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        char copy[kBytes];
        bool whole = ext->CopyOut(&key, 0, copy, kBytes) == int64_t{kBytes};
        for (uint32_t b = 1; whole && b < kBytes; ++b) whole = copy[b] == copy[0];
        if (!whole) faults.fetch_add(1);
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  char last[kBytes];
  EXPECT_EQ(int64_t{kBytes}, ext->CopyOut(&key, 0, last, kBytes));
  EXPECT_EQ(std::string(kBytes, static_cast<char>(1 + kBrackets % 251)), std::string(last, kBytes));
  EXPECT_EQ(faults.load(), 0);
  table->Release();
}

// Rounds of a fresh table filled by one thread while readers copy what it
// has inserted; its nodes keep about 40 of their first 50 entries, and the
// scattered keys land between entries already there.
TEST(CopyOutBesideInserter, ARecordWhoseInsertReturnedIsCopied) {
  constexpr int kRounds = 40;
  constexpr uint32_t kKeys = 320;
  constexpr int32_t kNodes = 8;
  for (const char key_type : {'I', 'S'}) {
    std::atomic<int> faults{0};
    for (int round = 0; round < kRounds && faults.load() == 0; ++round) {
      ILUMOTable* table = lumo::ServiceInstance()->CreateTable("fill", kNodes, key_type, 0);
      ASSERT_NE(table, nullptr);
      ILUMOTableExt* ext = nullptr;
      table->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&ext));
      ASSERT_NE(ext, nullptr);
      std::vector<uint32_t> ints(kKeys);
      std::vector<std::string> values(kKeys);
      for (uint32_t i = 0; i < kKeys; ++i) {
        ints[i] = (i + static_cast<uint32_t>(round) * kKeys) * 2654435761u;
        values[i] = "K" + std::to_string(ints[i]);
        values[i].push_back('\0');
        values[i].append(40, static_cast<char>('a' + i % 26));
      }
      const auto key_of = [&](uint32_t i) {
        if (key_type == 'I') return DataRef{reinterpret_cast<char*>(&ints[i]), 4};
        return DataRef{values[i].data(), static_cast<uint32_t>(std::strlen(values[i].data()))};
      };
      std::atomic<uint32_t> returned{0};
      std::thread inserter([&] {
        for (uint32_t i = 0; i < kKeys; ++i) {
          std::string value = values[i];
          DataRef key = key_of(i);
          if (key_type != 'I') key.data = value.data();
          DataRef val{value.data(), static_cast<uint32_t>(value.size())};
          if (table->Insert(&key, &val) < 0) faults.fetch_add(1);
          returned.store(i + 1, std::memory_order_release);
        }
      });
      std::vector<std::thread> readers;
      for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
          uint32_t sweep = static_cast<uint32_t>(r);
          for (uint32_t done = 0; done < kKeys; sweep += 7) {
            done = returned.load(std::memory_order_acquire);
            if (done == 0) continue;
            for (const uint32_t i : {done - 1, sweep % done}) {
              DataRef key = key_of(i);
              char copy[64];
              const int64_t copied = ext->CopyOut(&key, 0, copy, sizeof copy);
              if (copied != static_cast<int64_t>(values[i].size()) ||
                  std::memcmp(copy, values[i].data(), values[i].size()) != 0) {
                faults.fetch_add(1);
              }
            }
          }
        });
      }
      inserter.join();
      for (std::thread& t : readers) t.join();
      table->Release();
    }
    EXPECT_EQ(faults.load(), 0) << key_type;
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return std::string(param.param.key_type == 'I' ? "Integer" : "Text") +
         (param.param.nodes == 1 ? "KeysGrownNode" : "KeysFirstEntries");
}

INSTANTIATE_TEST_SUITE_P(Tables, CopyOutBesideWriters,
                         testing::Values(Case{'I', 16, 64}, Case{'S', 16, 64}, Case{'I', 1, 60},
                                         Case{'S', 1, 60}),
                         CaseName);

}  // namespace
