// The extension's KeyOf (a record's key from the table) and CopyMany (CopyOut
// for a batch of keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ilumo_table_ext.h"
#include "reliability/failing_heap.h"
#include "support/attempt.h"
#include "table/lumo_table.h"
#include "table/text_word.h"
#include "table_fixture.h"

namespace lumo_test {
namespace {

// The text keys of a table: lengths 1 to 300, so that keys end inside the
// index entry's kTextPrefixBytes, at them, and run past them into a near and
// a far copy of the rest.
std::string TextKeyNumber(uint32_t i) {
  constexpr size_t kEdges[] = {1, lumo::kTextPrefixBytes - 1, lumo::kTextPrefixBytes,
                               lumo::kTextPrefixBytes + 1};
  if (i < 4) return std::string("abcdefghijklmnop", kEdges[i]);
  std::string text = "k" + std::to_string(i) + "-";
  const size_t length = text.size() + (i * 37) % 300;
  while (text.size() < length) text += static_cast<char>('a' + (text.size() + i) % 26);
  return text;
}

// What KeyOf gives back for `record`, read with a buffer that fits exactly.
std::string KeyBack(ILUMOTableExt* ext, const DataRef* record) {
  const int64_t length = ext->KeyOf(record, nullptr, 0);
  if (length < 0) return "<none>";
  std::string out(static_cast<size_t>(length) + 1, '#');
  if (ext->KeyOf(record, out.data(), static_cast<uint32_t>(out.size())) != length) return "<moved>";
  if (out.back() != '\0') return "<no NUL>";
  out.pop_back();
  return out;
}

struct Shape {
  const char* name;
  int32_t nodes;
  uint32_t records;
};
// One node grown far past its first entries; many nodes that never grew.
constexpr Shape kShapes[] = {{"one grown node", 1, 180}, {"nodes never grown", 64, 640}};

// Every record's key comes back as inserted, for both key types, on grown
// nodes and on nodes that never grew; nothing for a null record or another
// table's; nothing is allocated.
TEST(KeyOf, AnswersEveryRecordsInsertedKey) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TableHolder ints(shape.nodes, 'I');
    TableHolder texts(shape.nodes, 'S');
    std::vector<std::string> text_keys;
    for (uint32_t i = 0; i < shape.records; ++i) {
      ASSERT_GE(InsertInt(ints.get(), i * 2654435761u, "v" + std::to_string(i)), 0);
      text_keys.push_back(TextKeyNumber(i));
      ASSERT_GE(InsertText(texts.get(), text_keys.back(), "payload"), 0);
    }
    ILUMOTableExt* int_ext = ints->ext();
    ILUMOTableExt* text_ext = texts->ext();
    FailingHeap heap;
    heap.FailAt(1, FailingHeap::Mode::kPersistent);
    for (uint32_t i = 0; i < shape.records; ++i) {
      uint32_t key = 0;
      ASSERT_EQ(4, int_ext->KeyOf(ints->GetAt(i), &key, sizeof key));
      ASSERT_EQ(i * 2654435761u, key);
      ASSERT_EQ(text_keys[i], KeyBack(text_ext, texts->GetAt(i))) << i;
    }
    // Another table's record, a record of the other key type, and no record.
    EXPECT_EQ(-1, int_ext->KeyOf(texts->GetAt(0), nullptr, 0));
    EXPECT_EQ(-1, text_ext->KeyOf(ints->GetAt(0), nullptr, 0));
    EXPECT_EQ(-1, text_ext->KeyOf(nullptr, nullptr, 0));
    EXPECT_EQ(0u, heap.calls());
  }
}

// A buffer too small for the key gets nothing written, and the answer is the
// length it needs.
TEST(KeyOf, WritesNothingIntoATooSmallBuffer) {
  TableHolder ints(4, 'I');
  TableHolder texts(4, 'S');
  ASSERT_GE(InsertInt(ints.get(), 77, "x"), 0);
  const std::string long_key = "LONGER-THAN-SEVEN";
  ASSERT_GE(InsertText(texts.get(), long_key, "y"), 0);
  char out[32];
  struct Case {
    ILUMOTableExt* ext;
    const DataRef* record;
    uint32_t capacity;
    int64_t answer;
    bool written;
  };
  const int64_t text_length = static_cast<int64_t>(long_key.size());
  const Case cases[] = {
      {ints->ext(), ints->GetAt(0), 3, 4, false},
      {ints->ext(), ints->GetAt(0), 4, 4, true},
      {texts->ext(), texts->GetAt(0), 0, text_length, false},
      {texts->ext(), texts->GetAt(0), static_cast<uint32_t>(text_length), text_length,
       false},  // no room for the NUL
      {texts->ext(), texts->GetAt(0), static_cast<uint32_t>(text_length) + 1, text_length,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(c.answer, c.ext->KeyOf(c.record, out, c.capacity));
    const size_t wrote = std::string(out, sizeof out).find_first_of('#');
    EXPECT_EQ(c.written ? static_cast<size_t>(c.answer) + (c.ext->KeyType() == 'I' ? 0 : 1) : 0,
              wrote);
    EXPECT_EQ(c.answer, c.ext->KeyOf(c.record, nullptr, c.capacity));
  }
}

// Insert shifts a node's entries, and grows them into new arrays, while
// KeyOf reads the keys of the node's records: every key read is the
// record's own. Run under TSan too.
TEST(KeyOf, KeysStayRightWhileInsertMovesTheEntries) {
  constexpr uint32_t kRecords = 400;
  for (const char key_type : {'I', 'S'}) {
    SCOPED_TRACE(key_type);
    TableHolder table(1, key_type);
    ILUMOTableExt* ext = table->ext();
    // Keys inserted in descending order, so every insert shifts every entry.
    const auto key_of = [&](uint32_t i) { return kRecords - i; };
    const auto insert = [&](uint32_t i) {
      return key_type == 'I' ? InsertInt(table.get(), key_of(i), "v")
                             : InsertText(table.get(), TextKeyNumber(key_of(i)), "v");
    };
    ASSERT_GE(insert(0), 0);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> wrong{0};
    std::thread reader([&] {
      while (!done.load()) {
        const uint32_t count = table->GetCount();
        for (uint32_t i = 0; i < count; ++i) {
          const DataRef* record = table->GetAt(i);
          if (key_type == 'I') {
            uint32_t key = 0;
            if (ext->KeyOf(record, &key, sizeof key) != 4 || key != key_of(i)) ++wrong;
          } else if (KeyBack(ext, record) != TextKeyNumber(key_of(i))) {
            ++wrong;
          }
        }
      }
    });
    for (uint32_t i = 1; i < kRecords; ++i) ASSERT_GE(insert(i), 0);
    done.store(true);
    reader.join();
    EXPECT_EQ(0u, wrong.load());
  }
}

// CopyMany answers, for every key of a batch, what CopyOut answers and the
// same bytes, for spans inside, across and past the records' ends; absent
// and null-data keys get -1 with their place untouched; nothing is
// allocated. Null arguments and a stride below the length answer 0.
TEST(CopyMany, AnswersAsCopyOutForEveryKey) {
  for (const Shape& shape : kShapes) {
    for (const char key_type : {'I', 'S'}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + key_type);
      TableHolder table(shape.nodes, key_type);
      ILUMOTableExt* ext = table->ext();
      std::vector<uint32_t> ints;
      std::vector<std::string> texts;
      for (uint32_t i = 0; i < shape.records + 3; ++i) {
        ints.push_back(i * 2654435761u);
        texts.push_back(TextKeyNumber(i));
      }
      for (uint32_t i = 0; i < shape.records; ++i) {  // the last three stay absent
        const std::string bytes(i % 41, static_cast<char>('A' + i % 26));
        ASSERT_GE(key_type == 'I' ? InsertInt(table.get(), ints[i], bytes)
                                  : InsertText(table.get(), texts[i], bytes),
                  0);
      }
      std::vector<DataRef> keys;
      for (uint32_t i = 0; i < shape.records + 3; ++i)
        keys.push_back(key_type == 'I' ? IntKeyRef(ints[i]) : TextKeyRef(texts[i]));
      keys.push_back(DataRef{nullptr, 4});
      std::reverse(keys.begin(), keys.end());  // absent keys first and last
      std::swap(keys[1], keys[keys.size() / 2]);
      const auto n = static_cast<uint32_t>(keys.size());
      for (const Span span : {Span{0, 64, 64}, Span{3, 5, 7}, Span{10, 1, 1}, Span{50, 8, 9}}) {
        SCOPED_TRACE(std::to_string(span.offset) + "+" + std::to_string(span.length));
        const CopiedEach want = CopyOutEach(ext, keys, span);
        std::string got(want.bytes.size(), '#');
        std::vector<int64_t> copied(n, -2);
        FailingHeap heap;
        heap.FailAt(1, FailingHeap::Mode::kPersistent);
        const uint32_t done = ext->CopyMany(keys.data(), n, span.offset, got.data(), span.length,
                                            span.stride, copied.data());
        EXPECT_EQ(0u, heap.calls());
        heap.Disarm();
        EXPECT_EQ(want.present, done);
        EXPECT_EQ(want.copied, copied);
        EXPECT_EQ(want.bytes, got);
      }
      int64_t copied[2] = {-2, -2};
      char out[16];
      EXPECT_EQ(0u, ext->CopyMany(nullptr, 2, 0, out, 8, 8, copied));
      EXPECT_EQ(0u, ext->CopyMany(keys.data(), 2, 0, nullptr, 8, 8, copied));
      EXPECT_EQ(0u, ext->CopyMany(keys.data(), 2, 0, out, 8, 8, nullptr));
      EXPECT_EQ(0u, ext->CopyMany(keys.data(), 2, 0, out, 8, 7, copied));
      EXPECT_EQ(-2, copied[0]);
      EXPECT_EQ(0u, ext->CopyMany(keys.data(), 0, 0, out, 8, 8, copied));
    }
  }
}

// A record of whole-record writes: every 8-byte word holds one counter.
constexpr uint32_t kWords = 16;
bool AllWordsEqual(const uint64_t* words) {
  for (uint32_t w = 1; w < kWords; ++w) {
    if (words[w] != words[0]) return false;
  }
  return true;
}

// Writers rewrite whole records, word by word, under the write side, and one
// holds its bracket long enough that copies must wait for it as readers
// would; every record CopyMany copies is of one moment (all its words
// equal), and the waiting copies see the writer's last value. Run under TSan
// too.
TEST(CopyMany, EachRecordIsOfOneMomentBesideWriters) {
  constexpr uint32_t kKeys = 64;
  TableHolder table(8, 'I');
  ILUMOTableExt* ext = table->ext();
  std::vector<uint32_t> ints(kKeys);
  std::vector<DataRef> keys(kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) {
    ints[i] = i;
    keys[i] = IntKeyRef(ints[i]);
    ASSERT_GE(InsertInt(table.get(), i, std::string(kWords * 8, '\0')), 0);
  }
  // Stopped and joined however the test leaves, a failed assertion included.
  std::jthread writer([&](const std::stop_token& stop) {
    for (uint64_t value = 1; !stop.stop_requested(); ++value) {
      DataRef* record = ext->AcquireWrite(&keys[value % kKeys]);
      auto* words = reinterpret_cast<uint64_t*>(record->data);
      for (uint32_t w = 0; w < kWords; ++w) words[w] = value;
      ext->ReleaseWrite(record);
    }
  });
  std::vector<uint64_t> out(size_t{kKeys} * kWords);
  std::vector<int64_t> copied(kKeys);
  uint32_t torn = 0;
  for (int round = 0; round < 2000; ++round) {
    ASSERT_EQ(kKeys, ext->CopyMany(keys.data(), kKeys, 0, out.data(), kWords * 8, kWords * 8,
                                   copied.data()));
    for (uint32_t i = 0; i < kKeys; ++i) torn += !AllWordsEqual(&out[size_t{i} * kWords]);
  }
  writer.request_stop();
  writer.join();
  EXPECT_EQ(0u, torn);

  // A writer in the middle of its record: the copy waits for it.
  DataRef* held = ext->AcquireWrite(&keys[5]);
  auto* words = reinterpret_cast<uint64_t*>(held->data);
  words[0] = 0xABCDu;
  std::vector<uint64_t> waited(kWords);
  int64_t waited_copied = -2;
  Attempt copy([&] {
    ext->CopyMany(&keys[5], 1, 0, waited.data(), kWords * 8, kWords * 8, &waited_copied);
  });
  EXPECT_FALSE(copy.DoneWithin(kHeldBack)) << "copied while a writer held the record";
  for (uint32_t w = 1; w < kWords; ++w) words[w] = 0xABCDu;
  ext->ReleaseWrite(held);
  FinishOrStop(copy, "CopyMany behind a released writer");
  EXPECT_EQ(int64_t{kWords * 8}, waited_copied);
  EXPECT_EQ(std::vector<uint64_t>(kWords, 0xABCDu), waited);
}

}  // namespace
}  // namespace lumo_test
