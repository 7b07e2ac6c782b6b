// The differential fuzzer: decodes its input into operations on a few tables
// and checks every answer of the store against the reference model in
// store_model.h. Any difference aborts with the line of the check.
//
// Input: a sequence of operations, each an opcode byte (taken modulo 14, see
// Do) and its arguments; an opcode byte from 0xF0 on makes the next
// operation meet a failing heap. Reading past the end gives zeros, so every
// input decodes. Every input starts with no service and no table and ends
// with every table destroyed, the service released and no block left over.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fuzz/store_model.h"
#include "host_double/host_double.h"
#include "imanager.h"
#include "reliability/failing_heap.h"
#include "service/lumo_service.h"
#include "t_os/rw_lock.h"
#include "table/lumo_table.h"

namespace {

[[noreturn]] void Mismatch(const char* what, int line) {
  std::fprintf(stderr, "store_fuzzer.cc:%d: the store disagrees with the model: %s\n", line, what);
  std::abort();
}
#define CHECK(condition) ((condition) ? void() : Mismatch(#condition, __LINE__))

class Input {
 public:
  Input(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  bool done() const { return at_ == end_; }
  uint8_t Byte() { return at_ == end_ ? 0 : *at_++; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = w << 8 | Byte();
    return w;
  }
  // A byte from a small alphabet, so that keys collide and order unsigned.
  char Letter() {
    static constexpr char kLetters[8] = {'\0', 'a', 'b', '\x80', '\xFF', 'a', 'b', 'c'};
    return kLetters[Byte() & 7];
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

constexpr int kSlots = 4;
constexpr char kKeyTypes[] = {'I', 'S', 'X', 'i', '\0', '\xFF'};

// A key as a caller builds it, with the bytes it points at kept alive.
struct Key {
  std::vector<char> buffer;  // text keys: NUL-terminated somewhere inside
  uint32_t int_key = 0;
  DataRef ref{};
};

// A copy of `key` whose ref points at bytes of the copy's own: its integer,
// or the `length` bytes it hashes.
std::unique_ptr<Key> CopyOf(const Key& key) {
  auto copy = std::make_unique<Key>(key);
  if (key.ref.data == reinterpret_cast<const char*>(&key.int_key)) {
    copy->ref.data = reinterpret_cast<char*>(&copy->int_key);
  } else {
    copy->buffer.assign(key.ref.data, key.ref.data + key.ref.length);
    copy->buffer.push_back('\0');
    copy->ref.data = copy->buffer.data();
  }
  return copy;
}

struct Slot {
  ILUMOTable* table = nullptr;
  std::unique_ptr<lumo_model::Table> model;
  uint64_t generation = 0;  // the service it was created through
  uint64_t created = 0;     // creation order, for the listing
  // A key of each read side taken, so that the read sides still held are
  // let go before the table goes, as a component does (the thread's record
  // of its read sides holds memory while it holds two nodes or more).
  std::vector<std::unique_ptr<Key>> read_keys;
};

class Session {
 public:
  Session(const uint8_t* data, size_t size) : in_(data, size) {}

  void Run() {
    while (!in_.done()) {
      const uint8_t op = in_.Byte();
      const bool armed = op >= 0xF0;  // the next operation meets a failing heap
      if (armed) {
        Heap().FailAt(1 + (op & 3),
                      op & 4 ? lumo_test::FailingHeap::Mode::kPersistent
                             : lumo_test::FailingHeap::Mode::kTransient);
      }
      Do(armed ? in_.Byte() : op, armed);
      Heap().Disarm();
    }
    Finish();
  }

  static lumo_test::FailingHeap& Heap() {
    static lumo_test::FailingHeap* heap = new lumo_test::FailingHeap();  // kept for the process
    return *heap;
  }

 private:
  void Do(uint8_t op, bool armed) {
    switch (op % 14) {
      case 0: CreateTable(armed); break;
      case 1: case 2: Insert(armed); break;
      case 3: Find(); break;
      case 4: GetAt(); break;
      case 5: Update(armed); break;
      case 6: ReadBracket(true, armed); break;
      case 7: ReadBracket(false, armed); break;
      case 8: Destroy(); break;
      case 9: Listing(); break;
      case 10: UnmatchedEndUpdate(); break;
      case 11: ReleaseService(); break;
      case 12: Known(); break;
      default: Sweep(); break;
    }
  }

  CLUMOServiceImpl* Service() {
    if (!service_alive_) {
      service_alive_ = true;
      ++generation_;
    }
    return lumo::ServiceInstance();
  }

  Slot* PickTable() {
    Slot& s = slots_[in_.Byte() % kSlots];
    return s.table != nullptr ? &s : nullptr;
  }

  void CreateTable(bool armed) {
    Slot& s = slots_[in_.Byte() % kSlots];
    if (s.table != nullptr) DestroySlot(s, false);
    const uint8_t n = in_.Byte();
    const int32_t nodes = n == 0 ? 0 : n == 1 ? -5 : n == 2 ? INT32_MIN : 1 + n % 8;
    const char key_type = kKeyTypes[in_.Byte() % sizeof kKeyTypes];
    std::string name(in_.Byte() % 6, 'a');
    for (char& c : name) c = static_cast<char>('a' + in_.Byte() % 3);
    const std::vector<std::string> listing = ExpectedListing();
    ILUMOTable* table = nullptr;
    try {
      const auto extra = static_cast<int32_t>(in_.Word());
      table = Service()->CreateTable(name.c_str(), nodes, key_type, extra);
    } catch (const std::bad_alloc&) {
      CHECK(armed && nodes >= 1);
    }
    if (nodes < 1 || table == nullptr) {
      CHECK(table == nullptr);
      CHECK(ListingCalls() == listing);
      return;
    }
    s.table = table;
    s.model = std::make_unique<lumo_model::Table>(name, nodes, key_type);
    s.generation = generation_;
    s.created = ++created_;
  }

  // A text key: inside `value` at a chosen offset, or in a buffer of its own.
  void TextKey(Key& key, const std::vector<char>& value) {
    const char* text;
    size_t available;
    if (in_.Byte() % 4 != 0 && !value.empty()) {
      const size_t offset = in_.Byte() % value.size();
      text = value.data() + offset;
      available = value.size() - offset;
    } else {
      key.buffer.resize(in_.Byte() % 6);
      for (char& c : key.buffer) c = in_.Letter();
      key.buffer.push_back('\0');
      text = key.buffer.data();
      available = key.buffer.size();
    }
    key.ref = DataRef{const_cast<char*>(text), static_cast<uint32_t>(in_.Byte() % (available + 1))};
  }

  void IntKey(Key& key) {
    key.int_key = in_.Byte() & 1 ? in_.Word() : in_.Byte() % 16;
    key.ref = DataRef{reinterpret_cast<char*>(&key.int_key), in_.Byte()};
  }

  void Insert(bool armed) {
    Slot* s = PickTable();
    if (s == nullptr) return;
    lumo_model::Table& m = *s->model;
    // The caller's buffer: the value, then a few bytes more and a NUL, so
    // that every key text inside it ends inside it.
    const uint32_t length = in_.Byte() % 48;
    std::vector<char> buffer(length + in_.Byte() % 4);
    for (char& c : buffer) c = in_.Letter();
    buffer.push_back('\0');
    DataRef value{buffer.data(), length};
    Key key;
    lumo_model::Record r;
    r.bytes.assign(buffer.data(), length);
    int32_t want;
    if (m.int_keys()) {
      IntKey(key);
      r.int_key = key.int_key;
      r.node = lumo_model::IntNode(r.int_key, m.nodes());
      want = m.FindInt(r.int_key) >= 0 ? LUMO_INSERT_DUPLICATE : 0;
    } else {
      TextKey(key, buffer);
      r.text = key.ref.data;
      r.region.assign(key.ref.data, std::max<size_t>(key.ref.length, r.text.size() + 1));
      r.key_length = key.ref.length;
      r.node = lumo_model::TextNode(r.region.substr(0, key.ref.length), m.nodes());
      // Its text, its NUL and the bytes it hashes all within the value.
      const bool inside = key.ref.data >= buffer.data() &&
                          key.ref.data + r.text.size() < buffer.data() + length &&
                          key.ref.data + key.ref.length <= buffer.data() + length;
      r.key_offset = static_cast<size_t>(key.ref.data - buffer.data());
      want = m.FindText(r.node, r.text) >= 0 ? LUMO_INSERT_DUPLICATE
             : inside                         ? 0
                                              : LUMO_INSERT_BAD_KEY;
    }
    if (want == 0) want = m.PositionOf(r);
    const DataRef key_before = key.ref;
    const int32_t got = s->table->Insert(&key.ref, &value);
    if (got == LUMO_INSERT_NO_MEMORY || got == LUMO_INSERT_NO_MEMORY_DATA) {
      CHECK(armed && want >= 0);
    } else {
      CHECK(got == want);
    }
    if (got < 0) {
      CHECK(key.ref.data == key_before.data && key.ref.length == key_before.length);
      CHECK(s->table->GetCount() == m.count());
      CHECK(s->table->GetAt(m.count()) == nullptr);
      return;
    }
    DataRef* stored = s->table->GetAt(m.count());
    CHECK(stored != nullptr && stored->length == length);
    CHECK(std::memcmp(stored->data, buffer.data(), length) == 0);
    if (m.int_keys()) {
      CHECK(key.ref.data == key_before.data);
    } else {
      CHECK(key.ref.data == stored->data + r.key_offset);
    }
    CHECK(key.ref.length == key_before.length);
    r.stored = stored;
    m.Add(r);
    CHECK(s->table->GetCount() == m.count());
    CHECK(s->table->Find(&key.ref) == stored);
  }

  // A key to look up: an inserted record's (with its own length, another
  // one, or the key moved into the stored copy) or a random one. Answers
  // the record the model finds for it, or -1.
  long LookupKey(const Slot& s, Key& key) {
    const lumo_model::Table& m = *s.model;
    const uint8_t how = in_.Byte();
    if (m.count() == 0 || how % 4 == 0) {
      if (m.int_keys()) {
        IntKey(key);
        return m.FindInt(key.int_key);
      }
      TextKey(key, {});
      const std::string hashed(key.ref.data, key.ref.length);
      return m.FindText(lumo_model::TextNode(hashed, m.nodes()), key.ref.data);
    }
    const size_t i = in_.Word() % m.count();
    const lumo_model::Record& r = m.records()[i];
    if (m.int_keys()) {
      key.int_key = r.int_key;
      key.ref = DataRef{reinterpret_cast<char*>(&key.int_key), 4};
      return static_cast<long>(i);
    }
    if (how % 4 == 1) {  // the caller's key after Insert: inside the copy
      const auto* stored = static_cast<const DataRef*>(r.stored);
      key.ref = DataRef{stored->data + r.key_offset, r.key_length};
      return static_cast<long>(i);
    }
    key.buffer.assign(r.region.begin(), r.region.end());
    uint32_t length = r.key_length;
    if (how % 4 == 2) {  // another length: another node, most likely
      length = static_cast<uint32_t>((length + 1 + in_.Byte() % 3) % (r.region.size() + 1));
    }
    key.ref = DataRef{key.buffer.data(), length};
    return m.FindText(lumo_model::TextNode(r.region.substr(0, length), m.nodes()), r.text);
  }

  uint32_t NodeOf(const Slot& s, const Key& key) const {
    return s.model->int_keys() ? lumo_model::IntNode(key.int_key, s.model->nodes())
                               : lumo_model::TextNode(std::string(key.ref.data, key.ref.length),
                                                      s.model->nodes());
  }

  const void* Want(const Slot& s, long index) const {
    return index < 0 ? nullptr : s.model->records()[static_cast<size_t>(index)].stored;
  }

  void CheckBytes(const Slot& s, const DataRef* got, long index) const {
    if (got == nullptr) return;
    const std::string& bytes = s.model->records()[static_cast<size_t>(index)].bytes;
    CHECK(got->length == bytes.size() && std::memcmp(got->data, bytes.data(), bytes.size()) == 0);
  }

  void Find() {
    Slot* s = PickTable();
    if (s == nullptr) return;
    Key key;
    const long want = LookupKey(*s, key);
    DataRef* got = s->table->Find(&key.ref);
    CHECK(got == Want(*s, want));
    CheckBytes(*s, got, want);
  }

  void GetAt() {
    Slot* s = PickTable();
    if (s == nullptr) return;
    const uint32_t count = s->model->count();
    const uint8_t b = in_.Byte();
    const uint32_t index = b == 0xFF ? 0xFFFFFFFFu : b % (count + 2);
    DataRef* got = s->table->GetAt(index);
    CHECK(got == (index < count ? Want(*s, index) : nullptr));
    if (got != nullptr) CheckBytes(*s, got, index);
    CHECK(s->table->GetCount() == count);
  }

  // A read side taken and let go again, which shows the write side free.
  // Under a failing heap ReadLock may instead answer -2 and take nothing:
  // the thread's record of its read sides needs a heap block while it holds
  // two nodes or more.
  void ReadAndLetGo(Slot& s, Key& key, bool armed) {
    const int32_t got = s.table->ReadLock(&key.ref);
    if (got == 0) {
      CHECK(s.table->ReadUnlock(&key.ref) == 0);
    } else {
      CHECK(armed && got == -2);
    }
  }

  void Update(bool armed) {
    Slot* s = PickTable();
    if (s == nullptr) return;
    Key key;
    const long want = LookupKey(*s, key);
    const uint32_t node = NodeOf(*s, key);
    if (s->model->reads(node) > 0) return;  // would wait for our own read hold
    DataRef* got = s->table->FindForUpdate(&key.ref);
    CHECK(got == Want(*s, want));
    if (got == nullptr) {
      ReadAndLetGo(*s, key, armed);  // no lock may be left held
      return;
    }
    lumo_model::Record& r = s->model->record(static_cast<size_t>(want));
    // Keys of text tables live inside their records: leave those bytes be.
    const size_t guard_begin = s->model->int_keys() ? 0 : r.key_offset;
    const size_t guard_end = s->model->int_keys() ? 0 : r.key_offset + r.region.size();
    for (size_t i = 0; i < r.bytes.size(); ++i) {
      if (i >= guard_begin && i < guard_end) continue;
      r.bytes[i] = in_.Letter();
      got->data[i] = r.bytes[i];
    }
    CHECK(s->table->EndUpdate(&key.ref) == 0);
    ReadAndLetGo(*s, key, armed);  // the write side is free again
    CheckBytes(*s, s->table->Find(&key.ref), want);
  }

  // ReadLock, or ReadUnlock with or without a matching ReadLock.
  void ReadBracket(bool lock, bool armed) {
    Slot* s = PickTable();
    if (s == nullptr) return;
    Key key;
    LookupKey(*s, key);
    int& reads = s->model->reads(NodeOf(*s, key));
    if (lock) {
      if (reads >= 1000) return;
      const int32_t got = s->table->ReadLock(&key.ref);
      if (got != 0) {
        CHECK(armed && got == -2);  // no memory for the thread's record: nothing taken
        return;
      }
      ++reads;
      s->read_keys.push_back(CopyOf(key));
    } else {
      // A stray release stops debug builds (the lock checks): asked only
      // where it is refused instead.
      if (reads == 0 && LUMO_LOCK_CHECKS) return;
      CHECK(s->table->ReadUnlock(&key.ref) == (reads > 0 ? 0 : TAVEX2::CReadWriteLock::kNotHeld));
      if (reads > 0) --reads;
    }
  }

  void UnmatchedEndUpdate() {
    Slot* s = PickTable();
    if (s == nullptr) return;
    Key key;
    LookupKey(*s, key);
    CHECK(s->table->EndUpdate(&key.ref) == 0);
  }

  void Known() {
    Slot* s = PickTable();
    if (s == nullptr) return;
    void* out = &out;
    CHECK(s->table->QueryInterface(in_.Byte() & 1 ? "" : LUMO_ID_MANAGER, &out) == 1);
    CHECK(out == &out);
    CHECK(s->table->AddRef() == 1);
  }

  void DestroySlot(Slot& s, bool release) {
    for (const auto& key : s.read_keys) {
      for (int& reads = s.model->reads(NodeOf(s, *key)); reads > 0; --reads) {
        CHECK(s.table->ReadUnlock(&key->ref) == 0);
      }
    }
    if (release) {
      CHECK(s.table->Release() == 1);
    } else {
      s.table->Free();
    }
    s = Slot();
  }

  void Destroy() {
    Slot* s = PickTable();
    if (s != nullptr) DestroySlot(*s, in_.Byte() & 1);
  }

  void ReleaseService() {
    if (!service_alive_) return;
    CHECK(lumo::ServiceInstance()->Release() == 1);
    service_alive_ = false;
  }

  std::vector<std::string> ExpectedListing() const {
    std::vector<const Slot*> listed;
    for (const Slot& s : slots_) {
      if (s.table != nullptr && service_alive_ && s.generation == generation_) listed.push_back(&s);
    }
    std::sort(listed.begin(), listed.end(),
              [](const Slot* a, const Slot* b) { return a->created > b->created; });
    std::vector<const lumo_model::Table*> tables;
    for (const Slot* s : listed) tables.push_back(s->model.get());
    return lumo_model::ListingCalls(tables);
  }

  int32_t Request(int32_t function_id, std::vector<std::string>* calls) {
    IManager* mgr = nullptr;
    CHECK(Service()->QueryInterface(LUMO_ID_MANAGER, reinterpret_cast<void**>(&mgr)) == 1);
    lumo_test::FakeRequest request(function_id);
    lumo_test::RecordingPacker packer;
    const int32_t answer = mgr->ProcessRequest(&request, &packer);
    *calls = packer.calls();
    return answer;
  }

  std::vector<std::string> ListingCalls() {
    std::vector<std::string> calls;
    CHECK(Request(LUMO_FUNC_GET_TABLE_LIST, &calls) == 0);
    return calls;
  }

  void Listing() {
    std::vector<std::string> calls;
    switch (in_.Byte() % 4) {
      case 0:
        CHECK(Request(LUMO_FUNC_GET_FUNC_LIST, &calls) == 0);
        CHECK(calls == (std::vector<std::string>{
                           "DefineField(function_id,S,255,4)", "DefineField(function_name,S,255,4)",
                           "PutInt(0)", "PutString(GetFuncList)", "PutInt(1)",
                           "PutString(GetTableList)"}));
        break;
      case 1:
      case 2:
        CHECK(ListingCalls() == ExpectedListing());
        break;
      default:
        CHECK(Request(in_.Byte() & 1 ? 2 : -1, &calls) == -1);
        CHECK(calls.empty());
        break;
    }
  }

  // Every record of every table, by index and by key, as the model has it.
  void Sweep() {
    for (Slot& s : slots_) {
      if (s.table == nullptr) continue;
      const lumo_model::Table& m = *s.model;
      CHECK(s.table->GetCount() == m.count());
      CHECK(s.table->GetAt(m.count()) == nullptr);
      for (uint32_t i = 0; i < m.count(); ++i) {
        const lumo_model::Record& r = m.records()[i];
        CHECK(s.table->GetAt(i) == r.stored);
        CheckBytes(s, s.table->GetAt(i), i);
        Key key;
        if (m.int_keys()) {
          key.int_key = r.int_key;
          key.ref = DataRef{reinterpret_cast<char*>(&key.int_key), 4};
        } else {
          key.buffer.assign(r.region.begin(), r.region.end());
          key.ref = DataRef{key.buffer.data(), r.key_length};
        }
        CHECK(s.table->Find(&key.ref) == r.stored);
      }
    }
  }

  void Finish() {
    Sweep();
    if (service_alive_) CHECK(ListingCalls() == ExpectedListing());
    for (Slot& s : slots_) {
      if (s.table != nullptr) DestroySlot(s, false);
    }
    if (service_alive_) {
      CHECK(ListingCalls() == ExpectedListing());
      ReleaseService();
    }
    CHECK(Heap().outstanding_blocks() == 0);
  }

  Input in_;
  Slot slots_[kSlots];
  bool service_alive_ = false;
  uint64_t generation_ = 0;
  uint64_t created_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A service left by an earlier input's caller would be listed: start clean.
  if (lumo::CurrentService() != nullptr) lumo::CurrentService()->Release();
  Session::Heap();
  Session(data, size).Run();
  return 0;
}
