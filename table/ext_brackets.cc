// The extension's brackets by key and by record, and what it answers of
// itself.
#include "ilumo_table.h"
#include "table/lumo_table_ext.h"
#include "table/node_brackets.h"
#include "table/node_set.h"
#include "table/search.h"

// Holds a node's read or write side while a caller uses one record. An acquire hashes the key to
// its node and takes that node's lock; the matching release gets only the record and finds the
// lock again from it. Interface queries go straight to the table.
int32_t CLUMOTableExtImpl::QueryInterface(const char* id, void** out) {
  return table_->QueryInterface(id, out);
}

// Keeps no count, so the matching Release frees nothing.
int32_t CLUMOTableExtImpl::AddRef() { return 1; }

int32_t CLUMOTableExtImpl::Release() { return 1; }

char CLUMOTableExtImpl::KeyType() { return nodes_.key_type(); }

// An unusable key answers 0xFFFFFFFF, which must be ruled out before the answer is used as a node
// index.
uint32_t CLUMOTableExtImpl::NodeOf(const DataRef* key) {
  return lumo::Unusable(key) ? 0xFFFFFFFFu : nodes_.NodeOf(*key);
}

const DataRef* CLUMOTableExtImpl::AcquireRead(const DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  const uint32_t at = nodes_.NodeOf(*key);
  lumo::HashNode& node = nodes_.PrefetchNode(at);
  lumo::NodeLock& lock = nodes_.Lock(at);
  if (brackets_.Read(lock, "AcquireRead") != 0) return nullptr;  // nothing held
  const DataRef* record = nodes_.SearchAny(node, *key).record;
  // An absent key's read side is given back here, so the caller owes a ReleaseRead only for a
  // non-null answer.
  if (record == nullptr) brackets_.Unread(lock, "AcquireRead");
  return record;
}

int32_t CLUMOTableExtImpl::ReleaseRead(const DataRef* record) {
  if (record == nullptr) return -1;
  lumo::NodeLock* node = nodes_.LockOfRecord(record);
  return node == nullptr ? -1 : brackets_.Unread(*node, "ReleaseRead");
}

DataRef* CLUMOTableExtImpl::AcquireWrite(const DataRef* key) {
  if (lumo::Unusable(key)) return nullptr;
  return brackets_.WriteLocked(nodes_.NodeOf(*key), *key, "AcquireWrite");
}

int32_t CLUMOTableExtImpl::ReleaseWrite(const DataRef* record) {
  if (record == nullptr) return -1;
  lumo::NodeLock* node = nodes_.LockOfRecord(record);
  // A record that leads to no node answers -1 before any bracket is touched.
  if (node == nullptr) return -1;
  return brackets_.ReleaseHeld(*node, record, "ReleaseWrite") ? 0 : TAVEX2::CReadWriteLock::kNotHeld;
}

