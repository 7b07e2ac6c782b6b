// What changed since a reader last looked: Changes, a cursor over a table
// with the records its last Poll reported, and ChangesOf<T>, the same with a
// copy of each of them; both can sleep until something changes.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_CHANGES_H_
#define LUMO_INCLUDE_LUMO_CLIENT_CHANGES_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ilumo_table.h"
#include "ilumo_table_ext.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

// A reader's cursor over one table. Each Poll replaces the range with the
// records changed since the previous Poll (the first, or the first after
// Reset, reports every record): each record inserted, or changed since a
// write bracket opened on it (whether or not its holder wrote a byte), since
// the previous Poll is in it once, and where the table offers ILUMOTableExt2
// no other record is (see ChangedRecords in ilumo_table_ext.h); a record
// reported while its bracket was open is reported again once it closes.
// The records carry no lock: copy them with CopyRecords (ChangesOf does),
// CopyOut or CopyBasket (their bytes may change again meanwhile, and the
// next Poll reports that).
//
// Where the table offers ILUMOTableExt2 the cursor is open for the Changes'
// life (unless LUMO_WAIT_PLACES cursors of the table are open already: then
// each Poll reads every node's count), so a Poll costs what changed (a quiet table's Poll reads a few
// words), and Wait sleeps in the table until a bracket closes. Where it
// offers only the first set of the extension, a Poll reports with each
// record the records that share a hash node with it (ChangedSince) and reads
// every node, and Wait polls every millisecond; without the extension every
// Poll reports every record. One thread uses a Changes at a time; it
// allocates only to grow its cursor and its range (std::bad_alloc passes out
// of Poll and Wait, and the next Poll then reports every record).
class Changes {
 public:
  explicit Changes(const TableRef& table) : table_(table) {
    if (ILUMOTableExt2* ext2 = table_.extension2()) {
      cursor_.assign(Grown(ext2->ChangedRecords(nullptr, 0, nullptr, nullptr)), 0);
      open_ = ext2->OpenChanges(cursor_.data(), words()) == 0;
    } else if (ILUMOTableExt* ext = table_.extension()) {
      cursor_.assign(static_cast<size_t>(ext->ChangedSince(nullptr, 0, nullptr, nullptr)), 0);
    }
  }
  ~Changes() { Close(); }
  Changes(Changes&& other) noexcept
      : table_(std::exchange(other.table_, TableRef())),
        cursor_(std::move(other.cursor_)),
        changed_(std::move(other.changed_)),
        open_(std::exchange(other.open_, false)) {}
  Changes& operator=(Changes&& other) noexcept {
    if (this != &other) {
      Close();
      table_ = std::exchange(other.table_, TableRef());
      cursor_ = std::move(other.cursor_);
      changed_ = std::move(other.changed_);
      open_ = std::exchange(other.open_, false);
    }
    return *this;
  }
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Reports the records changed since the last Poll; answers how many.
  size_t Poll() { return Look(0, nullptr); }
  // Poll, but when nothing changed it waits, at most `timeout`, until a
  // record changes and reports that; answers how many it reported (0 when
  // the time ran out). It misses no change: one it does not report is
  // reported by the next Poll or Wait.
  // (Where the table's places of waiters are all taken, it polls every
  // millisecond, as without the second set of the extension.)
  size_t Wait(std::chrono::microseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          until - std::chrono::steady_clock::now());
      bool slept = false;
      const size_t found = Look(left.count() > 0 ? left.count() : 0, &slept);
      if (found != 0 || slept || !table_ || left.count() <= 0) return found;
      std::this_thread::sleep_for(std::min(left, std::chrono::microseconds(1000)));
    }
  }
  // Moves the cursor to now, reporting nothing: the next Poll reports what
  // changes from here.
  void MarkNow() noexcept {
    changed_.clear();
    if (ILUMOTableExt2* ext2 = table_.extension2()) {
      while (ext2->ChangedRecords(cursor_.data(), words(), nullptr, nullptr) == LUMO_CURSOR_SHORT) {
        if (!Grow(ext2)) return;
      }
    } else if (ILUMOTableExt* ext = table_.extension()) {
      ext->ChangedSince(cursor_.data(), words(), nullptr, nullptr);
    }
  }
  // Forgets what the cursor saw: the next Poll reports every record.
  void Reset() noexcept {
    ILUMOTableExt2* ext = table_.extension2();
    if (open_) ext->CloseChanges(cursor_.data(), words());
    std::fill(cursor_.begin(), cursor_.end(), uint64_t{0});
    if (open_) open_ = ext->OpenChanges(cursor_.data(), words()) == 0;
  }

  // The records the last Poll reported, in no particular order.
  const DataRef* const* begin() const noexcept { return changed_.data(); }
  const DataRef* const* end() const noexcept { return changed_.data() + changed_.size(); }
  size_t size() const noexcept { return changed_.size(); }
  bool empty() const noexcept { return changed_.empty(); }
  const TableRef& table() const noexcept { return table_; }

 private:
  struct Collect {
    std::vector<const DataRef*>* into;
    std::exception_ptr error;
    static void Keep(void* context, const DataRef* record) noexcept {
      auto* collect = static_cast<Collect*>(context);
      if (collect->error) return;
      try {
        collect->into->push_back(record);
      } catch (...) {
        collect->error = std::current_exception();
      }
    }
  };

  // A cursor for the records there are, with room for a quarter more.
  static size_t Grown(int64_t words) { return static_cast<size_t>(words + words / 4 + 16); }
  uint32_t words() const noexcept { return static_cast<uint32_t>(cursor_.size()); }
  bool Grow(ILUMOTableExt2* ext) noexcept {
    try {
      cursor_.resize(Grown(ext->ChangedRecords(nullptr, 0, nullptr, nullptr)), 0);
      return true;
    } catch (...) {
      return false;
    }
  }
  void Close() noexcept {
    if (open_) table_.extension2()->CloseChanges(cursor_.data(), words());
    open_ = false;
  }

  // A poll, through the table's wait for `wait_us` microseconds where it has
  // one (0: no wait); `slept`, where given, tells whether it waited so.
  size_t Look(int64_t wait_us, bool* slept) {
    changed_.clear();
    if (!table_) return 0;
    Collect collect{&changed_, nullptr};
    if (ILUMOTableExt2* ext2 = table_.extension2()) {
      const auto timeout = static_cast<uint32_t>(std::min<int64_t>(wait_us, UINT32_MAX));
      int64_t answer;
      while ((answer = timeout == 0
                           ? ext2->ChangedRecords(cursor_.data(), words(), &Collect::Keep, &collect)
                           : ext2->WaitChangedRecords(cursor_.data(), words(), &Collect::Keep,
                                                      &collect, timeout)) == LUMO_CURSOR_SHORT) {
        cursor_.resize(Grown(ext2->ChangedRecords(nullptr, 0, nullptr, nullptr)), 0);
      }
      if (answer == LUMO_NO_WAIT_PLACE) {
        ext2->ChangedRecords(cursor_.data(), words(), &Collect::Keep, &collect);
      } else if (slept != nullptr) {
        *slept = true;
      }
    } else if (ILUMOTableExt* ext = table_.extension()) {
      ext->ChangedSince(cursor_.data(), words(), &Collect::Keep, &collect);
    } else {
      const uint32_t count = table_->GetCount();
      for (uint32_t i = 0; i < count; ++i) changed_.push_back(table_->GetAt(i));
      return changed_.size();
    }
    if (collect.error) {
      Reset();  // a record may be missing from the range: report them all next time
      std::rethrow_exception(collect.error);
    }
    return changed_.size();
  }

  TableRef table_;
  std::vector<uint64_t> cursor_;
  std::vector<const DataRef*> changed_;
  bool open_ = false;
};

// Changes with a copy of each record reported: after each Poll or Wait, the
// records it reported, each with a copy of its first sizeof(T) bytes as of
// one moment after the poll when no write bracket of the record was open (a
// record that changed again meanwhile is reported again by the next poll).
// Through ILUMOTableExt2 the copies are one CopyRecords (no hash, no search,
// the records' misses overlapped); through the first set of the extension a
// KeyOf and a CopyOut each. A record shorter than T, and every record of a
// table that offers no extension (a record cannot be copied there without its
// key), is left out and counted in left_out(). Poll(fn) and Wait(timeout, fn)
// call fn(record, value) for each copy.
template <class T>
class ChangesOf {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                "a record is copied only into a trivially copyable, default-constructible T");

 public:
  struct Changed {
    const DataRef* record;
    T value;
  };

  explicit ChangesOf(const TableRef& table) : changes_(table) {}

  size_t Poll() {
    changes_.Poll();
    return Copy();
  }
  size_t Wait(std::chrono::microseconds timeout) {
    changes_.Wait(timeout);
    return Copy();
  }
  template <class Fn>
  size_t Poll(Fn&& fn) {
    const size_t n = Poll();
    for (const Changed& c : *this) fn(c.record, c.value);
    return n;
  }
  template <class Fn>
  size_t Wait(std::chrono::microseconds timeout, Fn&& fn) {
    const size_t n = Wait(timeout);
    for (const Changed& c : *this) fn(c.record, c.value);
    return n;
  }
  void MarkNow() noexcept {
    changes_.MarkNow();
    size_ = 0;
  }
  void Reset() noexcept { changes_.Reset(); }

  const Changed* begin() const noexcept { return copies_.data(); }
  const Changed* end() const noexcept { return copies_.data() + size_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The records of the last poll that have no copy.
  size_t left_out() const noexcept { return changes_.size() - size_; }

 private:
  // Copies into place, then keeps the whole ones in order. The arrays only
  // grow (so that a poll does not zero them again).
  size_t Copy() {
    const size_t n = changes_.size();
    size_ = 0;
    if (n == 0) return 0;
    if (copies_.size() < n) copies_.resize(n);
    if (copied_.size() < n) copied_.resize(n);
    std::fill(copied_.begin(), copied_.begin() + static_cast<std::ptrdiff_t>(n), int64_t{-1});
    const TableRef& table = changes_.table();
    for (size_t i = 0; i < n; ++i) copies_[i].record = changes_.begin()[i];
    if (ILUMOTableExt2* ext2 = table.extension2()) {
      // A Changed's value lies at one stride from the next one's.
      ext2->CopyRecords(changes_.begin(), static_cast<uint32_t>(n), 0, &copies_.data()->value,
                        sizeof(T), sizeof(Changed), copied_.data());
    } else if (ILUMOTableExt* ext = table.extension()) {
      char key[256];
      for (size_t i = 0; i < n; ++i) {
        const int64_t length = ext->KeyOf(copies_[i].record, key, sizeof key);
        if (length < 0 || length >= static_cast<int64_t>(sizeof key)) continue;
        DataRef ref{key, static_cast<uint32_t>(length)};
        copied_[i] = ext->CopyOut(&ref, 0, &copies_[i].value, sizeof(T));
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (copied_[i] != static_cast<int64_t>(sizeof(T))) continue;
      if (kept != i) copies_[kept] = copies_[i];
      ++kept;
    }
    size_ = kept;
    return kept;
  }

  Changes changes_;
  std::vector<Changed> copies_;
  size_t size_ = 0;  // of copies_, the copies of the last poll
  std::vector<int64_t> copied_;
};

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_CHANGES_H_
