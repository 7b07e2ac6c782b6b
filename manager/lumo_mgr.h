// The management component: a registry of management functions by id, run
// by ProcessRequest, and the host's events. Created and deleted with the
// service; takes no lock (its registry never changes after construction).
#ifndef LUMO_MANAGER_LUMO_MGR_H_
#define LUMO_MANAGER_LUMO_MGR_H_

#include <cstdint>
#include <map>

#include "ilumo_service.h"
#include "imanager.h"
#include "manager/table_listing.h"

class ClumoMgr;

// A management function: fills `response` and answers its result.
typedef int32_t (*ManagementHandler)(ClumoMgr* mgr, IRequest* request, IPacker* response);

struct FunctionEntry {
  ManagementHandler handler;
  const char* name;  // static text
};

class ClumoMgr final : public IManager {
 public:
  // Registers "GetFuncList" (0) and "GetTableList" (1), the latter listing
  // the tables `tables` walks; QueryInterface answers `service` for the
  // service's identifier. Raises std::bad_alloc when there is no memory.
  ClumoMgr(ILUMOService* service, lumo::TableWalk tables);
  ClumoMgr(const ClumoMgr&) = delete;
  ClumoMgr& operator=(const ClumoMgr&) = delete;
  ~ClumoMgr() = default;

  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;  // answers 1; the service owns this component
  int32_t ProcessRequest(IRequest* request, IPacker* response) override;
  int32_t Inquire(void* arg) override;
  int32_t OnEvent(int32_t type, int32_t param1, int32_t param2, HostCallback callback) override;

  // In ascending function id order.
  const std::map<uint32_t, FunctionEntry>& functions() const { return functions_; }
  // The tables the table listing reports, as the service walks them.
  void ForEachTable(lumo::TableVisit visit, void* context) const { tables_(visit, context); }

 private:
  std::map<uint32_t, FunctionEntry> functions_;
  ILUMOService* const service_;  // not owned
  const lumo::TableWalk tables_;
};

#endif  // LUMO_MANAGER_LUMO_MGR_H_
