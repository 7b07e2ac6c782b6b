// The table extension: how it is reached, and its calls against the table's
// own operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ilumo_table_ext.h"
#include "table/lumo_table.h"
#include "support/attempt.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

ILUMOTableExt* ExtOf(ILUMOTable* table) {
  ILUMOTableExt* ext = nullptr;
  EXPECT_EQ(1, table->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&ext)));
  return ext;
}

TEST(TableExt, AnsweredForItsIdentifierOnly) {
  TableHolder table(3, 'S');
  ILUMOTableExt* ext = ExtOf(table.get());
  ASSERT_NE(nullptr, ext);
  void* out = &table;
  for (const char* id : {"", LUMO_ID_SERVICE, "com.kelpora.tavex.lumo.TableEx"}) {
    EXPECT_EQ(1, table->QueryInterface(id, &out));
    EXPECT_EQ(static_cast<void*>(&table), out);
    EXPECT_EQ(1, ext->QueryInterface(id, &out));
    EXPECT_EQ(static_cast<void*>(&table), out);
  }
  EXPECT_EQ(1, table->QueryInterface(nullptr, &out));
  EXPECT_EQ(1, table->QueryInterface(LUMO_ID_TABLE_EXT, nullptr));
  ILUMOTableExt* again = nullptr;
  EXPECT_EQ(1, ext->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&again)));
  EXPECT_EQ(ext, again);
  EXPECT_EQ(1, ext->AddRef());
  EXPECT_EQ(1, ext->Release());  // the table lives on
  EXPECT_EQ('S', ext->KeyType());
}

TEST(TableExt, NodeOfIsTheTablesNode) {
  TableHolder ints(7, 'I');
  uint32_t key = 0xFFFFFFFFu;
  const DataRef ref = IntKeyRef(key);
  EXPECT_EQ(3u, ExtOf(ints.get())->NodeOf(&ref));
  EXPECT_EQ('I', ExtOf(ints.get())->KeyType());
  TableHolder texts(1000, 'S');
  const std::string text = "abc";
  const DataRef abc = TextKeyRef(text);
  EXPECT_EQ(354u, ExtOf(texts.get())->NodeOf(&abc));
  const DataRef no_data{nullptr, 3};
  EXPECT_EQ(0xFFFFFFFFu, ExtOf(texts.get())->NodeOf(&no_data));
  EXPECT_EQ(0xFFFFFFFFu, ExtOf(texts.get())->NodeOf(nullptr));
}

TEST(TableExt, AcquireAnswersFindsRecordAndReleaseByRecord) {
  TableHolder table(10, 'I');
  ILUMOTableExt* ext = ExtOf(table.get());
  ASSERT_GE(InsertInt(table.get(), 1, "one"), 0);
  uint32_t one = 1, missing = 11;
  const DataRef key = IntKeyRef(one);
  const DataRef absent = IntKeyRef(missing);

  const DataRef* read = ext->AcquireRead(&key);
  EXPECT_EQ(table->Find(const_cast<DataRef*>(&key)), read);
  EXPECT_EQ(0, ext->ReleaseRead(read));
  EXPECT_NE(0, ext->ReleaseRead(read));  // nothing held any more
  EXPECT_EQ(nullptr, ext->AcquireRead(&absent));
  EXPECT_EQ(nullptr, ext->AcquireRead(nullptr));
  EXPECT_EQ(-1, ext->ReleaseRead(nullptr));

  DataRef* write = ext->AcquireWrite(&key);
  EXPECT_EQ(table->Find(const_cast<DataRef*>(&key)), write);
  EXPECT_EQ(0, ext->ReleaseWrite(write));
  EXPECT_EQ(nullptr, ext->AcquireWrite(&absent));  // and nothing held:
  write = ext->AcquireWrite(&key);
  ASSERT_NE(nullptr, write);
  EXPECT_EQ(0, ext->ReleaseWrite(write));
  EXPECT_EQ(-1, ext->ReleaseWrite(nullptr));
}

// A write bracket opened one way and closed the other: FindForUpdate then
// ReleaseWrite(record), AcquireWrite then EndUpdate(key). Closing it for
// another record or key of the node releases nothing.
TEST(TableExt, AWriteBracketClosesEitherWayForItsOwnRecordOnly) {
  TableHolder table(10, 'I');
  ILUMOTableExt* ext = ExtOf(table.get());
  for (uint32_t k : {1u, 11u}) ASSERT_GE(InsertInt(table.get(), k, "v"), 0);
  uint32_t one = 1, eleven = 11;
  DataRef k1 = IntKeyRef(one), k11 = IntKeyRef(eleven);
  DataRef* other = table->Find(&k11);
  const struct {
    const char* how;
    bool ext_acquire;  // AcquireWrite, else FindForUpdate
    bool ext_release;  // ReleaseWrite, else EndUpdate
  } ways[] = {{"FindForUpdate + ReleaseWrite", false, true},
              {"AcquireWrite + EndUpdate", true, false},
              {"AcquireWrite + ReleaseWrite", true, true},
              {"FindForUpdate + EndUpdate", false, false}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.how);
    DataRef* record = w.ext_acquire ? ext->AcquireWrite(&k1) : table->FindForUpdate(&k1);
    ASSERT_EQ(table->Find(&k1), record);
    EXPECT_EQ(1, ext->ReleaseWrite(other)) << "held for another record";
    EXPECT_EQ(0, table->EndUpdate(&k11));
    {
      Attempt writer([&] {
        DataRef key = k11;
        EXPECT_NE(nullptr, table->FindForUpdate(&key));
        EXPECT_EQ(0, table->EndUpdate(&key));
      });
      EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "a release for another record opened it";
      if (w.ext_release) {
        EXPECT_EQ(0, ext->ReleaseWrite(record));
      } else {
        EXPECT_EQ(0, table->EndUpdate(&k1));
      }
      EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
    }
    EXPECT_EQ(1, ext->ReleaseWrite(record)) << "released twice";
  }
}

// Threads bracket the records of one node every way there is, the two ways
// of taking and of releasing mixed, writers stamping a number at both ends of
// a record and readers checking the two agree: writers exclude each other and
// the readers whichever way each took the lock.
template <char kKeyType>
void ExpectMixedBracketsExclude() {
  TableHolder table(1, kKeyType);
  ILUMOTableExt* ext = ExtOf(table.get());
  constexpr int kKeys = 4, kThreads = 6, kRounds = 4000;
  struct Rec {
    char key[8];
    uint64_t head, tail;
  };
  std::vector<std::string> texts;
  for (int k = 0; k < kKeys; ++k) {
    texts.push_back("k" + std::to_string(k));
    Rec r{};
    std::memcpy(r.key, texts[k].c_str(), texts[k].size() + 1);
    uint32_t id = uint32_t(k);
    DataRef key = kKeyType == 'I' ? IntKeyRef(id) : DataRef{r.key, uint32_t(texts[k].size())};
    DataRef value{reinterpret_cast<char*>(&r), sizeof r};
    ASSERT_GE(table->Insert(&key, &value), 0);
  }
  std::atomic<int> writers{0}, readers{0}, faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random{static_cast<uint32_t>(t)};
      for (int i = 0; i < kRounds; ++i) {
        const int k = int(random() % kKeys);
        uint32_t id = uint32_t(k);
        DataRef key = kKeyType == 'I' ? IntKeyRef(id) : TextKeyRef(texts[k]);
        const unsigned way = random() % 4;
        if (random() % 2 == 0) {
          DataRef* record = way & 1 ? ext->AcquireWrite(&key) : table->FindForUpdate(&key);
          if (record == nullptr) {
            ++faults;
            continue;
          }
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
          Rec r;
          std::memcpy(&r, record->data, sizeof r);
          r.head = r.tail = r.head + 1;
          std::memcpy(record->data, &r, sizeof r);
          writers.fetch_sub(1);
          if (way & 2 ? ext->ReleaseWrite(record) != 0 : table->EndUpdate(&key) != 0) ++faults;
        } else {
          const DataRef* record = nullptr;
          if (way & 1) {
            record = ext->AcquireRead(&key);
          } else if (table->ReadLock(&key) == 0) {
            record = table->Find(&key);
            if (record == nullptr) table->ReadUnlock(&key);
          }
          if (record == nullptr) {
            ++faults;
            continue;
          }
          readers.fetch_add(1);
          if (writers.load() != 0) ++faults;
          Rec r;
          std::memcpy(&r, record->data, sizeof r);
          if (r.head != r.tail) ++faults;
          readers.fetch_sub(1);
          if ((way & 2 ? ext->ReleaseRead(record) : table->ReadUnlock(&key)) != 0) ++faults;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, faults.load());
}

TEST(TableExt, MixedBracketsExcludeEachOtherIntegerKeys) { ExpectMixedBracketsExclude<'I'>(); }
TEST(TableExt, MixedBracketsExcludeEachOtherTextKeys) { ExpectMixedBracketsExclude<'S'>(); }

}  // namespace
}  // namespace lumo_test
