// Short random concurrent histories on a small table, each checked for an
// order of its operations that respects when they were called and returned
// and in which the reference model (fuzz/store_model.h) gives every answer
// seen (Wing and Gong's search, remembering the states already tried).
//
// Environment: LUMO_LIN_SEED (first history's seed), LUMO_LIN_HISTORIES (how
// many), LUMO_LIN_SECONDS (stop earlier after that long; 0: no bound),
// LUMO_LIN_REPEAT (run each generated history that many times, to retry a
// printed failure).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fuzz/store_model.h"
#include "ilumo_table_ext.h"
#include "support/attempt.h"
#include "table/lumo_table.h"

namespace {

// The extension's calls: a read bracket (AcquireRead/ReleaseRead), an update
// bracket (AcquireWrite/ReleaseWrite), the batched FindMany and ReadMany,
// whose keys are ops of their own (see Op::batch), CopyOut, a read of a
// record's stamps by key (present, absent or null), CopyMany, batched,
// each key answered as a CopyOut of its own, KeyOf of the record GetAt
// answers, and CopyBasket, a batch whose keys all take effect at one point,
// the copies and the absent keys alike; and the copies by record of the
// record Find answers (one, or a batch found with FindMany), each a read of
// that record as a CopyOut of its key is.
enum Kind {
  kInsert, kFind, kGetAt, kGetCount, kUpdate, kRead,
  kExtRead, kExtUpdate, kFindMany, kReadMany, kCopyOut, kCopyMany, kKeyOf, kCopyBasket,
  kCopyRecord, kCopyRecords, kKinds
};
constexpr const char* kKindNames[kKinds] = {"Insert", "Find", "GetAt", "GetCount", "Update",
                                            "Read", "AcquireRead", "AcquireWrite", "FindMany",
                                            "ReadMany", "CopyOut", "CopyMany", "KeyOf",
                                            "CopyBasket", "CopyRecord", "CopyRecords"};
bool Batched(int kind) {
  return kind == kFindMany || kind == kReadMany || kind == kCopyMany || kind == kCopyBasket ||
         kind == kCopyRecords;
}

// How often each operation is drawn, in Kind order; a history draws one mix.
struct Mix {
  const char* name;
  int weight[kKinds];
};
constexpr Mix kMixes[] = {
    {"inserts against lookups", {4, 3, 2, 2, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0}},
    {"brackets", {1, 1, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"brackets both ways", {1, 1, 0, 0, 3, 3, 3, 3, 0, 0, 2, 0, 1, 0}},
    {"inserts against batches", {4, 1, 1, 1, 1, 0, 1, 1, 3, 3, 0, 2, 0, 0}},
    {"copies against inserts and updates", {3, 0, 0, 1, 2, 0, 0, 2, 0, 0, 4, 3, 1, 0}},
    {"baskets against inserts and updates", {3, 0, 0, 0, 2, 0, 0, 3, 0, 0, 1, 0, 0, 4}},
    {"copies by record against inserts and updates", {3, 0, 0, 0, 2, 0, 0, 2, 0, 0, 1, 0, 0, 0, 4, 3}},
    {"all", {2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
};

constexpr int kWorkers = 4;     // a history uses 3 or 4 of them
constexpr int kMain = kWorkers;  // the thread of the operations before and after
constexpr int kStampCopies = 6;  // an update writes its stamp into each: a torn read shows
constexpr long kNull = -1;       // no record answered
constexpr long kForeign = -2;    // a pointer to no record of the table
constexpr uint64_t kTorn = ~uint64_t{0};
// CopyOut asks for the stamps and 8 bytes past the record's end: it answers
// the stamps' size.
constexpr uint32_t kCopyAsked = kStampCopies * sizeof(uint64_t) + 8;
constexpr int32_t kCopied = kStampCopies * sizeof(uint64_t);

// A record's bytes: the key text and its NUL (text tables), then the stamps.
struct Layout {
  char text[8];
  uint64_t stamp[kStampCopies];
};

// What an operation answered, as the model can say it.
struct Answer {
  int32_t code = 0;     // Insert's code, GetCount's count, the brackets' lock results or'd,
                        // CopyOut's count, KeyOf's key (see KeyPlace)
  long record = kNull;  // the record answered, by insertion index
  uint64_t stamp = 0;   // read bracket, CopyOut: the stamp read, kTorn when the copies differ
  bool operator==(const Answer&) const = default;
};

constexpr int kNullKey = -1;  // a batch's key with null data
constexpr size_t kMaxOps = 32;  // the linearizer's bit set

struct Op {
  int thread = kMain;
  Kind kind = kGetCount;
  int key = 0;         // into the history's keys, or kNullKey
  // A batched call's first key runs the call for `batch` keys, this op and
  // the ones after it (each answered as a Find or Read of its own key, at any
  // point of the call), which have batch 0.
  int batch = 1;
  uint32_t index = 0;  // GetAt's
  uint64_t stamp = 0;  // what an update bracket writes
  uint64_t call = 0;   // stamps from the history's one clock, from 1; 0: not yet
  uint64_t ret = 0;
  const DataRef* answered = nullptr;  // mapped to Answer::record after the run
  Answer seen;
};

struct History {
  uint64_t seed = 0;
  const Mix* mix = nullptr;
  char key_type = 'I';
  int32_t nodes = 1;
  int threads = 0;
  std::vector<uint32_t> int_keys;
  std::vector<std::string> text_keys;
  size_t before = 0;    // ops[0, before) run on the main thread first;
  std::vector<Op> ops;  // then the workers' ops, then the main thread's closing ones

  bool ints() const { return key_type == 'I'; }
  std::string KeyText(int key) const {
    if (key == kNullKey) return "null";
    return ints() ? std::to_string(int_keys[key]) : '"' + text_keys[key] + '"';
  }
};

History Generate(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&rng](size_t n) { return static_cast<uint32_t>(rng() % n); };
  History h;
  h.seed = seed;
  h.mix = &kMixes[pick(std::size(kMixes))];
  h.key_type = pick(2) == 0 ? 'I' : 'S';
  h.nodes = static_cast<int32_t>(1 + pick(3));
  h.threads = 3 + static_cast<int>(pick(2));
  const int keys = 2 + static_cast<int>(pick(3));
  while (static_cast<int>(h.int_keys.size()) < keys) {
    const uint32_t k = pick(12);
    if (std::find(h.int_keys.begin(), h.int_keys.end(), k) == h.int_keys.end()) h.int_keys.push_back(k);
  }
  while (static_cast<int>(h.text_keys.size()) < keys) {
    std::string k(1 + pick(2), 'a');
    for (char& c : k) c = static_cast<char>('a' + pick(3));
    if (std::find(h.text_keys.begin(), h.text_keys.end(), k) == h.text_keys.end()) h.text_keys.push_back(k);
  }
  auto add = [&h](int thread, Kind kind, int key) {
    Op op;
    op.thread = thread;
    op.kind = kind;
    op.key = key;
    op.stamp = h.ops.size() + 1;
    h.ops.push_back(op);
    return &h.ops.back();
  };
  h.before = pick(keys);  // some keys present from the start, at least one absent
  for (size_t k = 0; k < h.before; ++k) add(kMain, kInsert, static_cast<int>(k));
  int total_weight = 0;
  for (int w : h.mix->weight) total_weight += w;
  const size_t closing = 1 + static_cast<size_t>(keys);
  for (int t = 0; t < h.threads; ++t) {
    for (uint32_t n = 2 + pick(3); n > 0; --n) {
      int draw = static_cast<int>(pick(static_cast<size_t>(total_weight)));
      int kind = 0;
      while (draw >= h.mix->weight[kind]) draw -= h.mix->weight[kind++];
      const int key = static_cast<int>(pick(keys));
      const bool batched = Batched(kind);
      // A batch has two or three keys, repeats allowed, sometimes a null one.
      const int size = batched ? 2 + static_cast<int>(pick(2)) : 1;
      if (h.ops.size() + static_cast<size_t>(size) + closing > kMaxOps) continue;
      if (!batched) {
        const bool null_key = (kind == kCopyOut || kind == kCopyRecord) && pick(5) == 0;
        add(t, static_cast<Kind>(kind), null_key ? kNullKey : key)->index = pick(keys + 1);
        continue;
      }
      const size_t first = h.ops.size();
      for (int k = 0; k < size; ++k) {
        const int member = k == 0 ? key : pick(5) == 0 ? kNullKey : static_cast<int>(pick(keys));
        add(t, static_cast<Kind>(kind), member)->batch = 0;
      }
      h.ops[first].batch = size;
    }
  }
  // Closing reads: the count and every key's record and stamp as left.
  add(kMain, kGetCount, 0);
  for (int k = 0; k < keys; ++k) add(kMain, kRead, k);
  return h;
}

// The stamp copies inside a stored record.
volatile uint64_t* StampsOf(const DataRef* record) {
  return reinterpret_cast<volatile uint64_t*>(record->data + offsetof(Layout, stamp));
}

// The stamp the copies agree on, or kTorn.
uint64_t AgreedStamp(const volatile uint64_t* stamps) {
  const uint64_t first = stamps[0];
  for (int i = 1; i < kStampCopies; ++i) {
    if (stamps[i] != first) return kTorn;
  }
  return first;
}

uint64_t ReadStamp(const DataRef* record) { return AgreedStamp(StampsOf(record)); }

// A key of the history as a caller hands it over; a text key's bytes are
// written into `bytes`, where an insert's record begins.
DataRef KeyRef(const History& h, int key, uint32_t& int_key, Layout& bytes) {
  if (key == kNullKey) return DataRef{nullptr, 4};
  if (h.ints()) {
    int_key = h.int_keys[key];
    return DataRef{reinterpret_cast<char*>(&int_key), sizeof int_key};
  }
  const std::string& text = h.text_keys[key];
  std::memcpy(bytes.text, text.c_str(), text.size() + 1);
  return DataRef{bytes.text, static_cast<uint32_t>(text.size())};
}

// Where KeyOf's answer stands among the history's keys, -1 for no key, or
// kNotAKey for a key the history never had.
constexpr int32_t kNotAKey = -3;
int32_t KeyPlace(const History& h, const char* key, int64_t length) {
  if (length < 0) return -1;
  if (h.ints()) {
    uint32_t value = 0;
    if (length != sizeof value) return kNotAKey;
    std::memcpy(&value, key, sizeof value);
    const auto at = std::find(h.int_keys.begin(), h.int_keys.end(), value);
    return at == h.int_keys.end() ? kNotAKey : static_cast<int32_t>(at - h.int_keys.begin());
  }
  const auto at = std::find(h.text_keys.begin(), h.text_keys.end(),
                            std::string(key, static_cast<size_t>(length)));
  return at == h.text_keys.end() ? kNotAKey : static_cast<int32_t>(at - h.text_keys.begin());
}

// Runs the batched call that starts at ops[at]; its keys' ops share its call
// and return.
void ExecuteBatch(const History& h, ILUMOTableExt* ext, std::vector<Op>& ops, size_t at,
                  std::atomic<uint64_t>& clock) {
  constexpr int kMaxBatch = 3;
  uint32_t ints[kMaxBatch] = {};
  Layout texts[kMaxBatch] = {};
  DataRef keys[kMaxBatch] = {};
  DataRef* records[kMaxBatch] = {};
  const int n = ops[at].batch;
  for (int k = 0; k < n; ++k) keys[k] = KeyRef(h, ops[at + k].key, ints[k], texts[k]);
  Op* batch = &ops[at];
  const uint64_t call = clock.fetch_add(1);
  uint64_t copies[kMaxBatch][kStampCopies + 1] = {};
  int64_t copied[kMaxBatch] = {};
  if (batch->kind == kFindMany) {
    ext->FindMany(keys, static_cast<uint32_t>(n), records);
    for (int k = 0; k < n; ++k) batch[k].answered = records[k];
  } else if (batch->kind == kCopyMany || batch->kind == kCopyBasket ||
             batch->kind == kCopyRecords) {
    if (batch->kind == kCopyRecords) {
      ext->FindMany(keys, static_cast<uint32_t>(n), records);
      static_cast<ILUMOTableExt2*>(ext)->CopyRecords(records, static_cast<uint32_t>(n),
                                                     offsetof(Layout, stamp), copies, kCopyAsked,
                                                     sizeof copies[0], copied);
    } else if (batch->kind == kCopyMany) {
      ext->CopyMany(keys, static_cast<uint32_t>(n), offsetof(Layout, stamp), copies, kCopyAsked,
                    sizeof copies[0], copied);
    } else {
      ext->CopyBasket(keys, static_cast<uint32_t>(n), offsetof(Layout, stamp), copies, kCopyAsked,
                      sizeof copies[0], copied);
    }
    for (int k = 0; k < n; ++k) {
      batch[k].seen.code = static_cast<int32_t>(copied[k]);
      if (copied[k] >= 0) batch[k].seen.stamp = AgreedStamp(copies[k]);
    }
  } else {
    ext->ReadMany(keys, static_cast<uint32_t>(n), [](void* context, uint32_t i, const DataRef* record) {
      Op& op = static_cast<Op*>(context)[i];
      op.answered = record;
      if (record != nullptr) op.seen.stamp = ReadStamp(record);
    }, batch);
  }
  const uint64_t ret = clock.fetch_add(1);
  for (int k = 0; k < n; ++k) {
    batch[k].call = call;
    batch[k].ret = ret;
  }
}

// Calls ops[at] on the table as a caller would, stamping its call and return;
// a batched call's later keys were run with its first.
void Execute(const History& h, ILUMOTable* table, std::vector<Op>& ops, size_t at,
             std::atomic<uint64_t>& clock) {
  Op& op = ops[at];
  if (op.batch == 0) return;
  ILUMOTableExt* ext = nullptr;
  table->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&ext));
  if (Batched(op.kind)) {
    ExecuteBatch(h, ext, ops, at, clock);
    return;
  }
  Layout bytes{};
  uint32_t int_key = 0;
  DataRef key = KeyRef(h, op.key, int_key, bytes);
  DataRef value{reinterpret_cast<char*>(&bytes), sizeof bytes};
  op.call = clock.fetch_add(1);
  switch (op.kind) {
    case kInsert: op.seen.code = table->Insert(&key, &value); break;
    case kFind: op.answered = table->Find(&key); break;
    case kGetAt: op.answered = table->GetAt(op.index); break;
    case kKeyOf: {
      // GetAt and KeyOf as one step: the key of a record never changes.
      char text[16];
      op.answered = table->GetAt(op.index);
      const int64_t length =
          op.answered == nullptr ? -1 : ext->KeyOf(op.answered, text, sizeof text);
      // A key that does not fit (text and NUL) was not written: no key of the history.
      op.seen.code =
          length >= static_cast<int64_t>(sizeof text) ? kNotAKey : KeyPlace(h, text, length);
      break;
    }
    case kGetCount: op.seen.code = static_cast<int32_t>(table->GetCount()); break;
    case kUpdate:
      if (DataRef* record = table->FindForUpdate(&key)) {
        op.answered = record;
        volatile uint64_t* stamps = StampsOf(record);
        for (int i = 0; i < kStampCopies; ++i) stamps[i] = op.stamp;
        op.seen.code = table->EndUpdate(&key);
      }
      break;
    case kRead: {
      const int32_t locked = table->ReadLock(&key);
      if (DataRef* record = table->Find(&key)) {
        op.answered = record;
        op.seen.stamp = ReadStamp(record);
      }
      op.seen.code = locked | table->ReadUnlock(&key);
      break;
    }
    case kExtRead:
      if (const DataRef* record = ext->AcquireRead(&key)) {
        op.answered = record;
        op.seen.stamp = ReadStamp(record);
        op.seen.code = ext->ReleaseRead(record);
      }
      break;
    case kExtUpdate:
      if (DataRef* record = ext->AcquireWrite(&key)) {
        op.answered = record;
        volatile uint64_t* stamps = StampsOf(record);
        for (int i = 0; i < kStampCopies; ++i) stamps[i] = op.stamp;
        op.seen.code = ext->ReleaseWrite(record);
      }
      break;
    case kCopyOut: {
      uint64_t copy[kStampCopies + 1] = {};
      // A null key is passed as a null pointer or as a key with null data.
      const bool null_pointer = op.key == kNullKey && op.stamp % 2 == 1;
      const int64_t copied = ext->CopyOut(null_pointer ? nullptr : &key, offsetof(Layout, stamp),
                                          copy, kCopyAsked);
      op.seen.code = static_cast<int32_t>(copied);
      if (copied >= 0) op.seen.stamp = AgreedStamp(copy);
      break;
    }
    case kCopyRecord: {
      // Find and the copy as one step: a key's record never changes once found.
      uint64_t copy[kStampCopies + 1] = {};
      const DataRef* record = key.data == nullptr ? nullptr : table->Find(&key);
      const int64_t copied = static_cast<ILUMOTableExt2*>(ext)->CopyRecord(
          record, offsetof(Layout, stamp), copy, kCopyAsked);
      op.seen.code = static_cast<int32_t>(copied);
      if (copied >= 0) op.seen.stamp = AgreedStamp(copy);
      break;
    }
    case kFindMany: case kReadMany: case kCopyMany: case kCopyBasket: case kCopyRecords:
    case kKinds:
      break;
  }
  op.ret = clock.fetch_add(1);
}

// The record of `key` in the model, by insertion index, or kNull.
long Lookup(const History& h, const lumo_model::Table& m, int key) {
  if (key == kNullKey) return kNull;
  if (h.ints()) return m.FindInt(h.int_keys[key]);
  const std::string& text = h.text_keys[key];
  return m.FindText(lumo_model::TextNode(text, m.nodes()), text);
}

lumo_model::Record ModelRecord(const History& h, int key) {
  lumo_model::Record r;
  if (h.ints()) {
    r.int_key = h.int_keys[key];
    r.node = lumo_model::IntNode(r.int_key, h.nodes);
  } else {
    r.text = h.text_keys[key];
    r.region = r.text + '\0';
    r.key_length = static_cast<uint32_t>(r.text.size());
    r.node = lumo_model::TextNode(r.text, h.nodes);
  }
  return r;
}

// What the model answers for `op`, changing `m` as the operation does.
Answer Apply(const History& h, const Op& op, lumo_model::Table& m) {
  Answer a;
  const long found = Lookup(h, m, op.key);
  switch (op.kind) {
    case kInsert: a.code = found >= 0 ? LUMO_INSERT_DUPLICATE : m.Add(ModelRecord(h, op.key)); break;
    case kFind: case kFindMany: a.record = found; break;
    case kGetAt: a.record = op.index < m.count() ? static_cast<long>(op.index) : kNull; break;
    case kKeyOf:
      a.record = op.index < m.count() ? static_cast<long>(op.index) : kNull;
      a.code = -1;
      if (a.record != kNull) {
        const lumo_model::Record& r = m.records()[op.index];
        a.code = h.ints() ? KeyPlace(h, reinterpret_cast<const char*>(&r.int_key), 4)
                          : KeyPlace(h, r.text.data(), static_cast<int64_t>(r.text.size()));
      }
      break;
    case kGetCount: a.code = static_cast<int32_t>(m.count()); break;
    case kUpdate: case kExtUpdate:
      a.record = found;
      if (found >= 0) m.record(static_cast<size_t>(found)).stamp = op.stamp;
      break;
    case kRead: case kExtRead: case kReadMany:
      a.record = found;
      if (found >= 0) a.stamp = m.records()[static_cast<size_t>(found)].stamp;
      break;
    case kCopyOut: case kCopyMany: case kCopyBasket: case kCopyRecord: case kCopyRecords:
      a.code = found >= 0 ? kCopied : -1;
      if (found >= 0) a.stamp = m.records()[static_cast<size_t>(found)].stamp;
      break;
    case kKinds: break;
  }
  return a;
}

// Wing and Gong's search: linearize, one at a time, any pending operation
// that no pending operation returned before, when the model gives its
// answer. A state (operations linearized, model contents) is tried once.
class Linearizer {
 public:
  explicit Linearizer(const History& h)
      : h_(h), all_(h.ops.size() == kMaxOps ? ~0u : (1u << h.ops.size()) - 1),
        together_(h.ops.size()) {
    // Each op takes effect alone but a basket's keys, which take effect at
    // one point, present and absent alike, with its first key's.
    for (size_t i = 0; i < h.ops.size(); ++i) {
      together_[i] = 1u << i;
      if (h.ops[i].kind != kCopyBasket || h.ops[i].batch == 0) continue;
      for (size_t k = i + 1; k < i + static_cast<size_t>(h.ops[i].batch); ++k) {
        together_[i] |= 1u << k;
        together_[k] = 0;
      }
    }
  }

  bool Found() { return Search(0, lumo_model::Table("lin", h_.nodes, h_.key_type)); }

 private:
  bool Search(uint32_t done, const lumo_model::Table& m) {
    if (done == all_) return true;
    uint64_t first_return = UINT64_MAX;
    for (size_t i = 0; i < h_.ops.size(); ++i) {
      if ((done >> i & 1) == 0) first_return = std::min(first_return, h_.ops[i].ret);
    }
    for (size_t i = 0; i < h_.ops.size(); ++i) {
      if ((done >> i & 1) != 0 || h_.ops[i].call > first_return) continue;
      if (together_[i] == 0) continue;  // taken with its basket's first key
      lumo_model::Table next = m;
      bool agrees = true;
      for (size_t k = i; k < h_.ops.size() && agrees; ++k) {
        if ((together_[i] >> k & 1) != 0) agrees = Apply(h_, h_.ops[k], next) == h_.ops[k].seen;
      }
      if (!agrees) continue;
      const uint32_t now = done | together_[i];
      if (!tried_.insert(State(now, next)).second) continue;
      if (Search(now, next)) return true;
    }
    return false;
  }

  // The exact state, so that no two states are ever taken for one.
  std::string State(uint32_t done, const lumo_model::Table& m) const {
    std::string s(reinterpret_cast<const char*>(&done), sizeof done);
    for (const lumo_model::Record& r : m.records()) {
      s.append(reinterpret_cast<const char*>(&r.int_key), sizeof r.int_key);
      s.append(r.text).push_back('\0');
      s.append(reinterpret_cast<const char*>(&r.stamp), sizeof r.stamp);
    }
    return s;
  }

  const History& h_;
  const uint32_t all_;
  std::vector<uint32_t> together_;  // the ops that take effect with each, 0 for none
  std::unordered_set<std::string> tried_;
};

std::string Describe(const History& h, const Op& op) {
  std::ostringstream out;
  out << kKindNames[op.kind] << '(';
  if (op.kind == kGetAt || op.kind == kKeyOf) {
    out << op.index;
  } else if (op.kind != kGetCount) {
    out << h.KeyText(op.key);
  }
  if (op.kind == kUpdate || op.kind == kExtUpdate) out << ", stamp " << op.stamp;
  if (op.batch > 1) out << " first of " << op.batch << " keys";
  if (op.batch == 0 && !Batched(op.kind)) out << " (in a batch)";
  out << ") -> ";
  auto stamp = [&out](uint64_t s) {
    out << ", stamp ";
    if (s == kTorn) {
      out << "torn";
    } else {
      out << s;
    }
  };
  auto record = [&out](long r) {
    if (r == kNull) {
      out << "null";
    } else if (r == kForeign) {
      out << "a pointer to no record";
    } else {
      out << "record #" << r;
    }
  };
  switch (op.kind) {
    case kInsert: out << op.seen.code; break;
    case kGetCount: out << op.seen.code; break;
    case kFind: case kGetAt: case kFindMany: record(op.seen.record); break;
    case kUpdate: case kRead: case kExtRead: case kExtUpdate: case kReadMany:
      record(op.seen.record);
      out << ", locks " << op.seen.code;
      if ((op.kind == kRead || op.kind == kExtRead || op.kind == kReadMany) &&
          op.seen.record != kNull) {
        stamp(op.seen.stamp);
      }
      break;
    case kKeyOf:
      record(op.seen.record);
      out << ", key #" << op.seen.code;
      break;
    case kCopyOut: case kCopyMany: case kCopyBasket: case kCopyRecord: case kCopyRecords:
      out << op.seen.code << " bytes";
      if (op.seen.code >= 0) stamp(op.seen.stamp);
      break;
    case kKinds: break;
  }
  return out.str();
}

std::string Describe(const History& h) {
  std::ostringstream out;
  out << "LUMO_LIN_SEED=" << h.seed << " LUMO_LIN_HISTORIES=1 generates this history again"
      << " (with LUMO_LIN_REPEAT=N LUMO_LIN_HISTORIES=N, N times)\n"
      << "mix \"" << h.mix->name << "\", key type '" << h.key_type << "', " << h.nodes << " hash nodes, "
      << h.threads << " threads, keys";
  for (size_t k = 0; k < h.int_keys.size(); ++k) out << ' ' << h.KeyText(static_cast<int>(k));
  out << "; records numbered in insertion order; stamps start at 0\n";
  for (const Op& op : h.ops) {
    out << "  " << (op.thread == kMain ? std::string("main") : "t" + std::to_string(op.thread))
        << "  call " << op.call << "  return " << op.ret << "  "
        << (op.call == 0  ? std::string(kKindNames[op.kind]) + ": not called"
            : op.ret == 0 ? std::string(kKindNames[op.kind]) + ": no return"
                          : Describe(h, op))
        << '\n';
  }
  return out.str();
}

// Worker threads kept across histories. Each round wakes them, then a
// spinning gate lets them go together, so that their calls overlap.
class Crew {
 public:
  Crew() {
    for (int t = 0; t < kWorkers; ++t) workers_.emplace_back([this, t] { Work(t); });
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
      ++round_;
    }
    start_.notify_all();
    for (std::thread& w : workers_) w.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs job(t) on every worker t at once; answers whether all returned
  // within `limit`.
  bool Run(const std::function<void(int)>& job, std::chrono::milliseconds limit) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      job_ = &job;
      finished_ = 0;
      ++round_;
    }
    start_.notify_all();
    std::unique_lock<std::mutex> hold(mutex_);
    return done_.wait_for(hold, limit, [this] { return finished_ == kWorkers; });
  }

 private:
  void Work(int t) {
    uint64_t round = 0;
    for (;;) {
      const std::function<void(int)>* job;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        start_.wait(hold, [&] { return round_ != round; });
        round = round_;
        if (stop_) return;
        job = job_;
      }
      arrived_.fetch_add(1);
      while (arrived_.load() < round * kWorkers) std::this_thread::yield();
      (*job)(t);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        ++finished_;
      }
      done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  uint64_t round_ = 0;  // guarded by mutex_, as are the three below
  int finished_ = 0;
  bool stop_ = false;
  const std::function<void(int)>* job_ = nullptr;
  std::atomic<uint64_t> arrived_{0};  // workers through the gate, over all rounds
  std::vector<std::thread> workers_;
};

// Runs the history on a new table, then names each record answered by its
// insertion index, as the table lists them at the end.
void RunHistory(Crew& crew, History& h) {
  auto* table = new CLUMOTableImpl("lin", h.nodes, h.key_type, 0);
  std::atomic<uint64_t> clock{1};
  for (size_t i = 0; i < h.before; ++i) Execute(h, table, h.ops, i, clock);
  const std::function<void(int)> job = [&](int t) {
    for (size_t i = 0; i < h.ops.size(); ++i) {
      if (h.ops[i].thread == t) Execute(h, table, h.ops, i, clock);
    }
  };
  if (!crew.Run(job, lumo_test::kGetsThrough)) {
    // Workers stuck in the table cannot be joined: show the history and stop.
    std::cerr << "a history did not finish within " << lumo_test::kGetsThrough.count() << " ms\n"
              << Describe(h) << std::flush;
    std::abort();
  }
  const size_t closing = h.ops.size() - h.int_keys.size() - 1;
  for (size_t i = closing; i < h.ops.size(); ++i) Execute(h, table, h.ops, i, clock);
  std::vector<const DataRef*> listed;
  for (uint32_t i = 0; i < table->GetCount(); ++i) listed.push_back(table->GetAt(i));
  for (Op& op : h.ops) {
    if (op.answered == nullptr) continue;
    const auto at = std::find(listed.begin(), listed.end(), op.answered);
    op.seen.record = at == listed.end() ? kForeign : at - listed.begin();
  }
  table->Free();
}

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(Linearizability, EveryHistoryHasAnOrderTheModelExplains) {
  const uint64_t seed = Setting("LUMO_LIN_SEED", 20080927);
  const uint64_t histories = Setting("LUMO_LIN_HISTORIES", 10000);
  const uint64_t seconds = Setting("LUMO_LIN_SECONDS", 0);
  const uint64_t repeat = std::max<uint64_t>(1, Setting("LUMO_LIN_REPEAT", 1));
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Crew crew;
  uint64_t run = 0;
  while (run < histories && (seconds == 0 || run == 0 || elapsed() < double(seconds))) {
    History h = Generate(seed + run / repeat);
    RunHistory(crew, h);
    ++run;
    if (!Linearizer(h).Found()) {
      ADD_FAILURE() << "no order of history " << run << " of the run from LUMO_LIN_SEED=" << seed
                    << " explains its answers. " << Describe(h);
      break;
    }
  }
  std::cout << "linearizability: " << run << " histories from LUMO_LIN_SEED=" << seed << " in "
            << elapsed() << " s, " << static_cast<uint64_t>(double(run) / elapsed())
            << " per second\n";
}

// The checker itself: a history of one insert, one update and one CopyOut,
// the copy's answer planted, right and wrong. A copy called after the update
// returned must see its stamp; one overlapping it may see either.
TEST(Linearizability, TheCheckerRefusesAWrongCopy) {
  struct Case {
    const char* what;
    uint64_t call, ret;  // the copy's; the insert runs from 3 to 4, the update from 5 to 8
    int32_t copied;
    uint64_t stamp;
    bool explained;
  };
  const Case cases[] = {
      {"after the update, its stamp", 9, 10, kCopied, 9, true},
      {"after the update, the stamp before it", 9, 10, kCopied, 0, false},
      {"after the update, torn", 9, 10, kCopied, kTorn, false},
      {"after the update, absent", 9, 10, -1, 0, false},
      {"after the update, too few bytes", 9, 10, kCopied - 8, 9, false},
      {"overlapping the update, the stamp before it", 6, 7, kCopied, 0, true},
      {"overlapping the update, its stamp", 6, 7, kCopied, 9, true},
      {"overlapping the update, another stamp", 6, 7, kCopied, 8, false},
      {"before the insert, absent", 1, 2, -1, 0, true},
      {"before the insert, present", 1, 2, kCopied, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    History h;
    h.key_type = 'I';
    h.nodes = 1;
    h.int_keys = {3};
    Op insert;
    insert.kind = kInsert;
    insert.call = 3;
    insert.ret = 4;
    Op update;
    update.thread = 0;
    update.kind = kUpdate;
    update.stamp = 9;
    update.call = 5;
    update.ret = 8;
    update.seen.record = 0;
    Op copy;
    copy.thread = 1;
    copy.kind = kCopyOut;
    copy.call = c.call;
    copy.ret = c.ret;
    copy.seen.code = c.copied;
    copy.seen.stamp = c.stamp;
    h.ops = {insert, update, copy};
    EXPECT_EQ(c.explained, Linearizer(h).Found());
  }
}

}  // namespace
