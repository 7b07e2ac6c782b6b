// What changed since a reader last looked: Changes, a cursor over a table
// with the range of records its last Poll reported.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_CHANGES_H_
#define LUMO_INCLUDE_LUMO_CLIENT_CHANGES_H_

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "ilumo_table.h"
#include "ilumo_table_ext.h"
#include "lumo/client/table_ref.h"
#include "lumo_types.h"

namespace lumo::client {

// A reader's cursor over one table. Each Poll replaces the range with the
// records changed since the previous Poll (the first, or the first after
// Reset, reports every record): each record with a write bracket opened
// or inserted since is in it once, with the records sharing a hash node
// with one that changed (see ChangedSince in ilumo_table_ext.h). The records carry no
// lock: copy them with CopyOut or CopyBasket (their bytes may change again
// meanwhile, and the next Poll reports that). Where the table offers no
// extension, every Poll reports every record. One thread polls a Changes
// at a time; past its cursor, made with it, it allocates only to grow its
// range (std::bad_alloc passes out of Poll, and the next Poll then reports
// every record).
class Changes {
 public:
  explicit Changes(const TableRef& table) : table_(table) {
    if (ILUMOTableExt* ext = table_.extension()) {
      cursor_.assign(static_cast<size_t>(ext->ChangedSince(nullptr, 0, nullptr, nullptr)), 0);
    }
  }

  // Reports the records changed since the last Poll; answers how many.
  size_t Poll() {
    changed_.clear();
    if (!table_) return 0;
    ILUMOTableExt* ext = table_.extension();
    if (ext == nullptr) {
      const uint32_t count = table_->GetCount();
      for (uint32_t i = 0; i < count; ++i) changed_.push_back(table_->GetAt(i));
      return changed_.size();
    }
    Collect collect{&changed_, nullptr};
    ext->ChangedSince(cursor_.data(), static_cast<uint32_t>(cursor_.size()), &Collect::Keep,
                      &collect);
    if (collect.error) {
      Reset();  // a record may be missing from the range: report them all next time
      std::rethrow_exception(collect.error);
    }
    return changed_.size();
  }
  // Moves the cursor to now, reporting nothing: the next Poll reports what
  // changes from here.
  void MarkNow() noexcept {
    changed_.clear();
    if (ILUMOTableExt* ext = table_.extension()) {
      ext->ChangedSince(cursor_.data(), static_cast<uint32_t>(cursor_.size()), nullptr, nullptr);
    }
  }
  // Forgets what the cursor saw: the next Poll reports every record.
  void Reset() noexcept { std::fill(cursor_.begin(), cursor_.end(), uint64_t{0}); }

  // The records the last Poll reported, in no particular order.
  const DataRef* const* begin() const noexcept { return changed_.data(); }
  const DataRef* const* end() const noexcept { return changed_.data() + changed_.size(); }
  size_t size() const noexcept { return changed_.size(); }
  bool empty() const noexcept { return changed_.empty(); }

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

  TableRef table_;
  std::vector<uint64_t> cursor_;
  std::vector<const DataRef*> changed_;
};

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_CHANGES_H_
