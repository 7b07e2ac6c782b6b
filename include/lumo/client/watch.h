// A watch of keys: a basket of a table's keys, and a wait, with a timeout,
// until the record of one of them changes.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_WATCH_H_
#define LUMO_INCLUDE_LUMO_CLIENT_WATCH_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ilumo_table.h"
#include "ilumo_table_ext.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

// Watches the records of a basket of keys (at most LUMO_BASKET_MAX_KEYS; the
// keys are the watch's own copies, absent ones included, an absent key's
// record counting as changed once it is inserted). Wait answers which of them changed since the
// last Wait reported them (a record changes once a write bracket of it
// opened, whether or not its holder wrote a byte), the first Wait every
// present key; one reported while its bracket was open is reported again once
// it closes. Where the table offers ILUMOTableExt2 the watch is the table's
// (OpenWatch): Wait sleeps in the table until a bracket of a watched node
// closes, is woken within tens of microseconds of it, and misses no change;
// the feed pays on the watched nodes alone. Where the table offers only the
// first set of the extension, or none, Wait copies every watched record each
// millisecond and reports those whose bytes differ from its last copy (a
// bracket that writes nothing is then not seen). Empty (false) when the
// table is null, `count` is 0 or above the most, or the table's places of
// waiters are all taken, or the keys are of the other kind than the
// table's. One thread uses a Watch at a time; it allocates at construction
// and, without the second set, as records come.
class Watch {
 public:
  struct Changed {
    uint32_t index;         // into the keys
    const DataRef* record;  // the key's record
  };

  // A watch of integer keys, or of text keys (each its whole text).
  Watch(const TableRef& table, const std::vector<uint32_t>& ids) : table_(table) {
    if (!table_.Takes(true) || ids.size() > LUMO_BASKET_MAX_KEYS) return;
    ints_ = ids;
    for (uint32_t& id : ints_) keys_.push_back(DataRef{reinterpret_cast<char*>(&id), sizeof id});
    Open();
  }
  Watch(const TableRef& table, const std::vector<std::string>& texts)
      : table_(table), texts_(texts) {
    if (!table_.Takes(false) || texts_.size() > LUMO_BASKET_MAX_KEYS) return;
    for (std::string& text : texts_) {
      keys_.push_back(DataRef{text.data(), static_cast<uint32_t>(text.size())});
    }
    Open();
  }
  ~Watch() {
    if (open_ && table_.extension2() != nullptr) {
      table_.extension2()->CloseWatch(watch_.data(), words());
    }
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  explicit operator bool() const noexcept { return open_; }
  uint32_t count() const noexcept { return static_cast<uint32_t>(keys_.size()); }

  // Waits, at most `timeout`, until a record of the watch changed since the
  // last Wait reported it; answers how many keys it reports (0 when the time
  // ran out, or the watch is empty), and changed() lists them.
  size_t Wait(std::chrono::microseconds timeout) {
    changed_.clear();
    if (!open_) return 0;
    const int64_t us = std::max<int64_t>(0, timeout.count());
    if (ILUMOTableExt2* ext2 = table_.extension2()) {
      ext2->WaitWatch(watch_.data(), words(), &Keep, &changed_,
                      static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX)));
      return changed_.size();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (;;) {
      Compare();
      const auto left = until - std::chrono::steady_clock::now();
      if (!changed_.empty() || left <= left.zero()) return changed_.size();
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
    }
  }
  // The keys the last Wait reported, in the keys' order.
  const std::vector<Changed>& changed() const noexcept { return changed_; }

  // Copies into out[index] the first sizeof(T) bytes of each record the last
  // Wait reported (each as of one moment when no write bracket of it was
  // open), leaving out[i] of the other keys, and of records shorter than T,
  // as it was; answers how many it copied.
  template <class T>
  uint32_t Copy(T* out) const noexcept {
    static_assert(std::is_trivially_copyable_v<T>,
                  "a record is copied only into a trivially copyable T");
    if (out == nullptr) return 0;
    uint32_t copied = 0;
    for (const Changed& c : changed_) {
      T value;
      int64_t n = -1;
      if (ILUMOTableExt2* ext2 = table_.extension2()) {
        n = ext2->CopyRecord(c.record, 0, &value, sizeof(T));
      } else if (ILUMOTableExt* ext = table_.extension()) {
        n = ext->CopyOut(&keys_[c.index], 0, &value, sizeof(T));
      } else if (!copies_[c.index].empty() && copies_[c.index].size() >= sizeof(T)) {
        std::memcpy(&value, copies_[c.index].data(), sizeof(T));
        n = sizeof(T);
      }
      if (n != static_cast<int64_t>(sizeof(T))) continue;
      out[c.index] = value;
      ++copied;
    }
    return copied;
  }

 private:
  void Open() {
    if (!table_ || keys_.empty()) return;
    const auto count = static_cast<uint32_t>(keys_.size());
    if (ILUMOTableExt2* ext2 = table_.extension2()) {
      watch_.assign(static_cast<size_t>(ext2->OpenWatch(keys_.data(), count, nullptr, 0)), 0);
      open_ = ext2->OpenWatch(keys_.data(), count, watch_.data(), words()) == 0;
    } else {
      open_ = true;
      copies_.resize(count);
      ever_.assign(count, false);
    }
    changed_.reserve(count);
  }
  uint32_t words() const noexcept { return static_cast<uint32_t>(watch_.size()); }
  // Room for every key was reserved when the watch opened.
  static void Keep(void* context, uint32_t index, const DataRef* record) noexcept {
    static_cast<std::vector<Changed>*>(context)->push_back(Changed{index, record});
  }

  // Without the second set: a copy of each record, compared with the last.
  void Compare() {
    for (uint32_t i = 0; i < count(); ++i) {
      DataRef key = keys_[i];
      if (key.data == nullptr) continue;
      const DataRef* record = table_->Find(&key);
      if (record == nullptr) continue;
      std::string now(record->length, '\0');
      bool copied = false;
      if (ILUMOTableExt* ext = table_.extension()) {
        copied = ext->CopyOut(&key, 0, now.data(), record->length) == record->length;
      } else if (table_->ReadLock(&key) == 0) {
        std::memcpy(now.data(), record->data, record->length);
        copied = table_->ReadUnlock(&key) == 0;
      }
      if (!copied || (ever_[i] && now == copies_[i])) continue;
      ever_[i] = true;
      copies_[i] = std::move(now);
      changed_.push_back(Changed{i, record});
    }
  }

  TableRef table_;
  std::vector<uint32_t> ints_;  // the keys of one kind, which keys_ point into
  std::vector<std::string> texts_;
  std::vector<DataRef> keys_;
  std::vector<uint64_t> watch_;
  std::vector<Changed> changed_;
  std::vector<std::string> copies_;  // without the second set
  std::vector<bool> ever_;
  bool open_ = false;
};

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_WATCH_H_
