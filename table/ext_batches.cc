// The extension's batched lookups: FindMany and ReadMany, over the window of
// keys in flight (batch_window.h).
#include "table/batch_window.h"
#include "table/lumo_table_ext.h"
#include "table/node_brackets.h"
#include "table/node_set.h"

uint32_t CLUMOTableExtImpl::FindMany(const DataRef* keys, uint32_t count, DataRef** records) {
  if (keys == nullptr || records == nullptr) return 0;
  uint32_t found = 0;
  lumo::Overlapped<false>(nodes_, keys, count, [&](uint32_t i, const DataRef* record, uint32_t /*node*/) {
    records[i] = const_cast<DataRef*>(record);
    found += record != nullptr;
  });
  return found;
}

uint32_t CLUMOTableExtImpl::ReadMany(const DataRef* keys, uint32_t count, LumoReadFn fn,
                                     void* context) NO_THREAD_SAFETY_ANALYSIS {
  if (keys == nullptr || fn == nullptr) return 0;
  uint32_t found = 0;
  lumo::RecordsAhead<true>(nodes_, keys, count, [&](uint32_t i, const DataRef* record, uint32_t at) {
    if (record == nullptr) {
      fn(context, i, nullptr);
      return;
    }
    // The brackets' own read, so that fn may read the node again while a
    // writer waits, and a caller already reading it passes that writer.
    lumo::NodeLock& node = nodes_.Lock(at);
    if (brackets_.Read(node, "ReadMany") != 0) {
      fn(context, i, nullptr);  // no room for another read side, or held for writing here
      return;
    }
    fn(context, i, record);
    brackets_.Unread(node, "ReadMany");
    ++found;
  });
  return found;
}

