// Helpers of the tests of the exact changes and the watches: integer keys and
// their brackets, a cursor of ChangedRecords that grows itself, a watch of
// keys, and a feed that updates and inserts records beside them, keeping a
// log of each bracket on a clock.
#ifndef LUMO_TESTS_TABLE_CHANGE_FIXTURE_H_
#define LUMO_TESTS_TABLE_CHANGE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "ilumo_table_ext.h"
#include "table/lumo_table.h"
#include "table_fixture.h"

namespace lumo_test {

inline ILUMOTableExt2* Ext2(CLUMOTableImpl* table) {
  void* out = nullptr;
  table->QueryInterface(LUMO_ID_TABLE_EXT2, &out);
  return static_cast<ILUMOTableExt2*>(out);
}

// The record of the integer key `id`, or null.
inline DataRef* FindIntKey(CLUMOTableImpl* table, uint32_t id) {
  DataRef key = IntKeyRef(id);
  return table->Find(&key);
}

// The keys of `ids`, which they point into.
inline std::vector<DataRef> IntKeys(std::vector<uint32_t>& ids) {
  std::vector<DataRef> keys;
  for (uint32_t& id : ids) keys.push_back(IntKeyRef(id));
  return keys;
}

// A write bracket, opened and closed at once, of the record of key `id`.
inline void Bracket(CLUMOTableImpl* table, uint32_t id) {
  DataRef key = IntKeyRef(id);
  DataRef* record = table->ext()->AcquireWrite(&key);
  ASSERT_NE(nullptr, record);
  ASSERT_EQ(0, table->ext()->ReleaseWrite(record));
}
// The same of `record`, whose bytes begin with its integer key.
inline void Bracket(CLUMOTableImpl* table, const DataRef* record) {
  DataRef key = IntKeyRef(*reinterpret_cast<uint32_t*>(record->data));
  ASSERT_EQ(record, table->ext()->AcquireWrite(&key));
  ASSERT_EQ(0, table->ext()->ReleaseWrite(record));
}

// A cursor of ChangedRecords, opened when `open` (and closed when it goes),
// that grows itself as the table does.
class Cursor {
 public:
  Cursor(CLUMOTableImpl* table, bool open) : ext_(Ext2(table)), open_(open) {
    words_.assign(static_cast<size_t>(ext_->ChangedRecords(nullptr, 0, nullptr, nullptr)), 0);
    if (open_) {
      EXPECT_EQ(0, ext_->OpenChanges(words_.data(), words()));
    }
  }
  ~Cursor() {
    if (open_) {
      EXPECT_EQ(0, ext_->CloseChanges(words_.data(), words()));
    }
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The records one poll reports, each checked to be reported once and
  // counted by the answer.
  std::set<const DataRef*> Poll() {
    std::vector<const DataRef*> seen;
    int64_t answer;
    while ((answer = ext_->ChangedRecords(words_.data(), words(), &Keep, &seen)) ==
           LUMO_CURSOR_SHORT) {
      words_.resize(static_cast<size_t>(ext_->ChangedRecords(nullptr, 0, nullptr, nullptr)) + 64,
                    0);
    }
    EXPECT_EQ(static_cast<int64_t>(seen.size()), answer);
    const std::set<const DataRef*> once(seen.begin(), seen.end());
    EXPECT_EQ(seen.size(), once.size()) << "a record reported twice by one poll";
    return once;
  }
  // WaitChangedRecords of the cursor, as Poll.
  std::set<const DataRef*> Wait(uint32_t timeout_us, int64_t* answer) {
    std::vector<const DataRef*> seen;
    *answer = ext_->WaitChangedRecords(words_.data(), words(), &Keep, &seen, timeout_us);
    return {seen.begin(), seen.end()};
  }
  uint32_t words() const { return static_cast<uint32_t>(words_.size()); }
  uint64_t* data() { return words_.data(); }
  static void Keep(void* context, const DataRef* record) {
    static_cast<std::vector<const DataRef*>*>(context)->push_back(record);
  }

 private:
  ILUMOTableExt2* const ext_;
  const bool open_;
  std::vector<uint64_t> words_;
};

// A watch of keys, closed when it goes; the keys are its own.
class KeyWatch {
 public:
  KeyWatch(CLUMOTableImpl* table, const std::vector<DataRef>& keys)
      : ext_(Ext2(table)), keys_(keys) {
    const int64_t words = ext_->OpenWatch(keys_.data(), count(), nullptr, 0);
    words_.assign(static_cast<size_t>(words < 0 ? 0 : words), 0);
    opened_ = ext_->OpenWatch(keys_.data(), count(), words_.data(), size());
  }
  ~KeyWatch() {
    if (opened_ == 0) {
      EXPECT_EQ(0, ext_->CloseWatch(words_.data(), size()));
    }
  }
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  int64_t opened() const { return opened_; }
  // The keys one WaitWatch reports, by index; `answer` its answer.
  std::set<uint32_t> Wait(uint32_t timeout_us, int64_t* answer = nullptr) {
    std::set<uint32_t> changed;
    const int64_t got = ext_->WaitWatch(
        words_.data(), size(),
        [](void* context, uint32_t i, const DataRef*) {
          static_cast<std::set<uint32_t>*>(context)->insert(i);
        },
        &changed, timeout_us);
    if (answer != nullptr) *answer = got;
    EXPECT_EQ(got < 0 ? 0 : got, static_cast<int64_t>(changed.size()));
    return changed;
  }
  uint32_t count() const { return static_cast<uint32_t>(keys_.size()); }
  uint32_t size() const { return static_cast<uint32_t>(words_.size()); }
  uint64_t* data() { return words_.data(); }

 private:
  ILUMOTableExt2* const ext_;
  std::vector<DataRef> keys_;
  std::vector<uint64_t> words_;
  int64_t opened_ = -1;
};

// Records of the feed: the key, then the stamp of the bracket that wrote it.
struct Row {
  uint32_t key;
  uint32_t pad;
  uint64_t stamp;
};

// A table of 'I' keys 0, 1, ... whose records are Rows, and a log of each
// record's brackets on one clock: a bracket takes a stamp before it opens
// (opened) and one after it closes (closed); an insert one after it
// returns. Each key is updated by one thread at a time.
class LoggedTable {
 public:
  LoggedTable(int32_t nodes, uint32_t most) : table_(nodes, 'I'), log_(most) {}

  CLUMOTableImpl* get() const { return table_.get(); }
  uint64_t Now() const { return clock_.load(); }

  void Insert(uint32_t id) {
    const Row row{id, 0, clock_.fetch_add(1)};
    log_[id].opened.store(row.stamp);
    DataRef key = IntKeyRef(id);
    DataRef value{const_cast<char*>(reinterpret_cast<const char*>(&row)), sizeof row};
    ASSERT_GE(table_->Insert(&key, &value), 0);
    log_[id].stamp.store(row.stamp);
    log_[id].closed.store(clock_.fetch_add(1));
  }
  void Update(uint32_t id) {
    const uint64_t opened = clock_.fetch_add(1);
    log_[id].opened.store(opened);
    DataRef key = IntKeyRef(id);
    DataRef* record = table_->ext()->AcquireWrite(&key);
    ASSERT_NE(nullptr, record);
    std::memcpy(record->data + offsetof(Row, stamp), &opened, sizeof opened);
    ASSERT_EQ(0, table_->ext()->ReleaseWrite(record));
    log_[id].stamp.store(opened);
    log_[id].closed.store(clock_.fetch_add(1));
  }
  // The stamp the last finished bracket (or the insert) wrote.
  uint64_t Stamp(uint32_t id) const { return log_[id].stamp.load(); }
  // Whether a bracket of `id` opened, or closed, at `since` or later, or
  // is at work now (its close not logged yet: it may have closed since).
  bool BracketSince(uint32_t id, uint64_t since) const {
    const uint64_t closed = log_[id].closed.load();
    const uint64_t opened = log_[id].opened.load();
    return opened >= since || closed >= since || opened > closed;
  }
  // The stamp a record holds now, copied by record; its key from it.
  Row Copy(const DataRef* record) const {
    Row row{};
    EXPECT_EQ(int64_t{sizeof row}, Ext2(table_.get())->CopyRecord(record, 0, &row, sizeof row));
    return row;
  }

 private:
  struct Entry {
    std::atomic<uint64_t> opened{0}, closed{0}, stamp{0};
  };
  TableHolder table_;
  std::atomic<uint64_t> clock_{1};
  std::vector<Entry> log_;
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_TABLE_CHANGE_FIXTURE_H_
