// The extension's copies by record (ilumo_table_ext.h, ILUMOTableExt2): a
// record given by itself is copied as CopyOut copies the record of a key,
// with no hash and no search.
#include <cstdint>

#include "t_os/compiler.h"
#include "table/node_set.h"
#include "table/lumo_table_ext.h"
#include "table/record_block.h"
#include "util/tunables.h"

int64_t CLUMOTableExtImpl::CopyRecord(const DataRef* record, uint32_t offset, void* out,
                                      uint32_t length) {
  if (record == nullptr || out == nullptr) return -1;
  // The bytes' line comes with the tag's (a prefetch never faults).
  TAVEX2::Prefetch(lumo::RecordBytes(record) + offset);
  const lumo::NodeLock* node = nodes_.LockOfRecord(record);
  if (node == nullptr) return -1;
  return CopyAt(nodes_.NodeAt(*node), *record, offset, out, length, "CopyRecord");
}

// Each record's tag line and bytes are asked for kAhead records before it is
// copied (util/tunables.h), so that the misses of several records overlap.
uint32_t CLUMOTableExtImpl::CopyRecords(const DataRef* const* records, uint32_t count,
                                        uint32_t offset, void* out, uint32_t length,
                                        uint32_t stride, int64_t* copied) {
  if (records == nullptr || out == nullptr || copied == nullptr || stride < length) return 0;
  constexpr uint32_t kAhead = lumo::tunables::kCopiesAhead;
  const auto ask = [&](uint32_t j) {
    if (const DataRef* record = records[j]) {
      TAVEX2::Prefetch(reinterpret_cast<const char*>(record) - lumo::kRecordTag);
      TAVEX2::Prefetch(lumo::RecordBytes(record) + offset);
    }
  };
  for (uint32_t j = 0; j < count && j < kAhead; ++j) ask(j);
  uint32_t done = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i + kAhead < count) ask(i + kAhead);
    const DataRef* record = records[i];
    const lumo::NodeLock* node =
        record == nullptr ? nullptr : nodes_.LockOfRecord(record);
    copied[i] = node == nullptr
                    ? -1
                    : CopyAt(nodes_.NodeAt(*node), *record, offset,
                             static_cast<char*>(out) + size_t{i} * stride, length, "CopyRecords");
    done += copied[i] >= 0;
  }
  return done;
}
