// CopyBasket: several records' bytes as of one moment, without a lock or
// under the involved nodes' read sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ilumo_table_ext.h"
#include "reliability/failing_heap.h"
#include "support/attempt.h"
#include "table/lumo_table.h"
#include "table/lumo_table_ext.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

// The two ways a basket is copied: CopyBasket as a caller calls it (without
// a lock while no writer is at work), or its copy under the involved nodes'
// read sides alone, which it falls back to.
constexpr int kDefaultTries = -1;
constexpr int kLockedOnly = 0;

int32_t CopyBasketBy(int tries, ILUMOTableExt* ext, const DataRef* keys, uint32_t count,
                     uint32_t offset, void* out, uint32_t length, uint32_t stride,
                     int64_t* copied) {
  return tries == kLockedOnly ? CLUMOTableTestPeer::CopyBasketLocked(ext, keys, count, offset, out,
                                                                     length, stride, copied)
                              : ext->CopyBasket(keys, count, offset, out, length, stride, copied);
}

// Keys of both kinds, some present (records of different lengths), one
// absent and one with null data, over few nodes so that keys share nodes.
class Basket {
 public:
  explicit Basket(char key_type) : table_(3, key_type) {
    for (uint32_t i = 0; i < 12; ++i) {
      ids_.push_back(100 + i);
      texts_.push_back("SYM" + std::to_string(i));
    }
    for (uint32_t i = 0; i < 12; ++i) {
      if (i == 7) continue;  // absent
      const std::string payload(4 + i, static_cast<char>('a' + i));
      const int32_t at = key_type == 'I' ? InsertInt(table_.get(), ids_[i], payload)
                                         : InsertText(table_.get(), texts_[i], payload);
      EXPECT_GE(at, 0);
    }
    for (uint32_t i = 0; i < 12; ++i) {
      keys_.push_back(key_type == 'I' ? IntKeyRef(ids_[i]) : TextKeyRef(texts_[i]));
    }
    keys_.push_back(DataRef{nullptr, 4});
  }
  ILUMOTableExt* ext() const { return table_->ext(); }
  const std::vector<DataRef>& keys() const { return keys_; }

 private:
  TableHolder table_;
  std::vector<uint32_t> ids_;
  std::vector<std::string> texts_;
  std::vector<DataRef> keys_;
};

// Each key's copy and answer equal CopyOut's, whether the basket is copied
// without a lock or under the read sides.
TEST(TableExtBasket, CopiesWhatCopyOutCopiesForEachKey) {
  for (const char key_type : {'I', 'S'}) {
    for (const int tries : {kDefaultTries, kLockedOnly}) {
      for (const Span span : {Span{0, 64, 64}, Span{2, 5, 9}, Span{12, 3, 3}, Span{40, 8, 8}}) {
        SCOPED_TRACE(std::string(1, key_type) + " tries " + std::to_string(tries) + " span " +
                     std::to_string(span.offset) + "+" + std::to_string(span.length));
        const Basket basket(key_type);
        const std::vector<DataRef>& keys = basket.keys();
        const auto n = static_cast<uint32_t>(keys.size());
        const CopiedEach want = CopyOutEach(basket.ext(), keys, span);
        std::string out(want.bytes.size(), '#');
        std::vector<int64_t> copied(n, 99);
        EXPECT_EQ(static_cast<int32_t>(want.present),
                  CopyBasketBy(tries, basket.ext(), keys.data(), n, span.offset, out.data(), span.length,
                                           span.stride, copied.data()));
        EXPECT_EQ(want.copied, copied);
        EXPECT_EQ(want.bytes, out);
      }
    }
  }
}

TEST(TableExtBasket, RefusesWhatItCannotCopy) {
  const Basket basket('I');
  ILUMOTableExt* ext = basket.ext();
  const DataRef* keys = basket.keys().data();
  std::vector<DataRef> too_many(LUMO_BASKET_MAX_KEYS + 1, basket.keys()[0]);
  char out[LUMO_BASKET_MAX_KEYS * 8 + 8] = {};
  int64_t copied[LUMO_BASKET_MAX_KEYS + 1] = {};
  copied[0] = 7;
  EXPECT_EQ(-1, ext->CopyBasket(nullptr, 2, 0, out, 8, 8, copied));
  EXPECT_EQ(-1, ext->CopyBasket(keys, 2, 0, nullptr, 8, 8, copied));
  EXPECT_EQ(-1, ext->CopyBasket(keys, 2, 0, out, 8, 8, nullptr));
  EXPECT_EQ(-1, ext->CopyBasket(keys, 2, 0, out, 8, 7, copied));  // copies would overlap
  EXPECT_EQ(-1, ext->CopyBasket(too_many.data(), LUMO_BASKET_MAX_KEYS + 1, 0, out, 8, 8, copied));
  EXPECT_EQ(7, copied[0]);
  EXPECT_EQ(0, ext->CopyBasket(keys, 0, 0, out, 8, 8, copied));
  EXPECT_EQ(int32_t{LUMO_BASKET_MAX_KEYS},
            ext->CopyBasket(too_many.data(), LUMO_BASKET_MAX_KEYS, 0, out, 8, 8, copied));
}

// A writer holds two nodes' write sides at once and writes one counter into
// a record of each; a basket of both never shows two counters. CopyOut of
// each record in turn can, and the count of such torn pairs is printed to
// show what the basket is for. The writer takes its nodes in ascending
// order, and (where the lock checks do not stop it) in descending order too:
// the locked copy never waits while it holds a node, so neither order hangs.
TEST(TableExtBasket, ABasketNeverSeesHalfOfAWriteOverTwoNodes) {
  std::vector<bool> orders{true};
  if (!LUMO_LOCK_CHECKS) orders.push_back(false);
  for (const bool ascending : orders) {
    for (const int tries : {kDefaultTries, kLockedOnly}) {
      SCOPED_TRACE(std::string(ascending ? "ascending" : "descending") + ", tries " +
                   std::to_string(tries));
      TableHolder table(64, 'I');
      ILUMOTableExt* ext = table->ext();
      uint32_t ids[2] = {1, 2};
      for (const uint32_t id : ids) ASSERT_GE(InsertInt(table.get(), id, std::string(16, '\0')), 0);
      DataRef keys[2] = {IntKeyRef(ids[0]), IntKeyRef(ids[1])};
      ASSERT_NE(ext->NodeOf(&keys[0]), ext->NodeOf(&keys[1]));
      if ((ext->NodeOf(&keys[0]) > ext->NodeOf(&keys[1])) == ascending) std::swap(keys[0], keys[1]);

      std::atomic<bool> stop{false};
      std::atomic<uint64_t> writes{0};
      Attempt writer([&] {
        for (uint64_t counter = 1; !stop.load(std::memory_order_relaxed); ++counter) {
          DataRef* first = ext->AcquireWrite(&keys[0]);
          DataRef* second = ext->AcquireWrite(&keys[1]);
          ASSERT_NE(nullptr, first);
          ASSERT_NE(nullptr, second);
          std::memcpy(first->data, &counter, sizeof counter);
          std::this_thread::yield();  // a reader between the two writes sees half
          std::memcpy(second->data, &counter, sizeof counter);
          EXPECT_EQ(0, ext->ReleaseWrite(first));
          EXPECT_EQ(0, ext->ReleaseWrite(second));
          writes.store(counter, std::memory_order_relaxed);
        }
      });
      constexpr int kReaders = 3;
      std::atomic<uint64_t> torn_baskets{0}, torn_pairs{0}, baskets{0};
      std::vector<std::unique_ptr<Attempt>> readers;
      for (int r = 0; r < kReaders; ++r) {
        readers.push_back(std::make_unique<Attempt>([&] {
          uint64_t out[2];
          int64_t copied[2];
          while (!stop.load(std::memory_order_relaxed)) {
            if (CopyBasketBy(tries, ext, keys, 2, 0, out, 8, 8, copied) != 2 || copied[0] != 8 ||
                copied[1] != 8 || out[0] != out[1]) {
              torn_baskets.fetch_add(1);
            }
            baskets.fetch_add(1, std::memory_order_relaxed);
            ext->CopyOut(&keys[0], 0, &out[0], 8);
            ext->CopyOut(&keys[1], 0, &out[1], 8);
            if (out[0] != out[1]) torn_pairs.fetch_add(1, std::memory_order_relaxed);
          }
        }));
      }
      // Both sides must have run for a while: a bounded wait on their
      // progress, and at least some of it where threads take turns slowly
      // (valgrind).
      Eventually([&] { return writes.load() >= 20000 && baskets.load() >= 20000; });
      EXPECT_GE(writes.load(), 100u);
      EXPECT_GE(baskets.load(), 100u);
      stop.store(true);
      FinishOrStop(writer, "a writer of two nodes beside basket readers");
      for (const auto& reader : readers) FinishOrStop(*reader, "a basket reader beside the writer");
      EXPECT_EQ(0u, torn_baskets.load());
      std::printf("%s, tries %d: %llu baskets, %llu torn; %llu of the CopyOut pairs torn\n",
                  ascending ? "ascending" : "descending", tries,
                  static_cast<unsigned long long>(baskets.load()),
                  static_cast<unsigned long long>(torn_baskets.load()),
                  static_cast<unsigned long long>(torn_pairs.load()));
    }
  }
}

// A feed inserts record A_i and then writes i + 1 into B, again and again:
// a basket that finds A_j absent must show B as it was before A_j went in
// (at most j), since its copies are of one moment. The baskets look A_j up
// first and B last, with other records between, so that the feed often
// moves on between the two.
TEST(TableExtBasket, AnAbsentKeyWasAbsentAtTheBasketsMoment) {
  for (const int tries : {kDefaultTries, kLockedOnly}) {
    SCOPED_TRACE("tries " + std::to_string(tries));
    TableHolder table(256, 'I');
    ILUMOTableExt* ext = table->ext();
    constexpr uint32_t kFillers = 60, kFirstFiller = 1u << 30, kInserts = 100000;
    constexpr uint64_t kBaskets = 4000;  // the feed goes on until the readers made as many
    uint32_t b_id = 0;
    ASSERT_GE(InsertInt(table.get(), b_id, std::string(8, '\0')), 0);
    std::vector<uint32_t> fillers(kFillers);
    for (uint32_t k = 0; k < kFillers; ++k) {
      fillers[k] = kFirstFiller + k;
      ASSERT_GE(InsertInt(table.get(), fillers[k], std::string(8, 'f')), 0);
    }
    std::atomic<uint32_t> inserted{0};
    std::atomic<uint64_t> baskets{0};
    std::atomic<bool> stop{false};
    Attempt feed([&] {
      for (uint32_t i = 0; i < kInserts && baskets.load() < kBaskets; ++i) {
        ASSERT_GE(InsertInt(table.get(), 1 + i, std::string(8, 'a')), 0);
        DataRef b = IntKeyRef(b_id);
        DataRef* record = ext->AcquireWrite(&b);
        ASSERT_NE(nullptr, record);
        const uint64_t version = i + 1;
        std::memcpy(record->data, &version, sizeof version);
        EXPECT_EQ(0, ext->ReleaseWrite(record));
        inserted.store(i + 1, std::memory_order_relaxed);
      }
    });
    std::atomic<uint64_t> absent{0}, wrong{0};
    std::vector<std::unique_ptr<Attempt>> readers;
    for (int r = 0; r < 2; ++r) {
      readers.push_back(std::make_unique<Attempt>([&, r] {
        std::vector<DataRef> keys(kFillers + 2);
        for (uint32_t k = 0; k < kFillers; ++k) keys[1 + k] = IntKeyRef(fillers[k]);
        keys.back() = IntKeyRef(b_id);
        std::vector<uint64_t> out(keys.size());
        std::vector<int64_t> copied(keys.size());
        uint32_t a_id = 0;
        for (uint32_t n = 0; !stop.load(); ++n) {
          // A key about to go in: the next or the one after.
          a_id = 1 + inserted.load(std::memory_order_relaxed) + (n + r) % 2;
          keys[0] = IntKeyRef(a_id);
          ASSERT_GE(CopyBasketBy(tries, ext, keys.data(), static_cast<uint32_t>(keys.size()), 0,
                                 out.data(), 8, 8, copied.data()),
                    1);
          baskets.fetch_add(1, std::memory_order_relaxed);
          if (copied[0] >= 0) continue;
          absent.fetch_add(1, std::memory_order_relaxed);
          if (out.back() > a_id - 1) wrong.fetch_add(1, std::memory_order_relaxed);
        }
      }));
    }
    FinishOrStop(feed, "the inserting feed");
    stop = true;
    for (const auto& reader : readers) FinishOrStop(*reader, "a basket reader");
    EXPECT_GT(absent.load(), 0u);
    EXPECT_EQ(0u, wrong.load()) << "of " << absent.load() << " baskets with the key absent";
  }
}

// The locked copy passes a writer that waits for a node its caller already
// reads: its read sides pass as the caller's own would, where waiting for
// the writer would wait for itself.
TEST(TableExtBasket, ALockedBasketPassesAWriterWaitingForTheCallersReadSide) {
  TableHolder table(8, 'I');
  ILUMOTableExt* ext = table->ext();
  uint32_t ids[2] = {1, 2};
  for (const uint32_t id : ids) ASSERT_GE(InsertInt(table.get(), id, "12345678"), 0);
  DataRef keys[2] = {IntKeyRef(ids[0]), IntKeyRef(ids[1])};
  const uint32_t node = ext->NodeOf(&keys[1]);
  std::atomic<bool> reading{false};
  std::atomic<bool> basket_done{false};
  Attempt reader([&] {
    const DataRef* held = ext->AcquireRead(&keys[1]);
    ASSERT_NE(nullptr, held);
    reading.store(true);
    ASSERT_TRUE(Eventually([&] { return CLUMOTableTestPeer::WriterAtNode(*table.get(), node); }));
    char out[16];
    int64_t copied[2];
    EXPECT_EQ(2, CopyBasketBy(kLockedOnly, ext, keys, 2, 0, out, 8, 8, copied));
    EXPECT_EQ(std::string("1234567812345678"), std::string(out, 16));
    basket_done.store(true);
    EXPECT_EQ(0, ext->ReleaseRead(held));
  });
  ASSERT_TRUE(Eventually([&] { return reading.load(); }));
  Attempt writer([&] {
    DataRef* record = ext->AcquireWrite(&keys[1]);
    EXPECT_TRUE(basket_done.load()) << "the writer got in while the read side was held";
    EXPECT_EQ(0, ext->ReleaseWrite(record));
  });
  FinishOrStop(reader, "a locked basket waited for a writer that waits for its caller");
  FinishOrStop(writer, "the writer after the read side was let go");
}

// With every allocation failing, both ways of copying a basket take nothing
// from the heap, also when the caller holds a read side.
TEST(TableExtBasket, AllocatesNothing) {
  for (const int tries : {kDefaultTries, kLockedOnly}) {
    SCOPED_TRACE(tries);
    const Basket basket('S');
    const std::vector<DataRef>& keys = basket.keys();
    const auto n = static_cast<uint32_t>(keys.size());
    std::string out(size_t{n} * 16, '\0');
    std::vector<int64_t> copied(n);
    const DataRef* held = basket.ext()->AcquireRead(&keys[0]);
    ASSERT_NE(nullptr, held);
    FailingHeap heap;
    heap.FailAt(1, FailingHeap::Mode::kPersistent);
    const int32_t present =
        CopyBasketBy(tries, basket.ext(), keys.data(), n, 0, out.data(), 16, 16, copied.data());
    EXPECT_EQ(0u, heap.calls());
    heap.Disarm();
    EXPECT_EQ(0, basket.ext()->ReleaseRead(held));
    EXPECT_EQ(11, present);
  }
}

}  // namespace
}  // namespace lumo_test
