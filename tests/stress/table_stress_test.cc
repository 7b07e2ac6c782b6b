// Many threads on shared tables at once. Each worker inserts keys of its own
// range and meanwhile finds, lists, updates and reads keys that any worker has
// published as inserted, so every answer is predictable. Work is bounded by
// count; ThreadSanitizer runs this in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/lumo_service.h"
#include "table/lumo_table.h"
#include "table/text_word.h"

namespace {

constexpr int kWorkersPerTable = 4;
constexpr uint32_t kKeysPerWorker = 5000;
constexpr int kOpsPerInsert = 8;
constexpr int kPatternWords = 6;  // a record's worth of one version number

// Record layout: key text and NUL in the first 16 bytes, then the pattern.
struct Record {
  char key[16];
  uint64_t pattern[kPatternWords];
};

uint32_t KeyOf(int worker, uint32_t i) { return uint32_t(worker) * kKeysPerWorker + i; }

struct SharedTable {
  ILUMOTable* table;
  bool int_keys;
  std::atomic<uint32_t> published[kWorkersPerTable];  // keys inserted per worker
  std::vector<std::atomic<uint64_t>> last_version;    // per key, set under the write lock
  std::atomic<uint64_t> next_version{1};
  std::atomic<int> faults{0};

  SharedTable(ILUMOTable* t, bool ints)
      : table(t), int_keys(ints), last_version(kWorkersPerTable * kKeysPerWorker) {
    for (auto& p : published) p.store(0);
  }

  // A key for lookups: the integer, or the text with its length.
  struct Key {
    uint32_t id;
    char text[16];
    DataRef ref;
  };
  void MakeKey(uint32_t id, Key* key) const {
    key->id = id;
    std::snprintf(key->text, sizeof key->text, "sym%u", id);
    key->ref = int_keys ? DataRef{reinterpret_cast<char*>(&key->id), 4}
                        : DataRef{key->text, static_cast<uint32_t>(std::strlen(key->text))};
  }
};

void Fault(SharedTable& s) { s.faults.fetch_add(1); }

bool Whole(const Record& r, uint64_t* version) {
  for (int w = 1; w < kPatternWords; ++w) {
    if (r.pattern[w] != r.pattern[0]) return false;
  }
  *version = r.pattern[0];
  return true;
}

void Worker(SharedTable& s, int me, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < kKeysPerWorker; ++i) {
    Record record{};
    SharedTable::Key key;
    s.MakeKey(KeyOf(me, i), &key);
    std::memcpy(record.key, key.text, sizeof record.key);
    DataRef insert_key = key.ref;
    if (!s.int_keys) insert_key.data = record.key;
    DataRef value{reinterpret_cast<char*>(&record), sizeof record};
    if (s.table->Insert(&insert_key, &value) < 0) Fault(s);
    s.published[me].store(i + 1, std::memory_order_release);

    for (int op = 0; op < kOpsPerInsert; ++op) {
      const int owner = int(rng() % kWorkersPerTable);
      const uint32_t have = s.published[owner].load(std::memory_order_acquire);
      if (have == 0) continue;
      const uint32_t id = KeyOf(owner, rng() % have);
      SharedTable::Key k;
      s.MakeKey(id, &k);
      switch (rng() % 4) {
        case 0: {  // update in place under the write lock
          DataRef* stored = s.table->FindForUpdate(&k.ref);
          if (stored == nullptr) {
            Fault(s);
            break;
          }
          auto* r = reinterpret_cast<Record*>(stored->data);
          const uint64_t version = s.next_version.fetch_add(1);
          for (uint64_t& word : r->pattern) word = version;
          s.last_version[id].store(version, std::memory_order_relaxed);
          s.table->EndUpdate(&k.ref);
          break;
        }
        case 1: {  // read under the read lock: never half an update
          if (s.table->ReadLock(&k.ref) != 0) Fault(s);
          DataRef* stored = s.table->Find(&k.ref);
          uint64_t version;
          if (stored == nullptr || !Whole(*reinterpret_cast<Record*>(stored->data), &version)) {
            Fault(s);
          }
          if (s.table->ReadUnlock(&k.ref) != 0) Fault(s);
          break;
        }
        case 2:
          if (s.table->Find(&k.ref) == nullptr) Fault(s);
          break;
        default: {
          const uint32_t count = s.table->GetCount();
          if (count == 0 || s.table->GetAt(uint32_t(rng() % count)) == nullptr) Fault(s);
          if (s.table->GetAt(count + kWorkersPerTable * kKeysPerWorker) != nullptr) Fault(s);
          break;
        }
      }
    }
  }
}

// Creates, fills, lists and destroys small tables beside the workers.
void TableChurn(CLUMOServiceImpl* service, int me, std::atomic<int>* faults) {
  for (int round = 0; round < 60; ++round) {
    ILUMOTable* t = service->CreateTable(("churn" + std::to_string(me)).c_str(), 3, 'I', 0);
    for (uint32_t k = 0; k < 20; ++k) {
      uint32_t key = k;
      DataRef key_ref{reinterpret_cast<char*>(&key), 4};
      DataRef value{reinterpret_cast<char*>(&key), 4};
      if (t->Insert(&key_ref, &value) < 0) faults->fetch_add(1);
    }
    service->directory().ForEach(
        [](const lumo::TableListing& l, void* ctx) {
          if (l.init_size != 100 || l.record_count > l.record_capacity) {
            static_cast<std::atomic<int>*>(ctx)->fetch_add(1000);
          }
        },
        faults);
    if (round % 2 == 0) {
      t->Free();
    } else {
      t->Release();
    }
  }
}

TEST(TableStress, ConcurrentOperationsKeepEveryPromise) {
  const uint32_t seed = static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
  std::printf("seed %u\n", seed);
  CLUMOServiceImpl* service = lumo::ServiceInstance();
  SharedTable int_table(service->CreateTable("ints", 64, 'I', 0), true);
  SharedTable text_table(service->CreateTable("syms", 64, 'S', 0), false);
  std::atomic<int> churn_faults{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkersPerTable; ++w) {
    threads.emplace_back(Worker, std::ref(int_table), w, seed + w);
    threads.emplace_back(Worker, std::ref(text_table), w, seed + 100 + w);
  }
  for (int c = 0; c < 2; ++c) threads.emplace_back(TableChurn, service, c, &churn_faults);
  for (auto& t : threads) t.join();

  EXPECT_EQ(0, churn_faults.load());
  for (SharedTable* s : {&int_table, &text_table}) {
    SCOPED_TRACE(s->int_keys ? "integer keys" : "text keys");
    EXPECT_EQ(0, s->faults.load());
    const uint32_t total = kWorkersPerTable * kKeysPerWorker;
    ASSERT_EQ(total, s->table->GetCount());
    std::set<const DataRef*> by_index;
    for (uint32_t i = 0; i < total; ++i) by_index.insert(s->table->GetAt(i));
    EXPECT_EQ(total, by_index.size());
    EXPECT_EQ(0u, by_index.count(nullptr));
    for (uint32_t id = 0; id < total; ++id) {
      SharedTable::Key k;
      s->MakeKey(id, &k);
      const DataRef* stored = s->table->Find(&k.ref);
      ASSERT_NE(nullptr, stored) << id;
      EXPECT_EQ(1u, by_index.count(stored)) << id;
      uint64_t version;
      const auto& r = *reinterpret_cast<const Record*>(stored->data);
      ASSERT_TRUE(Whole(r, &version)) << id;
      EXPECT_EQ(s->last_version[id].load(), version) << id;
      EXPECT_STREQ(k.text, r.key);
    }
  }
  int_table.table->Free();
  text_table.table->Free();
  service->Release();
}

// A bracket holder may rewrite its whole record, key text included (the
// same bytes), while other threads find keys of the same node: the searches
// must not read the record's bytes (ThreadSanitizer reports it if they do),
// and every find answers as before. Keys of every length class: inside the
// entry's prefix, exactly its kTextPrefixBytes, past it, and far past it.
TEST(TableStress, RewritingAWholeRecordRacesWithNoSearch) {
  const auto letters = [](size_t n) { return std::string("ABCDEFGHIJKLMNOP", n); };
  const size_t prefix = lumo::kTextPrefixBytes;
  const std::vector<std::string> keys = {"A", letters(prefix - 1), letters(prefix),
                                         letters(prefix + 1), "0001234567.SH",
                                         "0001234567.SZ", std::string(300, 'K') + "1",
                                         std::string(300, 'K') + "2"};
  // Absent keys that tie with present ones on the prefix.
  const std::vector<std::string> absent = {letters(prefix) + "I", "0001234567.SX",
                                           std::string(300, 'K')};
  constexpr int kFinders = 3;
  constexpr int kRewrites = 20000;
  CLUMOServiceImpl* service = lumo::ServiceInstance();
  ILUMOTable* table = service->CreateTable("one node", 1, 'S', 0);
  std::vector<std::string> values;
  std::vector<const DataRef*> stored;
  for (const std::string& key : keys) {
    values.push_back(key + '\0' + std::string(64, 'v'));
    DataRef k{values.back().data(), static_cast<uint32_t>(key.size())};
    DataRef v{values.back().data(), static_cast<uint32_t>(values.back().size())};
    ASSERT_GE(table->Insert(&k, &v), 0) << key;
    stored.push_back(table->Find(&k));
    ASSERT_NE(stored.back(), nullptr);
  }

  auto key_ref = [](const std::string& text) {
    return DataRef{const_cast<char*>(text.data()), static_cast<uint32_t>(text.size())};
  };
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> finders;
  for (int f = 0; f < kFinders; ++f) {
    finders.emplace_back([&] {
      do {
        for (size_t i = 0; i < keys.size(); ++i) {
          DataRef k = key_ref(keys[i]);
          if (table->Find(&k) != stored[i]) faults.fetch_add(1);
        }
        for (const std::string& text : absent) {
          DataRef k = key_ref(text);
          if (table->Find(&k) != nullptr) faults.fetch_add(1);
        }
      } while (!done.load(std::memory_order_acquire));
    });
  }
  for (int n = 0; n < kRewrites; ++n) {
    const size_t i = static_cast<size_t>(n) % keys.size();
    DataRef k = key_ref(keys[i]);
    DataRef* record = table->FindForUpdate(&k);
    if (record == nullptr) {
      faults.fetch_add(1);
      continue;
    }
    if (record == stored[i]) {
      std::memcpy(record->data, values[i].data(), record->length);
    } else {
      faults.fetch_add(1);
    }
    table->EndUpdate(&k);
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : finders) t.join();
  EXPECT_EQ(faults.load(), 0);
  table->Free();
  service->Release();
}

}  // namespace
