// The table extension: how it is reached, and its calls against the table's
// own operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ilumo_table_ext.h"
#include "lumo/client/table_ref.h"
#include "reliability/failing_heap.h"
#include "support/attempt.h"
#include "support/stray.h"
#include "table/lumo_table.h"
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

// The table answers every set of the extension's calls the helpers know,
// each with its one extension object, so TableRef finds the newest.
TEST(TableExt, AnsweredForEverySetTheHelpersKnow) {
  TableHolder table(3, 'S');
  ILUMOTableExt* ext = ExtOf(table.get());
  ASSERT_NE(nullptr, ext);
  for (const char* id : lumo::client::kExtensionIds) {
    SCOPED_TRACE(id);
    void* out = nullptr;
    EXPECT_EQ(1, table->QueryInterface(id, &out));
    EXPECT_EQ(static_cast<void*>(ext), out);
  }
  EXPECT_EQ(lumo::client::kExtensionSetsKnown,
            lumo::client::TableRef(table.get()).extension_sets());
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TableHolder table(10, 'I');
  ILUMOTableExt* ext = ExtOf(table.get());
  ASSERT_GE(InsertInt(table.get(), 1, "one"), 0);
  uint32_t one = 1, missing = 11;
  const DataRef key = IntKeyRef(one);
  const DataRef absent = IntKeyRef(missing);

  const DataRef* read = ext->AcquireRead(&key);
  EXPECT_EQ(table->Find(const_cast<DataRef*>(&key)), read);
  EXPECT_EQ(0, ext->ReleaseRead(read));
  LUMO_EXPECT_STRAY(ext->ReleaseRead(read), TAVEX2::CReadWriteLock::kNotHeld);  // nothing held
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
    LUMO_EXPECT_STRAY(ext->ReleaseWrite(other), 1);  // held for another record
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
    LUMO_EXPECT_STRAY(ext->ReleaseWrite(record), 1);  // released twice
  }
}

// Threads bracket the records of one node every way there is, the two ways
// of taking and of releasing mixed, writers stamping a number at both ends of
// a record and readers checking the two agree: writers exclude each other and
// the readers whichever way each took the lock. Some reads are CopyOut's
// copies, which must be whole too.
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
          // The head first and the tail after a yield, so that a read the
          // node did not hold back sees the two differ.
          std::memcpy(record->data + offsetof(Rec, head), &r.head, sizeof r.head);
          std::this_thread::yield();
          std::memcpy(record->data + offsetof(Rec, tail), &r.tail, sizeof r.tail);
          writers.fetch_sub(1);
          if (way & 2 ? ext->ReleaseWrite(record) != 0 : table->EndUpdate(&key) != 0) ++faults;
        } else if (random() % 3 == 0) {
          // A copy, bracketed by nothing: whole whichever way the writer came.
          Rec r;
          if (ext->CopyOut(&key, 0, &r, sizeof r) != int64_t{sizeof r} || r.head != r.tail) {
            ++faults;
          }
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

// A table of a few nodes that grow past their first entries, and a batch of
// its keys present, absent, repeated and null, longer than the keys in flight.
class Batch {
 public:
  explicit Batch(char key_type) : table_(3, key_type) {
    for (uint32_t k = 0; k < 400; k += 2) {  // the even keys, over 50 to a node
      const int32_t at = key_type == 'I' ? InsertInt(table_.get(), k, "v" + std::to_string(k))
                                         : InsertText(table_.get(), Text(k), "v");
      EXPECT_GE(at, 0);
    }
    // Present, absent, the same key again, a null key, in a scattered order.
    for (uint32_t j = 0; j < 90; ++j) {
      const uint32_t k = (j * 37) % 401;
      ints_.push_back(k);
      texts_.push_back(Text(k));
    }
    // Repeats, and texts of one 7-byte start (present and absent), short texts.
    for (const uint32_t k : {8, 8, 9, 8, 14, 24, 34, 6, 16, 26, 36, 46, 56, 106, 7, 17, 56}) {
      ints_.push_back(k);
      texts_.push_back(Text(k));
    }
    for (size_t i = 0; i < ints_.size(); ++i) {
      keys_.push_back(key_type == 'I' ? IntKeyRef(ints_[i]) : TextKeyRef(texts_[i]));
    }
    for (const size_t at : {size_t{0}, size_t{5}, size_t{6}, keys_.size() - 1}) {
      keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(at), DataRef{nullptr, 4});
    }
  }

  CLUMOTableImpl* table() const { return table_.get(); }
  ILUMOTableExt* ext() const { return table_->ext(); }
  const std::vector<DataRef>& keys() const { return keys_; }
  // Find's answer for key i of the batch.
  DataRef* Expected(size_t i) const { return table_->Find(const_cast<DataRef*>(&keys_[i])); }
  // The first key of the batch that is present and the first absent one.
  size_t FirstPresent() const { return FirstWhere(true); }
  size_t FirstAbsent() const { return FirstWhere(false); }

 private:
  // Texts that end inside the entries' 7-byte prefix words, longer ones, and
  // families of longer ones that share their first 7 bytes, a few to a node.
  static std::string Text(uint32_t k) {
    if (k % 10 == 4) return "S" + std::to_string(k);
    if (k % 10 == 6 || k % 10 == 7) return "T" + std::to_string(k / 10 % 5) + "00000." + std::to_string(k);
    return "SYM" + std::to_string(k * 7919u) + ".SH";
  }
  size_t FirstWhere(bool present) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].data != nullptr && (Expected(i) != nullptr) == present) return i;
    }
    return keys_.size();
  }

  TableHolder table_;
  std::vector<uint32_t> ints_;
  std::vector<std::string> texts_;
  std::vector<DataRef> keys_;
};

// What ReadMany handed over, call by call.
struct Calls {
  std::vector<std::pair<uint32_t, const DataRef*>> seen;
  static void Record(void* context, uint32_t index, const DataRef* record) {
    static_cast<Calls*>(context)->seen.emplace_back(index, record);
  }
};

TEST(TableExtBatch, AnswersEqualFindsForEveryPrefixOfABatch) {
  for (const char key_type : {'I', 'S'}) {
    SCOPED_TRACE(key_type);
    const Batch batch(key_type);
    const std::vector<DataRef>& keys = batch.keys();
    // Every length from 0 through past the keys in flight, and the whole batch.
    std::vector<uint32_t> lengths;
    for (uint32_t n = 0; n <= 20; ++n) lengths.push_back(n);
    lengths.push_back(static_cast<uint32_t>(keys.size()));
    for (const uint32_t n : lengths) {
      SCOPED_TRACE(n);
      uint32_t present = 0;
      for (uint32_t i = 0; i < n; ++i) present += batch.Expected(i) != nullptr;
      std::vector<DataRef*> records(n + 1, reinterpret_cast<DataRef*>(&records));
      EXPECT_EQ(present, batch.ext()->FindMany(keys.data(), n, records.data()));
      for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(batch.Expected(i), records[i]) << "key " << i;
      EXPECT_EQ(reinterpret_cast<DataRef*>(&records), records[n]);  // nothing past the batch

      Calls calls;
      EXPECT_EQ(present, batch.ext()->ReadMany(keys.data(), n, &Calls::Record, &calls));
      ASSERT_EQ(n, calls.seen.size());
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(i, calls.seen[i].first);
        EXPECT_EQ(batch.Expected(i), calls.seen[i].second) << "key " << i;
      }
    }
    // The batch holds present, absent and null keys.
    ASSERT_LT(batch.FirstPresent(), keys.size());
    ASSERT_LT(batch.FirstAbsent(), keys.size());
    EXPECT_EQ(nullptr, keys.front().data);
  }
}

TEST(TableExtBatch, NullArgumentsAnswerZeroAndTouchNothing) {
  const Batch batch('I');
  DataRef* record = reinterpret_cast<DataRef*>(&record);
  EXPECT_EQ(0u, batch.ext()->FindMany(nullptr, 3, &record));
  EXPECT_EQ(0u, batch.ext()->FindMany(batch.keys().data(), 3, nullptr));
  EXPECT_EQ(reinterpret_cast<DataRef*>(&record), record);
  Calls calls;
  EXPECT_EQ(0u, batch.ext()->ReadMany(nullptr, 3, &Calls::Record, &calls));
  EXPECT_EQ(0u, batch.ext()->ReadMany(batch.keys().data(), 3, nullptr, &calls));
  EXPECT_TRUE(calls.seen.empty());
}

// During fn the record's node is held for reading: a writer of that node waits
// until fn returns, and gets through before the next call; an absent key's
// call holds nothing.
TEST(TableExtBatch, ReadManyHoldsTheReadSideDuringEachCallOnly) {
  const Batch batch('I');
  const std::vector<DataRef>& keys = batch.keys();
  const size_t present = batch.FirstPresent();
  const size_t absent = batch.FirstAbsent();
  // Later keys of other nodes, whose calls come after the writer's turn.
  auto later_of_other_node = [&](size_t after, uint32_t node) {
    for (size_t i = after + 1; i < keys.size(); ++i) {
      if (keys[i].data != nullptr && batch.ext()->NodeOf(&keys[i]) != node) return i;
    }
    return keys.size();
  };
  const uint32_t node = batch.ext()->NodeOf(&keys[present]);
  const size_t next = later_of_other_node(present, node);
  ASSERT_LT(next, keys.size());
  // A present key of the absent key's node, for its writer.
  const DataRef* of_absent_node = nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].data != nullptr && batch.Expected(i) != nullptr &&
        batch.ext()->NodeOf(&keys[i]) == batch.ext()->NodeOf(&keys[absent])) {
      of_absent_node = &keys[i];
    }
  }
  ASSERT_NE(nullptr, of_absent_node);

  struct Probe {
    const Batch* batch;
    const DataRef* writer_key;
    size_t held_at, next_at, absent_at;
    const DataRef* of_absent_node;
    std::optional<Attempt> writer;
    bool held = false, released = false, absent_free = false;
  } probe{&batch, &keys[present], present, next, absent, of_absent_node, std::nullopt};
  const auto write = [](ILUMOTableExt* ext, const DataRef* key) {
    DataRef* record = ext->AcquireWrite(key);
    EXPECT_NE(nullptr, record);
    EXPECT_EQ(0, ext->ReleaseWrite(record));
  };
  const LumoReadFn fn = [](void* context, uint32_t index, const DataRef*) {
    auto& p = *static_cast<Probe*>(context);
    ILUMOTableExt* ext = p.batch->ext();
    if (index == p.held_at) {
      p.writer.emplace([ext, key = p.writer_key] {
        DataRef* record = ext->AcquireWrite(key);
        if (record != nullptr) ext->ReleaseWrite(record);
      });
      p.held = !p.writer->DoneWithin(kHeldBack);
    } else if (index == p.next_at && p.writer) {
      p.released = p.writer->DoneWithin(kGetsThrough);
    }
    if (index == p.absent_at) {
      Attempt free_writer([ext, key = p.of_absent_node] {
        DataRef* record = ext->AcquireWrite(key);
        if (record != nullptr) ext->ReleaseWrite(record);
      });
      p.absent_free = free_writer.DoneWithin(kGetsThrough);
    }
  };
  batch.ext()->ReadMany(keys.data(), static_cast<uint32_t>(keys.size()), fn, &probe);
  EXPECT_TRUE(probe.held) << "a writer of the record's node got in during fn";
  EXPECT_TRUE(probe.released) << "the node stayed held after fn returned";
  EXPECT_TRUE(probe.absent_free) << "an absent key's call held its node";
  write(batch.ext(), &keys[present]);  // and nothing is held once ReadMany returns
}

// fn reads its node again while a writer of the node waits: the read side
// ReadMany holds for it is the brackets' own, so the read gets through where
// waiting behind the writer would wait for itself.
TEST(TableExtBatch, ReadManysCallMayReadItsNodeAgainWhileAWriterWaits) {
  TableHolder table(10, 'I');
  ILUMOTableExt* ext = ExtOf(table.get());
  for (uint32_t key : {1u, 11u}) ASSERT_GE(InsertInt(table.get(), key, "v"), 0);  // node 1
  struct Context {
    ILUMOTable* table;
    ILUMOTableExt* ext;
    std::optional<Attempt> writer;  // outlives fn: it gets in once fn returns
    bool writer_held_back = false;
    uint32_t eleven = 11;  // the writer's key, also outliving fn
  } context{table.get(), ext, std::nullopt, false};
  uint32_t one = 1;
  const DataRef key = IntKeyRef(one);
  const LumoReadFn fn = [](void* raw, uint32_t, const DataRef* record) {
    auto& c = *static_cast<Context*>(raw);
    DataRef other = IntKeyRef(c.eleven);
    c.writer.emplace([ext = c.ext, other] {
      DataRef* held = ext->AcquireWrite(&other);
      if (held != nullptr) ext->ReleaseWrite(held);
    });
    c.writer_held_back = !c.writer->DoneWithin(kHeldBack);
    EXPECT_EQ(0, c.table->ReadLock(&other));
    EXPECT_EQ(0, c.table->ReadUnlock(&other));
    const DataRef* again = c.ext->AcquireRead(&other);
    EXPECT_NE(nullptr, again);
    EXPECT_EQ(0, c.ext->ReleaseRead(again));
    EXPECT_NE(nullptr, record);
  };
  EXPECT_EQ(1u, ext->ReadMany(&key, 1, fn, &context));
  EXPECT_TRUE(context.writer_held_back) << "the writer got in while fn read its node";
  ASSERT_TRUE(context.writer.has_value());
  EXPECT_TRUE(context.writer->DoneWithin(kGetsThrough));
}

// With every allocation failing, the extension's calls take nothing from the
// heap and answer as before.
TEST(TableExtBatch, CallsAllocateNothing) {
  for (const char key_type : {'I', 'S'}) {
    SCOPED_TRACE(key_type);
    const Batch batch(key_type);
    const std::vector<DataRef>& keys = batch.keys();
    const auto n = static_cast<uint32_t>(keys.size());
    std::vector<DataRef*> expected(n);
    for (uint32_t i = 0; i < n; ++i) expected[i] = batch.Expected(i);
    const DataRef* present = &keys[batch.FirstPresent()];
    std::vector<DataRef*> records(n);
    Calls calls;
    calls.seen.reserve(n);
    FailingHeap heap;
    heap.FailAt(1, FailingHeap::Mode::kPersistent);
    const uint32_t found = batch.ext()->FindMany(keys.data(), n, records.data());
    const uint32_t read = batch.ext()->ReadMany(keys.data(), n, &Calls::Record, &calls);
    const DataRef* for_read = batch.ext()->AcquireRead(present);
    const int32_t read_released = batch.ext()->ReleaseRead(for_read);
    DataRef* for_write = batch.ext()->AcquireWrite(present);
    const int32_t write_released = batch.ext()->ReleaseWrite(for_write);
    EXPECT_EQ(0u, heap.calls());
    heap.Disarm();
    EXPECT_EQ(expected, records);
    EXPECT_EQ(found, read);
    ASSERT_EQ(n, calls.seen.size());
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(expected[i], calls.seen[i].second);
    EXPECT_EQ(batch.Expected(batch.FirstPresent()), for_read);
    EXPECT_EQ(for_read, for_write);
    EXPECT_EQ(0, read_released);
    EXPECT_EQ(0, write_released);
  }
}

// A table whose records CopyOut reads: keys 0 .. count-1 with records of
// lengths 0 (an 'I' key's only) to 40 bytes, NULs inside, and four absent
// keys. One node of 120 records has grown far past its first entries; 64
// nodes of 20 never grew.
class CopySource {
 public:
  CopySource(int32_t nodes, char key_type, uint32_t count) : table_(nodes, key_type) {
    for (uint32_t k = 0; k < count + 4; ++k) {
      ints_.push_back(k);
      texts_.push_back("C" + std::to_string(k * 7919u));
    }
    for (uint32_t k = 0; k < count; ++k) {
      std::string payload(k % 37, static_cast<char>('a' + k % 26));
      if (payload.size() > 3) payload[2] = '\0';
      const int32_t at = key_type == 'I' ? InsertInt(table_.get(), k, payload)
                                         : InsertText(table_.get(), texts_[k], payload);
      EXPECT_GE(at, 0);
    }
    for (size_t k = 0; k < ints_.size(); ++k) {
      keys_.push_back(key_type == 'I' ? IntKeyRef(ints_[k]) : TextKeyRef(texts_[k]));
    }
    present_ = count;
  }

  CLUMOTableImpl* table() const { return table_.get(); }
  ILUMOTableExt* ext() const { return table_->ext(); }

  // One CopyOut call and its answer as Find's record says it must be.
  struct Case {
    std::string what;
    const DataRef* key;
    uint32_t offset, length;
    bool null_out;
    int64_t copied;
    std::string bytes;  // the first `copied` bytes of out; the rest stay as they were
  };
  std::vector<Case> Cases() const {
    std::vector<Case> cases;
    for (size_t k = 0; k < present_; ++k) {
      const DataRef* key = &keys_[k];
      const std::string record = *Bytes(table_->Find(const_cast<DataRef*>(key)));
      const auto size = static_cast<uint32_t>(record.size());
      const struct {
        const char* what;
        uint32_t offset, length;
      } ranges[] = {{"whole", 0, size},
                    {"length past the end", 0, size + 7},
                    {"inside", size > 2 ? 1u : 0u, size > 2 ? size - 2 : 0u},
                    {"from the middle, no end", size / 2, UINT32_MAX},
                    {"from the middle, past the end", size / 2, size > 0 ? size - 1 : 0u},
                    {"last byte", size > 0 ? size - 1 : 0, 1},
                    {"offset at the end", size, 1},
                    {"offset past the end", size + 1, 1},
                    {"length 0", 0, 0},
                    {"length 0 inside", size / 2, 0},
                    {"largest offset", UINT32_MAX, 8}};
      for (const auto& r : ranges) {
        const std::string bytes = r.offset <= size ? record.substr(r.offset, r.length) : "";
        cases.push_back({r.what + (" of key " + std::to_string(k)), key, r.offset, r.length, false,
                         static_cast<int64_t>(bytes.size()), bytes});
      }
    }
    static const DataRef kNoData{nullptr, 4};
    for (size_t k = present_; k < keys_.size(); ++k) {
      cases.push_back({"absent key " + std::to_string(k), &keys_[k], 0, 16, false, -1, ""});
    }
    cases.push_back({"null key", nullptr, 0, 16, false, -1, ""});
    cases.push_back({"key with null data", &kNoData, 0, 16, false, -1, ""});
    cases.push_back({"null out", &keys_[present_ - 1], 0, 16, true, -1, ""});
    cases.push_back({"null out, length 0", &keys_[present_ - 1], 0, 0, true, -1, ""});
    cases.push_back({"null out, absent key", &keys_[present_], 0, 16, true, -1, ""});
    return cases;
  }

 private:
  TableHolder table_;
  std::vector<uint32_t> ints_;
  std::vector<std::string> texts_;
  std::vector<DataRef> keys_;
  size_t present_ = 0;
};

// Runs every case into its own out buffer (the expected bytes and 8 more,
// filled with '#' first) and answers, allocating nothing itself.
void RunCopies(ILUMOTableExt* ext, const std::vector<CopySource::Case>& cases,
               std::vector<std::string>& outs, std::vector<int64_t>& answers) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const CopySource::Case& c = cases[i];
    std::fill(outs[i].begin(), outs[i].end(), '#');
    answers[i] = ext->CopyOut(c.key, c.offset, c.null_out ? nullptr : outs[i].data(), c.length);
  }
}

void ExpectCopies(const std::vector<CopySource::Case>& cases, const std::vector<std::string>& outs,
                  const std::vector<int64_t>& answers) {
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].copied, answers[i]);
    EXPECT_EQ(cases[i].bytes + std::string(8, '#'), outs[i]);
  }
}

// CopyOut answers Find's record bytes for every range, on grown nodes and on
// nodes that never grew, and -1 without writing for absent and null keys and
// a null out; with every allocation failing it takes nothing from the heap
// and answers the same.
TEST(TableExtCopy, AnswersTheBytesOfFindsRecord) {
  struct Shape {
    const char* name;
    int32_t nodes;
    uint32_t records;
  };
  for (const char key_type : {'I', 'S'}) {
    for (const Shape& shape :
         {Shape{"one grown node", 1, 120}, Shape{"nodes never grown", 64, 20}}) {
      SCOPED_TRACE(std::string(1, key_type) + ", " + shape.name);
      const CopySource source(shape.nodes, key_type, shape.records);
      const std::vector<CopySource::Case> cases = source.Cases();
      std::vector<std::string> outs;
      for (const CopySource::Case& c : cases) outs.emplace_back(c.bytes.size() + 8, '#');
      std::vector<int64_t> answers(cases.size());
      RunCopies(source.ext(), cases, outs, answers);
      ExpectCopies(cases, outs, answers);

      std::fill(answers.begin(), answers.end(), -2);
      FailingHeap heap;
      heap.FailAt(1, FailingHeap::Mode::kPersistent);
      RunCopies(source.ext(), cases, outs, answers);
      EXPECT_EQ(0u, heap.calls());
      heap.Disarm();
      ExpectCopies(cases, outs, answers);
    }
  }
}

// A caller that holds its node's read side, either way, copies from that
// node, also while a writer waits behind that read side (a copy that queued
// behind the writer would wait for itself).
TEST(TableExtCopy, CopiesWhileTheCallerHoldsTheReadSide) {
  TableHolder table(10, 'I');
  ILUMOTableExt* ext = ExtOf(table.get());
  for (uint32_t k : {1u, 11u}) {
    ASSERT_GE(InsertInt(table.get(), k, "value " + std::to_string(k)), 0);
  }
  uint32_t one = 1, eleven = 11;
  DataRef k1 = IntKeyRef(one), k11 = IntKeyRef(eleven);
  for (const bool by_extension : {true, false}) {
    SCOPED_TRACE(by_extension ? "AcquireRead" : "ReadLock");
    const DataRef* held = nullptr;
    if (by_extension) {
      held = ext->AcquireRead(&k1);
      ASSERT_NE(nullptr, held);
    } else {
      ASSERT_EQ(0, table->ReadLock(&k1));
    }
    char out[16] = {};
    EXPECT_EQ(7, ext->CopyOut(&k1, 0, out, sizeof out));
    EXPECT_EQ("value 1", std::string(out, 7));
    Attempt writer([&] {
      DataRef key = k11;
      DataRef* record = ext->AcquireWrite(&key);
      EXPECT_NE(nullptr, record);
      if (record != nullptr) {
        EXPECT_EQ(0, ext->ReleaseWrite(record));
      }
    });
    EXPECT_FALSE(writer.DoneWithin(kHeldBack)) << "the writer got in beside a read side";
    EXPECT_EQ(8, ext->CopyOut(&k11, 0, out, sizeof out));
    EXPECT_EQ("value 11", std::string(out, 8));
    if (by_extension) {
      EXPECT_EQ(0, ext->ReleaseRead(held));
    } else {
      EXPECT_EQ(0, table->ReadUnlock(&k1));
    }
    EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
  }
}

// Beside a writer that holds the node (AcquireWrite or FindForUpdate) and
// has written half of a new record, a copy waits, and answers the whole new
// record once the writer lets go.
TEST(TableExtCopy, ACopyBesideAWriterAnswersTheBytesAfterItsRelease) {
  constexpr size_t kSize = 64;
  for (const char key_type : {'I', 'S'}) {
    for (const bool by_extension : {true, false}) {
      SCOPED_TRACE(std::string(1, key_type) +
                   (by_extension ? ", AcquireWrite" : ", FindForUpdate"));
      TableHolder table(1, key_type);
      ILUMOTableExt* ext = ExtOf(table.get());
      uint32_t id = 5;
      const std::string text = "ACME";
      const DataRef key = key_type == 'I' ? IntKeyRef(id) : TextKeyRef(text);
      const size_t head = key_type == 'I' ? 0 : text.size() + 1;  // the key text stays
      const int32_t at = key_type == 'I'
                             ? InsertInt(table.get(), id, std::string(kSize, 'o'))
                             : InsertText(table.get(), text, std::string(kSize - head, 'o'));
      ASSERT_GE(at, 0);
      std::string fresh = *Bytes(table->Find(const_cast<DataRef*>(&key)));
      std::fill(fresh.begin() + static_cast<std::ptrdiff_t>(head), fresh.end(), 'n');

      std::promise<void> half_written, finish;
      std::future<void> finish_called = finish.get_future();
      Attempt writer([&] {
        DataRef own = key;
        DataRef* record = by_extension ? ext->AcquireWrite(&own) : table->FindForUpdate(&own);
        ASSERT_NE(nullptr, record);
        std::memcpy(record->data, fresh.data(), kSize / 2);
        half_written.set_value();
        EXPECT_EQ(std::future_status::ready, finish_called.wait_for(kGetsThrough));
        std::memcpy(record->data + kSize / 2, fresh.data() + kSize / 2, kSize - kSize / 2);
        EXPECT_EQ(0, by_extension ? ext->ReleaseWrite(record) : table->EndUpdate(&own));
      });
      ASSERT_EQ(std::future_status::ready, half_written.get_future().wait_for(kGetsThrough));
      char out[kSize + 8];
      std::memset(out, '#', sizeof out);
      Attempt reader([&] { EXPECT_EQ(int64_t{kSize}, ext->CopyOut(&key, 0, out, kSize + 8)); });
      EXPECT_FALSE(reader.DoneWithin(kHeldBack)) << "the copy did not wait for the writer";
      finish.set_value();
      ASSERT_TRUE(reader.DoneWithin(kGetsThrough));
      EXPECT_EQ(fresh + std::string(8, '#'), std::string(out, sizeof out));
      EXPECT_TRUE(writer.DoneWithin(kGetsThrough));
    }
  }
}

// Records keep change counts of their own: a copy of a record beside a
// write bracket of another record of its node waits for nothing.
TEST(TableExtCopy, ACopyBesideAWriterOfAnotherRecordOfItsNodeWaitsForNothing) {
  for (const char key_type : {'I', 'S'}) {
    SCOPED_TRACE(std::string(1, key_type));
    TableHolder table(1, key_type);
    ILUMOTableExt* ext = ExtOf(table.get());
    uint32_t written_id = 5, copied_id = 6;
    const std::string written_text = "ACME", copied_text = "BETA";
    const DataRef written = key_type == 'I' ? IntKeyRef(written_id) : TextKeyRef(written_text);
    const DataRef copied = key_type == 'I' ? IntKeyRef(copied_id) : TextKeyRef(copied_text);
    if (key_type == 'I') {
      ASSERT_GE(InsertInt(table.get(), written_id, "written"), 0);
      ASSERT_GE(InsertInt(table.get(), copied_id, "copied"), 0);
    } else {
      ASSERT_GE(InsertText(table.get(), written_text, "written"), 0);
      ASSERT_GE(InsertText(table.get(), copied_text, "copied"), 0);
    }
    const std::string expected = *Bytes(table->Find(const_cast<DataRef*>(&copied)));
    DataRef* held = ext->AcquireWrite(&written);
    ASSERT_NE(nullptr, held);
    std::string out(expected.size(), '#');
    Attempt reader([&] {
      EXPECT_EQ(static_cast<int64_t>(expected.size()),
                ext->CopyOut(&copied, 0, out.data(), static_cast<uint32_t>(out.size())));
    });
    EXPECT_TRUE(reader.DoneWithin(kGetsThrough)) << "the copy waited for another record's writer";
    EXPECT_EQ(0, ext->ReleaseWrite(held));
    ASSERT_TRUE(reader.DoneWithin(kGetsThrough));
    EXPECT_EQ(expected, out);
  }
}

}  // namespace
}  // namespace lumo_test
