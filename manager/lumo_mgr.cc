/*
 * Requests are dispatched by number: ProcessRequest reads the integer field function_id, looks it
 * up in the map the constructor filled, and passes itself to the handler so that it can read the
 * registry or walk the tables. Events and identifier queries do not go through that map.
 */
#include "manager/lumo_mgr.h"

#include "manager/mgr_functions.h"
#include "util/companion.h"

ClumoMgr::ClumoMgr(ILUMOService* service, lumo::TableWalk tables) : service_(service), tables_(tables) {
  functions_.emplace(LUMO_FUNC_GET_FUNC_LIST, FunctionEntry{lumo::GetFuncList, "GetFuncList"});
  functions_.emplace(LUMO_FUNC_GET_TABLE_LIST, FunctionEntry{lumo::GetTableList, "GetTableList"});
}

int32_t ClumoMgr::QueryInterface(const char* id, void** out) {
  return lumo::AnswerAsCompanion(service_, LUMO_ID_MANAGER, static_cast<IManager*>(this), id, out);
}

int32_t ClumoMgr::AddRef() { return 1; }

int32_t ClumoMgr::Release() { return 1; }

int32_t ClumoMgr::ProcessRequest(IRequest* request, IPacker* response) {
  if (request == nullptr || response == nullptr) return -1;
  const auto id = static_cast<uint32_t>(request->GetIntField("function_id"));
  const auto found = functions_.find(id);
  // An unregistered id answers -1 and puts nothing in the response; a field of -1 becomes
  // 4294967295 in the cast and ends here too.
  if (found == functions_.end()) return -1;
  return found->second.handler(this, request, response);
}

int32_t ClumoMgr::Inquire(void* /*arg*/) { return 0; }

int32_t ClumoMgr::OnEvent(int32_t type, int32_t /*param1*/, int32_t /*param2*/,
                          HostCallback callback) {
  // Events 1, 2 and 3 each have a handler; all three tell the host 5000.
  if (type >= 1 && type <= 3 && callback != nullptr) callback(5000);
  return 1;
}
