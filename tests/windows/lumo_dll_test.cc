// lumo.dll seen from a foreign host: loaded by path, reached only through
// its exports, with the host's own declarations of the ABI, not include/.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_double/foreign_abi.h"
#include "support/attempt.h"

namespace {

using namespace host_abi;

constexpr char kServiceId[] = "com.kelpora.tavex.lumo";

// The loaded DLL for the whole suite; it is never unloaded, as a host keeps
// its plug-ins.
HMODULE Dll() {
  // The first caller runs the load and later calls reuse its result, null included. That is why
  // each test asserts on Dll() before it looks up an export.
  static const HMODULE dll = [] {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dll_path(path, n);
    dll_path.erase(dll_path.find_last_of(L'\\') + 1);
    dll_path += L"lumo.dll";
    return LoadLibraryW(dll_path.c_str());
  }();
  return dll;
}

// Fn must match the export's real signature, as nothing checks the cast. The step through void*
// avoids GCC's warning about casts between unrelated function types. A missing export comes back
// as null.
template <typename Fn>
Fn Export(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(Dll(), name)));
}

TEST(LumoDll, ExportsByNameAndOrdinalAgree) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  struct Case {
    const char* name;
    WORD ordinal;
  };
  const Case cases[] = {
      {"lumoInit", 1}, {"GetlumoDependSvr", 2}, {"GetlumoInfo", 3}, {"GetlumoInstance", 4}};
  std::vector<FARPROC> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FARPROC by_name = GetProcAddress(Dll(), c.name);
    ASSERT_NE(by_name, nullptr);
    // MAKEINTRESOURCEA puts the ordinal where the name pointer goes, and GetProcAddress then looks
    // up by number. Both routes must reach one address, so renumbering the exports fails here even
    // when the names still resolve.
    EXPECT_EQ(GetProcAddress(Dll(), MAKEINTRESOURCEA(c.ordinal)), by_name);
    // Distinct addresses rule out two names bound to the same function, which the comparison by
    // ordinal alone would let through.
    for (FARPROC other : seen) EXPECT_NE(other, by_name);
    seen.push_back(by_name);
  }
  EXPECT_EQ(GetProcAddress(Dll(), MAKEINTRESOURCEA(5)), nullptr);
}

TEST(LumoDll, InfoLeadsToAFoundRecord) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  const auto get_info = Export<GetInfoFn>("GetlumoInfo");
  ASSERT_NE(get_info, nullptr);
  // Zeroed first, so a pointer the DLL does not fill in reads as null in the checks below.
  PluginInfo info{};
  ASSERT_EQ(get_info(0, &info), 1);
  EXPECT_STREQ(info.id, kServiceId);
  EXPECT_EQ(info.version, 20080927);
  EXPECT_EQ(info.init, Export<InitFn>("lumoInit"));
  EXPECT_EQ(info.getInstance, Export<GetInstanceFn>("GetlumoInstance"));
  EXPECT_EQ(info.getDependSvr, Export<GetDependSvrFn>("GetlumoDependSvr"));
  ASSERT_NE(info.buildDate, nullptr);
  EXPECT_EQ(std::strlen(info.buildDate), 11u) << info.buildDate;
  EXPECT_STREQ(info.getDependSvr(nullptr), "com.kelpora.tavex.log");

  IKnown* known = info.getInstance();
  ASSERT_NE(known, nullptr);
  void* out = nullptr;
  ASSERT_EQ(known->QueryInterface(kServiceId, &out), 1);
  // The host casts the void pointer straight to IService, with no adjustment, so the address
  // handed out must itself be a valid IService.
  EXPECT_EQ(out, static_cast<void*>(known));
  auto* service = static_cast<IService*>(out);

  ITable* table = service->CreateTable("dll_quotes", 7, 'S', 0);
  ASSERT_NE(table, nullptr);
  // Records hold their key text at offset 4, behind a 4-byte price.
  struct Quote {
    const char* symbol;
    uint32_t price;
  };
  const Quote quotes[] = {{"AAPL", 190}, {"MSFT", 410}, {"IBM", 160}};
  for (const Quote& q : quotes) {
    char record[16] = {};
    std::memcpy(record, &q.price, 4);
    std::strcpy(record + 4, q.symbol);
    // The key points into the record being inserted, not at q.symbol, and its length leaves out
    // the NUL: 4 for AAPL in a record of 16 bytes.
    DataRef key{record + 4, static_cast<uint32_t>(std::strlen(q.symbol))};
    DataRef value{record, sizeof record};
    EXPECT_GE(table->Insert(&key, &value), 0) << q.symbol;
  }
  EXPECT_EQ(table->GetCount(), 3u);

  // The lookup key sits in a buffer of its own, so a hit shows that keys are compared by content
  // and not by address.
  char wanted[] = "MSFT";
  DataRef key{wanted, 4};
  const DataRef* found = table->Find(&key);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->length, 16u);
  uint32_t price = 0;
  std::memcpy(&price, found->data, 4);
  EXPECT_EQ(price, 410u);
  EXPECT_STREQ(found->data + 4, "MSFT");
  // MSFT was inserted second, so index 1 shows that GetAt counts in insertion order from 0.
  EXPECT_EQ(table->GetAt(1), found);
  // A prefix of a stored symbol must miss, which fails if only the first key-length bytes are
  // compared.
  char absent[] = "MSF";
  DataRef miss{absent, 3};
  EXPECT_EQ(table->Find(&miss), nullptr);
  table->Free();
}

// Threads of the host contend on one node's write lock and on the table
// mutex inside the DLL, so its Win32 wait and wake carry every handover.
TEST(LumoDll, ContendedUpdatesThroughTheDllAreExclusive) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  const auto get_instance = Export<GetInstanceFn>("GetlumoInstance");
  ASSERT_NE(get_instance, nullptr);
  auto* service = static_cast<IService*>(get_instance());
  // With a single node, the counter and every key the threads insert share one chain, so lookups
  // of the counter run while that chain grows.
  ITable* table = service->CreateTable("dll_counters", 1, 'I', 0);
  ASSERT_NE(table, nullptr);

  uint32_t counter_key = 0;
  uint64_t zero = 0;
  DataRef key{reinterpret_cast<char*>(&counter_key), 4};
  DataRef value{reinterpret_cast<char*>(&zero), sizeof zero};
  ASSERT_GE(table->Insert(&key, &value), 0);

  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([table, t] {
      for (int i = 0; i < kRounds; ++i) {
        uint32_t k = 0;
        DataRef ref{reinterpret_cast<char*>(&k), 4};
        DataRef* record = table->FindForUpdate(&ref);
        if (record == nullptr) return;  // shows up in the total below
        // A read-modify-write that loses counts unless the lock excludes.
        uint64_t n;
        std::memcpy(&n, record->data, sizeof n);
        std::memcpy(record->data, &++n, sizeof n);
        table->EndUpdate(&ref);
        // And an insert of a key of this thread's own, under the table mutex.
        uint32_t own = 1 + static_cast<uint32_t>(t * kRounds + i);
        DataRef own_key{reinterpret_cast<char*>(&own), 4};
        DataRef own_value{reinterpret_cast<char*>(&own), 4};
        if (table->Insert(&own_key, &own_value) < 0) return;
      }
    });
  }
  for (std::thread& th : threads) th.join();

  uint64_t total = 0;
  std::memcpy(&total, table->Find(&key)->data, sizeof total);
  EXPECT_EQ(total, uint64_t{kThreads} * kRounds);
  // 4 threads with 2000 inserts each, plus the counter record, make 8001.
  EXPECT_EQ(table->GetCount(), 1u + kThreads * kRounds);
  table->Free();
}

// A table of the DLL with each of `keys` inserted as its own value, or null.
template <size_t kCount>
ITable* IntTable(const char* name, int32_t nodes, uint32_t (&keys)[kCount]) {
  auto* service = static_cast<IService*>(Export<GetInstanceFn>("GetlumoInstance")());
  ITable* table = service->CreateTable(name, nodes, 'I', 0);
  for (uint32_t& k : keys) {
    DataRef key{reinterpret_cast<char*>(&k), 4};
    DataRef value{reinterpret_cast<char*>(&k), 4};
    if (table != nullptr && table->Insert(&key, &value) < 0) {
      table->Free();
      return nullptr;
    }
  }
  return table;
}

// A table of the DLL answers the extension's identifier with the extension,
// whose calls answer as the table's own.
TEST(LumoDll, TableOffersItsExtension) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  ASSERT_NE(Export<GetInstanceFn>("GetlumoInstance"), nullptr);
  uint32_t ints[] = {7, 8, 9};
  ITable* table = IntTable("dll_ext", 5, ints);
  ASSERT_NE(table, nullptr);
  void* out = &out;
  EXPECT_EQ(table->QueryInterface("com.kelpora.tavex.lumo.TableEx", &out), 1);
  EXPECT_EQ(out, static_cast<void*>(&out));
  ASSERT_EQ(table->QueryInterface(kTableExtId, &out), 1);
  ASSERT_NE(out, static_cast<void*>(&out));
  auto* ext = static_cast<ITableExt*>(out);
  EXPECT_EQ(ext->KeyType(), 'I');

  uint32_t absent = 10;
  DataRef keys[] = {{reinterpret_cast<char*>(&ints[1]), 4},
                    {reinterpret_cast<char*>(&absent), 4},
                    {nullptr, 4},
                    {reinterpret_cast<char*>(&ints[0]), 4}};
  const host_abi::DataRef* read = ext->AcquireRead(&keys[0]);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read, table->Find(&keys[0]));
  EXPECT_EQ(ext->ReleaseRead(read), 0);
  DataRef* write = ext->AcquireWrite(&keys[3]);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(ext->ReleaseWrite(write), 0);

  DataRef* records[4] = {};
  EXPECT_EQ(ext->FindMany(keys, 4, records), 2u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(records[i], table->Find(&keys[i])) << i;
  std::vector<std::pair<uint32_t, const DataRef*>> calls;
  EXPECT_EQ(ext->ReadMany(keys, 4, [](void* context, uint32_t i, const DataRef* record) {
    static_cast<std::vector<std::pair<uint32_t, const DataRef*>>*>(context)->emplace_back(i, record);
  }, &calls), 2u);
  ASSERT_EQ(calls.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].first, i);
    EXPECT_EQ(calls[i].second, records[i]);
  }

  // CopyOut: the record's bytes from an offset, cut at its end; -1 for an
  // absent or null key and a null out.
  char bytes[8];
  std::memset(bytes, '#', sizeof bytes);
  EXPECT_EQ(ext->CopyOut(&keys[0], 0, bytes, sizeof bytes), 4);
  EXPECT_EQ(std::memcmp(bytes, &ints[1], 4), 0);
  EXPECT_EQ(ext->CopyOut(&keys[3], 1, bytes, 2), 2);
  EXPECT_EQ(std::memcmp(bytes, reinterpret_cast<const char*>(&ints[0]) + 1, 2), 0);
  EXPECT_EQ(ext->CopyOut(&keys[0], 4, bytes, 1), 0);
  EXPECT_EQ(ext->CopyOut(&keys[1], 0, bytes, sizeof bytes), -1);
  EXPECT_EQ(ext->CopyOut(&keys[2], 0, bytes, sizeof bytes), -1);
  EXPECT_EQ(ext->CopyOut(nullptr, 0, bytes, sizeof bytes), -1);
  EXPECT_EQ(ext->CopyOut(&keys[0], 0, nullptr, sizeof bytes), -1);
  EXPECT_EQ(std::string(bytes + 4, 4), "####");

  // KeyOf: a record's key from the table; CopyMany: CopyOut for each key.
  uint32_t key_back = 0;
  EXPECT_EQ(ext->KeyOf(records[3], &key_back, sizeof key_back), 4);
  EXPECT_EQ(key_back, ints[0]);
  EXPECT_EQ(ext->KeyOf(nullptr, &key_back, sizeof key_back), -1);
  uint32_t copies[4] = {};
  int64_t copied[4] = {};
  EXPECT_EQ(ext->CopyMany(keys, 4, 0, copies, 4, 4, copied), 2u);
  EXPECT_EQ(copied[0], 4);
  EXPECT_EQ(copied[1], -1);
  EXPECT_EQ(copied[2], -1);
  EXPECT_EQ(copied[3], 4);
  EXPECT_EQ(copies[0], ints[1]);
  EXPECT_EQ(copies[3], ints[0]);

  // CopyBasket: each key's bytes at its stride, -1 for the absent ones.
  char basket[4 * 6];
  int64_t basket_copied[4] = {};
  EXPECT_EQ(ext->CopyBasket(keys, 4, 0, basket, 6, 6, basket_copied), 2);
  EXPECT_EQ(basket_copied[0], 4);
  EXPECT_EQ(basket_copied[1], -1);
  EXPECT_EQ(basket_copied[2], -1);
  EXPECT_EQ(basket_copied[3], 4);
  EXPECT_EQ(std::memcmp(basket, &ints[1], 4), 0);
  EXPECT_EQ(std::memcmp(basket + 18, &ints[0], 4), 0);

  // ChangedSince: a new cursor sees every record once, then nothing until
  // an update.
  const int64_t words = ext->ChangedSince(nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(words, 10);
  std::vector<uint64_t> cursor(static_cast<size_t>(words), 0);
  std::vector<const DataRef*> changed;
  const ChangedFn keep = [](void* context, const DataRef* record) {
    static_cast<std::vector<const DataRef*>*>(context)->push_back(record);
  };
  EXPECT_EQ(ext->ChangedSince(cursor.data(), 10, keep, &changed), 3);
  EXPECT_EQ(ext->ChangedSince(cursor.data(), 10, keep, &changed), 0);
  EXPECT_EQ(ext->ChangedSince(cursor.data(), 9, keep, &changed), -1);
  EXPECT_EQ(ext->ReleaseWrite(ext->AcquireWrite(&keys[3])), 0);
  changed.clear();
  EXPECT_EQ(ext->ChangedSince(cursor.data(), 10, keep, &changed), 1);
  EXPECT_EQ(changed, std::vector<const DataRef*>{table->Find(&keys[3])});
  table->Free();
}

// The second set through the DLL: exact changes, copies by record, and the
// waits, whose sleeps and timeouts go through WaitOnAddress.
TEST(LumoDll, TableOffersTheSecondSetOfItsExtension) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  uint32_t ints[] = {7, 8, 9};
  ITable* table = IntTable("dll_ext2", 1, ints);
  ASSERT_NE(table, nullptr);
  void* first = nullptr;
  void* out = nullptr;
  table->QueryInterface(kTableExtId, &first);
  ASSERT_EQ(table->QueryInterface(kTableExt2Id, &out), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out, first);
  auto* ext = static_cast<ITableExt2*>(out);
  const DataRef keys[] = {{reinterpret_cast<char*>(&ints[0]), 4}, {reinterpret_cast<char*>(&ints[2]), 4}};
  const DataRef* records[] = {table->Find(const_cast<DataRef*>(&keys[0])),
                              table->Find(const_cast<DataRef*>(&keys[1]))};

  // ChangedRecords: every record once, then exactly the one updated (its
  // node's other records are not reported). The cursor: its head, a word
  // for the node and one for its three records.
  const int64_t sized = ext->ChangedRecords(nullptr, 0, nullptr, nullptr);
  ASSERT_GT(sized, 2);
  const auto words = static_cast<uint32_t>(sized);
  std::vector<uint64_t> cursor(words, 0);
  std::vector<const DataRef*> changed;
  const ChangedFn keep = [](void* context, const DataRef* record) {
    static_cast<std::vector<const DataRef*>*>(context)->push_back(record);
  };
  EXPECT_EQ(ext->ChangedRecords(cursor.data(), words - 2, keep, &changed), -1);
  EXPECT_EQ(ext->ChangedRecords(cursor.data(), words - 1, keep, &changed), kCursorShort);
  EXPECT_EQ(ext->OpenChanges(cursor.data(), words), 0);
  EXPECT_EQ(ext->ChangedRecords(cursor.data(), words, keep, &changed), 3);
  changed.clear();
  EXPECT_EQ(ext->WaitChangedRecords(cursor.data(), words, keep, &changed, 2000), 0);
  EXPECT_EQ(ext->ReleaseWrite(ext->AcquireWrite(&keys[1])), 0);
  EXPECT_EQ(ext->ChangedRecords(cursor.data(), words, keep, &changed), 1);
  EXPECT_EQ(changed, std::vector<const DataRef*>{records[1]});
  // A wait woken by another thread's bracket.
  changed.clear();
  int64_t woke = -9;
  const lumo_test::Attempt waiter(
      [&] { woke = ext->WaitChangedRecords(cursor.data(), words, keep, &changed, 30000000); });
  EXPECT_FALSE(waiter.DoneWithin(lumo_test::kHeldBack));
  EXPECT_EQ(ext->ReleaseWrite(ext->AcquireWrite(&keys[0])), 0);
  lumo_test::FinishOrStop(waiter, "a cursor's wait for another thread's bracket");
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(changed, std::vector<const DataRef*>{records[0]});
  EXPECT_EQ(ext->CloseChanges(cursor.data(), words), 0);

  // CopyRecord and CopyRecords: the bytes, with no key.
  uint32_t copy = 0;
  EXPECT_EQ(ext->CopyRecord(records[1], 0, &copy, 4), 4);
  EXPECT_EQ(copy, 9u);
  uint32_t copies[2] = {};
  int64_t copied[2] = {};
  EXPECT_EQ(ext->CopyRecords(records, 2, 0, copies, 4, 4, copied), 2u);
  EXPECT_EQ(copies[0], 7u);
  EXPECT_EQ(copies[1], 9u);

  // A watch: its present keys at once, then nothing for the other record of
  // the node, then its own record's change.
  std::vector<uint64_t> watch(static_cast<size_t>(ext->OpenWatch(keys, 1, nullptr, 0)));
  const auto watch_words = static_cast<uint32_t>(watch.size());
  ASSERT_EQ(ext->OpenWatch(keys, 1, watch.data(), watch_words), 0);
  EXPECT_EQ(ext->WaitWatch(watch.data(), watch_words, nullptr, nullptr, 0), 1);
  EXPECT_EQ(ext->ReleaseWrite(ext->AcquireWrite(&keys[1])), 0);
  EXPECT_EQ(ext->WaitWatch(watch.data(), watch_words, nullptr, nullptr, 2000), 0);
  int64_t watched = -9;
  const lumo_test::Attempt watcher(
      [&] { watched = ext->WaitWatch(watch.data(), watch_words, nullptr, nullptr, 30000000); });
  EXPECT_FALSE(watcher.DoneWithin(lumo_test::kHeldBack));
  EXPECT_EQ(ext->ReleaseWrite(ext->AcquireWrite(&keys[0])), 0);
  lumo_test::FinishOrStop(watcher, "a watch's wait for another thread's bracket");
  EXPECT_EQ(watched, 1);
  EXPECT_EQ(ext->CloseWatch(watch.data(), watch_words), 0);
  table->Free();
}

// The node locks through the DLL, where each thread's record of its read
// sides lives in TLS slots of its own: a table of `nodes` integer-keyed
// nodes with key k on node k, read and written from threads of the test.
class DllLocks {
 public:
  explicit DllLocks(uint32_t nodes) {
    auto* service = static_cast<IService*>(Export<GetInstanceFn>("GetlumoInstance")());
    table_ = service->CreateTable("dll_locks", static_cast<int32_t>(nodes), 'I', 0);
    for (uint32_t k = 0; table_ != nullptr && k < nodes; ++k) {
      DataRef key{reinterpret_cast<char*>(&k), 4};
      DataRef value{reinterpret_cast<char*>(&k), 4};
      table_->Insert(&key, &value);
    }
  }
  ~DllLocks() {
    // A probe held back by a writer may still be reading the table.
    for (const std::future<void>& probe : probes_) {
      lumo_test::FinishOrStop(probe, "a probe of a waiting writer under wine");
    }
    if (table_ != nullptr) table_->Free();
  }
  DllLocks(const DllLocks&) = delete;
  DllLocks& operator=(const DllLocks&) = delete;

  bool ok() const { return table_ != nullptr; }
  ITable* table() const { return table_; }
  int32_t Read(uint32_t k) {
    DataRef key{reinterpret_cast<char*>(&k), 4};
    return table_->ReadLock(&key);
  }
  int32_t Unread(uint32_t k) {
    DataRef key{reinterpret_cast<char*>(&k), 4};
    return table_->ReadUnlock(&key);
  }
  void Write(uint32_t k) {
    DataRef key{reinterpret_cast<char*>(&k), 4};
    EXPECT_NE(table_->FindForUpdate(&key), nullptr);
    table_->EndUpdate(&key);
  }
  // Starts a writer of node `k` and answers once it waits: once a reader
  // that holds nothing is held back (that reader then gets in after it); a
  // writer that never holds one back fails the test.
  std::future<void> WaitingWriter(uint32_t k) {
    std::future<void> writer = std::async(std::launch::async, [this, k] { Write(k); });
    for (int tries = 0; tries < 100; ++tries) {
      probes_.push_back(std::async(std::launch::async, [this, k] {
        Read(k);
        Unread(k);
      }));
      if (probes_.back().wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        return writer;
      }
    }
    ADD_FAILURE() << "a writer of node " << k << " never held a reader back";
    return writer;
  }

 private:
  ITable* table_ = nullptr;
  std::vector<std::future<void>> probes_;
};

using lumo_test::Eventually;
using lumo_test::FinishOrStop;

TEST(LumoDllLocks, CrossedReadSidesWithWaitingWritersNeverDeadlock) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  DllLocks locks(10);
  ASSERT_TRUE(locks.ok());
  std::atomic<int> holding{0};
  std::atomic<bool> go{false};
  auto reader = [&](uint32_t mine, uint32_t other) {
    EXPECT_EQ(locks.Read(mine), 0);
    holding.fetch_add(1);
    EXPECT_TRUE(Eventually([&] { return go.load(); }));
    EXPECT_EQ(locks.Read(other), 0);
    EXPECT_EQ(locks.Unread(other), 0);
    EXPECT_EQ(locks.Unread(mine), 0);
  };
  auto one = std::async(std::launch::async, reader, 1u, 2u);
  auto two = std::async(std::launch::async, reader, 2u, 1u);
  ASSERT_TRUE(Eventually([&] { return holding.load() == 2; }));
  auto write_1 = locks.WaitingWriter(1);
  auto write_2 = locks.WaitingWriter(2);
  go = true;
  FinishOrStop(one, "crossed reads under wine");
  FinishOrStop(two, "crossed reads under wine");
  FinishOrStop(write_1, "a writer beside crossed reads under wine");
  FinishOrStop(write_2, "a writer beside crossed reads under wine");
}

// Two readers of baskets of `held` other nodes and node 0, node 0 read by
// one or the other at every moment: a writer of node 0 gets in once each has
// ended the basket it was in (and one it began before the writer had
// settled in; the bound leaves room for a slow start of the writer's thread,
// while readers that pass it at will go on to 200).
TEST(LumoDllLocks, ReadersOfBasketsLetAWaitingWriterIn) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  for (const uint32_t held : {7u, 64u}) {
    SCOPED_TRACE(held);
    constexpr uint32_t kNodes = 100;
    DllLocks locks(kNodes);
    ASSERT_TRUE(locks.ok());
    std::atomic<long> baskets[2] = {}, at_writer[2] = {};
    std::atomic<bool> writer_came{false}, writer_in{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        while (!writer_in.load() && baskets[r].load() - at_writer[r].load() < 200) {
          for (uint32_t k = 1; k <= held; ++k) locks.Read((k * 7 + r * 13) % (kNodes - 1) + 1);
          locks.Read(0);
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
          while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
          locks.Unread(0);
          for (uint32_t k = 1; k <= held; ++k) locks.Unread((k * 7 + r * 13) % (kNodes - 1) + 1);
          baskets[r].fetch_add(1);
          if (!writer_came.load()) at_writer[r] = baskets[r].load();
        }
      });
    }
    ASSERT_TRUE(Eventually([&] { return baskets[0].load() > 3 && baskets[1].load() > 3; }));
    auto writer = std::async(std::launch::async, [&] {
      for (int r = 0; r < 2; ++r) at_writer[r] = baskets[r].load();
      writer_came = true;
      locks.Write(0);
      writer_in = true;
    });
    FinishOrStop(writer, "the writer beside basket readers under wine");
    for (auto& t : readers) t.join();
    for (int r = 0; r < 2; ++r) EXPECT_LE(baskets[r].load() - at_writer[r].load(), 10) << r;
  }
}

// A thread holding two nodes tries to release another thread's read side of
// a node it does not read: refused. It then reads one of its own nodes again
// beside a writer waiting for it and passes the writer; the other thread's
// read side is still its own to release.
TEST(LumoDllLocks, AReleaseForAnotherThreadIsRefused) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  DllLocks locks(20);
  ASSERT_TRUE(locks.ok());
  ASSERT_EQ(locks.Read(15), 0);  // this thread's read side
  std::atomic<bool> ready{false}, go{false};
  auto releaser = std::async(std::launch::async, [&] {
    EXPECT_EQ(locks.Read(0), 0);
    EXPECT_EQ(locks.Read(1), 0);
    EXPECT_NE(locks.Unread(15), 0) << "released another thread's read side";
    ready = true;
    EXPECT_TRUE(Eventually([&] { return go.load(); }));
    EXPECT_EQ(locks.Read(1), 0);
    EXPECT_EQ(locks.Unread(1), 0);
    EXPECT_EQ(locks.Unread(1), 0);
    EXPECT_EQ(locks.Unread(0), 0);
  });
  ASSERT_TRUE(Eventually([&] { return ready.load(); }));
  auto writer = locks.WaitingWriter(1);
  go = true;
  FinishOrStop(releaser, "a nested read after a refused release under wine");
  FinishOrStop(writer, "the writer after it");
  EXPECT_EQ(locks.Unread(15), 0) << "this thread's own read side";
}

// Run alone, in a process of its own (the lumo_dll_tls_test run), before
// any read side takes the thread-local slots of the threads' records: with
// every slot taken, a read side cannot be recorded and is refused (-2,
// nothing taken), while a write bracket still works; once slots free, read
// sides are taken and released as ever, the write bracket opened without a
// slot released whole.
TEST(DllTls, ReadSidesWithoutAThreadLocalSlotAreRefused) {
  ASSERT_NE(Dll(), nullptr) << "LoadLibrary failed: " << GetLastError();
  std::vector<DWORD> taken;
  for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
  ASSERT_FALSE(taken.empty());
  DllLocks locks(4);
  ASSERT_TRUE(locks.ok());
  EXPECT_EQ(locks.Read(1), -2) << "a read side without a record";
  uint32_t one = 1;
  DataRef key{reinterpret_cast<char*>(&one), 4};
  ASSERT_NE(locks.table()->FindForUpdate(&key), nullptr);
  for (int i = 0; i < 2; ++i) {
    TlsFree(taken.back());
    taken.pop_back();
  }
  EXPECT_EQ(locks.table()->EndUpdate(&key), 0);
  EXPECT_EQ(locks.Read(1), 0);
  EXPECT_EQ(locks.Read(2), 0);
  EXPECT_EQ(locks.Unread(2), 0);
  EXPECT_EQ(locks.Unread(1), 0);
  EXPECT_NE(locks.Unread(1), 0) << "one release more than taken";
  // The node is free for a writer on another thread.
  auto writer = std::async(std::launch::async, [&] { locks.Write(1); });
  lumo_test::FinishOrStop(writer, "a writer after the refused read sides under wine");
  for (const DWORD slot : taken) TlsFree(slot);
}

}  // namespace
