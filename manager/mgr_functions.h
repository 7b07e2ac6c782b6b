// The registered management functions. Each declares all its columns
// (width 255, scale 4) before its first value and answers 0.
#ifndef LUMO_MANAGER_MGR_FUNCTIONS_H_
#define LUMO_MANAGER_MGR_FUNCTIONS_H_

#include <cstdint>

#include "host_contract.h"

class ClumoMgr;

namespace lumo {

// Rows (function_id, function_name) in ascending id order.
int32_t GetFuncList(ClumoMgr* mgr, IRequest* request, IPacker* response);
// Rows (table_name, init_size, hash_node_num, key_type, data_count,
// cur_size) of the tables the manager's service walks, newest first.
int32_t GetTableList(ClumoMgr* mgr, IRequest* request, IPacker* response);

}  // namespace lumo

#endif  // LUMO_MANAGER_MGR_FUNCTIONS_H_
