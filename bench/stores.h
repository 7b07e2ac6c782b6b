// The stores under test, each behind the same four calls. Every one keeps
// the guarantees the library gives: the record's bytes are copied into
// storage the map owns, a stored record never moves, and an update changes
// it in place under a lock that excludes other writers and readers of that
// key.
//
//   Insert(keys, i, record)  copies the 128-byte record under key i
//   Find(keys, i)            the stored bytes of key i, or null
//   Update(keys, i, v)       writes v into 8 bytes of the record in place
//   Read(keys, i, &v)        reads those 8 bytes under the key's read lock (or
//                            as one read of them, as a validated copy is)
//   Modify(keys, i, fn)      fn(char* bytes) on the record under its write lock
//   View(keys, i, fn)        fn(const char* bytes) on it under its read lock
#ifndef LUMO_BENCH_STORES_H_
#define LUMO_BENCH_STORES_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "bench/keys.h"
#include "bench/service.h"
#include "ilumo_service.h"
#include "ilumo_table.h"
#include "ilumo_table_ext.h"

#if LUMO_BENCH_TBB
#include <oneapi/tbb/concurrent_hash_map.h>
#endif
#if LUMO_BENCH_CUCKOO
#include <libcuckoo/cuckoohash_map.hh>
#endif
#if LUMO_BENCH_ABSL
#include <absl/container/flat_hash_map.h>
#endif
#if LUMO_BENCH_BOOST
#include <boost/unordered/unordered_flat_map.hpp>
#endif

namespace bench {

// Update and Read of every store, through its Modify and View.
template <class Store>
class StampOps {
 public:
  bool Update(const KeySet& keys, size_t i, uint64_t v) {
    return static_cast<Store*>(this)->Modify(
        keys, i, [v](char* bytes) { std::memcpy(bytes + kUpdateOffset, &v, sizeof v); });
  }
  bool Read(const KeySet& keys, size_t i, uint64_t* v) {
    return static_cast<Store*>(this)->View(
        keys, i, [v](const char* bytes) { std::memcpy(v, bytes + kUpdateOffset, sizeof *v); });
  }
};

// The library, called through ILUMOTable exactly as a host calls it.
class LumoStore : public StampOps<LumoStore> {
 public:
  LumoStore(int32_t node_count, bool text)
      : table_(Service()->CreateTable("bench", node_count, text ? 'S' : 'I', 0)) {}
  ~LumoStore() { table_->Release(); }
  LumoStore(const LumoStore&) = delete;
  LumoStore& operator=(const LumoStore&) = delete;

  bool Insert(const KeySet& keys, size_t i, char* record) {
    DataRef value{record, kRecordSize};
    // A text key is the symbol at offset 0 of the value itself.
    DataRef key = keys.text ? DataRef{record, keys.lengths[i]} : KeyOf(keys, i);
    return table_->Insert(&key, &value) >= 0;
  }
  const char* Find(const KeySet& keys, size_t i) {
    DataRef key = KeyOf(keys, i);
    const DataRef* record = table_->Find(&key);
    return record != nullptr ? record->data : nullptr;
  }
  template <class Fn>
  bool Modify(const KeySet& keys, size_t i, Fn fn) {
    DataRef key = KeyOf(keys, i);
    DataRef* record = table_->FindForUpdate(&key);
    if (record == nullptr) return false;
    fn(record->data);
    table_->EndUpdate(&key);
    return true;
  }
  template <class Fn>
  bool View(const KeySet& keys, size_t i, Fn fn) {
    DataRef key = KeyOf(keys, i);
    table_->ReadLock(&key);
    const DataRef* record = table_->Find(&key);
    if (record != nullptr) fn(static_cast<const char*>(record->data));
    table_->ReadUnlock(&key);
    return record != nullptr;
  }

  // Key i as the library is handed it.
  static DataRef KeyOf(const KeySet& keys, size_t i) {
    if (keys.text) return DataRef{const_cast<char*>(keys.symbols[i].data()), keys.lengths[i]};
    return DataRef{reinterpret_cast<char*>(const_cast<uint32_t*>(&keys.ints[i])), 4};
  }

  ILUMOTable* table() const { return table_; }

 private:
  ILUMOTable* const table_;
};

// The library through its table extension: a record taken by key in one
// call and let go by the record, and the batched calls.
class LumoExtStore : public StampOps<LumoExtStore> {
 public:
  LumoExtStore(int32_t node_count, bool text) : base_(node_count, text) {
    base_.table()->QueryInterface(LUMO_ID_TABLE_EXT, reinterpret_cast<void**>(&ext_));
    if (ext_ == nullptr) std::abort();
  }

  bool Insert(const KeySet& keys, size_t i, char* record) { return base_.Insert(keys, i, record); }
  const char* Find(const KeySet& keys, size_t i) { return base_.Find(keys, i); }
  template <class Fn>
  bool Modify(const KeySet& keys, size_t i, Fn fn) {
    const DataRef key = LumoStore::KeyOf(keys, i);
    DataRef* record = ext_->AcquireWrite(&key);
    if (record == nullptr) return false;
    fn(record->data);
    ext_->ReleaseWrite(record);
    return true;
  }
  // A component's read through the helpers is a copy (ReadCopy), which
  // takes no lock while no writer holds the record's node: fn reads the
  // record's bytes as one moment left them.
  template <class Fn>
  bool View(const KeySet& keys, size_t i, Fn fn) {
    const DataRef key = LumoStore::KeyOf(keys, i);
    alignas(16) char copy[kRecordSize];
    if (ext_->CopyOut(&key, 0, copy, kRecordSize) != kRecordSize) return false;
    fn(static_cast<const char*>(copy));
    return true;
  }
  // A read of a few bytes copies only those.
  bool Read(const KeySet& keys, size_t i, uint64_t* v) {
    const DataRef key = LumoStore::KeyOf(keys, i);
    return ext_->CopyOut(&key, kUpdateOffset, v, sizeof *v) == sizeof *v;
  }
  ILUMOTableExt* ext() const { return ext_; }
  ILUMOTable* table() const { return base_.table(); }

 private:
  LumoStore base_;
  ILUMOTableExt* ext_ = nullptr;
};

// A record as the peers hold it; its constructor leaves the bytes alone, so
// that an insert copies them once.
struct Record {
  Record() {}  // NOLINT: deliberately not zeroing
  char bytes[kRecordSize];
};

template <class Key>
const Key& PeerKey(const KeySet& keys, size_t i);
template <>
inline const uint32_t& PeerKey<uint32_t>(const KeySet& keys, size_t i) {
  return keys.ints[i];
}
template <>
inline const std::string& PeerKey<std::string>(const KeySet& keys, size_t i) {
  return keys.strings[i];
}

inline Record* Deref(Record& r) { return &r; }
inline Record* Deref(const std::unique_ptr<Record>& r) { return r.get(); }

// A single-threaded map behind one std::shared_mutex: inserts and updates
// take it exclusively, finds and reads shared. A map whose elements move
// (the flat maps) holds each record in a box of its own.
template <class Map>
class LockedStore : public StampOps<LockedStore<Map>> {
  using Key = typename Map::key_type;
  static constexpr bool kBoxed =
      std::is_same_v<typename Map::mapped_type, std::unique_ptr<Record>>;

 public:
  LockedStore(int32_t /*node_count*/, bool /*text*/) {}

  bool Insert(const KeySet& keys, size_t i, char* record) {
    std::unique_lock hold(mutex_);
    auto [it, fresh] = map_.try_emplace(PeerKey<Key>(keys, i));
    if (!fresh) return false;
    if constexpr (kBoxed) it->second.reset(new Record);
    std::memcpy(Deref(it->second)->bytes, record, kRecordSize);
    return true;
  }
  const char* Find(const KeySet& keys, size_t i) {
    std::shared_lock hold(mutex_);
    auto it = map_.find(PeerKey<Key>(keys, i));
    return it == map_.end() ? nullptr : Deref(it->second)->bytes;
  }
  template <class Fn>
  bool Modify(const KeySet& keys, size_t i, Fn fn) {
    std::unique_lock hold(mutex_);
    auto it = map_.find(PeerKey<Key>(keys, i));
    if (it == map_.end()) return false;
    fn(Deref(it->second)->bytes);
    return true;
  }
  template <class Fn>
  bool View(const KeySet& keys, size_t i, Fn fn) {
    std::shared_lock hold(mutex_);
    auto it = map_.find(PeerKey<Key>(keys, i));
    if (it == map_.end()) return false;
    fn(static_cast<const char*>(Deref(it->second)->bytes));
    return true;
  }

 private:
  std::shared_mutex mutex_;
  Map map_;
};

template <class Key>
using StdStore = LockedStore<std::unordered_map<Key, Record>>;
#if LUMO_BENCH_ABSL
template <class Key>
using AbslStore = LockedStore<absl::flat_hash_map<Key, std::unique_ptr<Record>>>;
#endif
#if LUMO_BENCH_BOOST
template <class Key>
using BoostStore = LockedStore<boost::unordered_flat_map<Key, std::unique_ptr<Record>>>;
#endif

#if LUMO_BENCH_TBB
// Accessors lock one element: a write accessor for inserts and updates, a
// read accessor for finds and reads. The plain allocator keeps its memory
// visible to the same malloc counters as every other store.
template <class Key>
class TbbStore : public StampOps<TbbStore<Key>> {
  using Map = tbb::concurrent_hash_map<Key, Record, tbb::tbb_hash_compare<Key>,
                                       std::allocator<std::pair<const Key, Record>>>;

 public:
  TbbStore(int32_t /*node_count*/, bool /*text*/) {}

  bool Insert(const KeySet& keys, size_t i, char* record) {
    typename Map::accessor at;
    if (!map_.insert(at, PeerKey<Key>(keys, i))) return false;
    std::memcpy(at->second.bytes, record, kRecordSize);
    return true;
  }
  const char* Find(const KeySet& keys, size_t i) {
    typename Map::const_accessor at;
    return map_.find(at, PeerKey<Key>(keys, i)) ? at->second.bytes : nullptr;
  }
  template <class Fn>
  bool Modify(const KeySet& keys, size_t i, Fn fn) {
    typename Map::accessor at;
    if (!map_.find(at, PeerKey<Key>(keys, i))) return false;
    fn(at->second.bytes);
    return true;
  }
  template <class Fn>
  bool View(const KeySet& keys, size_t i, Fn fn) {
    typename Map::const_accessor at;
    if (!map_.find(at, PeerKey<Key>(keys, i))) return false;
    fn(static_cast<const char*>(at->second.bytes));
    return true;
  }

 private:
  Map map_;
};
#endif

#if LUMO_BENCH_CUCKOO
// Cuckoo moves its slots, so each record lives in a box; the map's bucket
// locks are held while a callback touches the record.
template <class Key>
class CuckooStore : public StampOps<CuckooStore<Key>> {
 public:
  CuckooStore(int32_t /*node_count*/, bool /*text*/) {}

  bool Insert(const KeySet& keys, size_t i, char* record) {
    std::unique_ptr<Record> box(new Record);
    std::memcpy(box->bytes, record, kRecordSize);
    return map_.insert(PeerKey<Key>(keys, i), std::move(box));
  }
  const char* Find(const KeySet& keys, size_t i) {
    const char* found = nullptr;
    map_.find_fn(PeerKey<Key>(keys, i), [&](const std::unique_ptr<Record>& r) { found = r->bytes; });
    return found;
  }
  template <class Fn>
  bool Modify(const KeySet& keys, size_t i, Fn fn) {
    return map_.update_fn(PeerKey<Key>(keys, i), [&](std::unique_ptr<Record>& r) { fn(r->bytes); });
  }
  template <class Fn>
  bool View(const KeySet& keys, size_t i, Fn fn) {
    return map_.find_fn(PeerKey<Key>(keys, i), [&](const std::unique_ptr<Record>& r) {
      fn(static_cast<const char*>(r->bytes));
    });
  }

 private:
  libcuckoo::cuckoohash_map<Key, std::unique_ptr<Record>> map_;
};
#endif

template <class T>
struct Tag {
  using type = T;
};

// Calls visit(Tag<Store>{}, name) for each peer store that was built in.
template <class Key, class Visit>
void ForEachPeer(Visit visit) {
  visit(Tag<StdStore<Key>>{}, "std+shared_mutex");
#if LUMO_BENCH_TBB
  visit(Tag<TbbStore<Key>>{}, "tbb");
#endif
#if LUMO_BENCH_CUCKOO
  visit(Tag<CuckooStore<Key>>{}, "cuckoo");
#endif
#if LUMO_BENCH_ABSL
  visit(Tag<AbslStore<Key>>{}, "absl+mutex");
#endif
#if LUMO_BENCH_BOOST
  visit(Tag<BoostStore<Key>>{}, "boost+mutex");
#endif
}

}  // namespace bench

#endif  // LUMO_BENCH_STORES_H_
