/*
 * One service per process is published through an atomic pointer: ServiceInstance creates it on
 * demand, and Release withdraws it before deleting it. The constructor builds the two companions,
 * which point back at the service, and QueryInterface hands out whichever of the three is asked
 * for. CreateTable makes a directory entry and a table separately and links them last, so a
 * listing meets only finished tables.
 */
#include "service/lumo_service.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "manager/lumo_mgr.h"
#include "service/lumo_ioc.h"
#include "table/lumo_table.h"

namespace {
// Cleared by the service's Release, so the next GetlumoInstance builds anew.
constinit std::atomic<CLUMOServiceImpl*> g_service{nullptr};

// What the table listing of every service's manager reports: the tables of
// the process-wide service, none while there is no such service.
void ForEachProcessWideTable(lumo::TableVisit visit, void* context) {
  if (const CLUMOServiceImpl* service = lumo::CurrentService()) {
    service->directory().ForEach(visit, context);
  }
}
}  // namespace

namespace lumo {

CLUMOServiceImpl* CurrentService() { return g_service.load(std::memory_order_acquire); }

CLUMOServiceImpl* ServiceInstance() {
  CLUMOServiceImpl* service = g_service.load(std::memory_order_acquire);
  if (service != nullptr) return service;
  auto* created = new CLUMOServiceImpl();
  if (g_service.compare_exchange_strong(service, created, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    return created;
  }
  created->Release();  // another thread's service won; `service` holds it
  return service;
}

}  // namespace lumo

CLUMOServiceImpl::CLUMOServiceImpl() {
  // Held by a unique_ptr until the manager exists: if creating that throws, the destructor does
  // not run for the half-built service, and this pointer frees the component.
  auto ioc = std::make_unique<ClumoIoC>(this);
  mgr_ = new ClumoMgr(this, ForEachProcessWideTable);
  ioc_ = ioc.release();
}

CLUMOServiceImpl::~CLUMOServiceImpl() {
  delete ioc_;
  delete mgr_;
}

int32_t CLUMOServiceImpl::QueryInterface(const char* id, void** out) {
  if (id == nullptr || out == nullptr) return 0;
  if (std::strcmp(id, LUMO_ID_SERVICE) == 0) {
    *out = static_cast<ILUMOService*>(this);
  } else if (std::strcmp(id, LUMO_ID_IOC) == 0) {
    *out = static_cast<IIoC*>(ioc_);
  } else if (std::strcmp(id, LUMO_ID_MANAGER) == 0) {
    *out = static_cast<IManager*>(mgr_);
  } else {
    return 0;
  }
  return 1;
}

int32_t CLUMOServiceImpl::AddRef() { return 1; }

int32_t CLUMOServiceImpl::Release() {
  CLUMOServiceImpl* self = this;
  // Clears the pointer only while it still names this object. The loser of a race in
  // ServiceInstance is released through here too, and must leave the winner published.
  g_service.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  delete this;
  return 1;
}

ILUMOTable* CLUMOServiceImpl::CreateTable(const char* name, int32_t hashNodeCount, char keyType,
                                          int32_t extra) {
  if (hashNodeCount < 1 || name == nullptr) return nullptr;
  // The entry comes first because it can fail: once the table exists, only Link remains, which
  // allocates nothing.
  lumo::TableDirEntry* entry = lumo::TableDirectory::NewEntry(name, hashNodeCount, keyType);
  CLUMOTableImpl* table;
  try {
    table = new CLUMOTableImpl(name, hashNodeCount, keyType, extra, lumo::TableDirectory::Watcher());
  } catch (...) {
    lumo::TableDirectory::DeleteEntry(entry);
    throw;
  }
  directory_.Link(entry, table);
  return table;
}

int32_t CLUMOServiceImpl::SetDependSvr(const char* id, IKnown* service) {
  if (id == nullptr || std::strcmp(id, LUMO_ID_LOG) != 0) return -1;
  log_ = service;
  return 0;
}
