/*
 * Both handlers write a flat stream into the packer: first the column declarations, then the
 * values row after row in that same order, with no separator between rows. GetFuncList loops over
 * the manager's registry itself, while GetTableList hands PutTableRow to the manager's walk with
 * the packer as its context.
 */
#include "manager/mgr_functions.h"

#include "manager/lumo_mgr.h"
#include "manager/table_listing.h"

namespace lumo {

namespace {
constexpr int32_t kWidth = 255;
constexpr int32_t kScale = 4;

// The puts must keep the order of the six columns GetTableList declares, so a new column needs a
// change in both places.
void PutTableRow(const TableListing& table, void* context) {
  auto* response = static_cast<IPacker*>(context);
  response->PutString(table.name);
  response->PutInt(table.init_size);
  response->PutInt(table.hash_node_count);
  response->PutChar(table.key_type);
  // The count is unsigned but goes out as a signed integer: 3000000000 would be put as
  // -1294967296.
  response->PutInt(static_cast<int32_t>(table.record_count));
  response->PutInt(static_cast<int32_t>(table.record_capacity));
}
}  // namespace

int32_t GetFuncList(ClumoMgr* mgr, IRequest* /*request*/, IPacker* response) {
  // The id column is declared as text but put as an integer, as hosts expect.
  response->DefineField("function_id", 'S', kWidth, kScale);
  response->DefineField("function_name", 'S', kWidth, kScale);
  for (const auto& [id, entry] : mgr->functions()) {
    response->PutInt(static_cast<int32_t>(id));
    response->PutString(entry.name);
  }
  return 0;
}

int32_t GetTableList(ClumoMgr* mgr, IRequest* /*request*/, IPacker* response) {
  response->DefineField("table_name", 'S', kWidth, kScale);
  response->DefineField("init_size", 'I', kWidth, kScale);
  response->DefineField("hash_node_num", 'I', kWidth, kScale);
  response->DefineField("key_type", 'C', kWidth, kScale);
  response->DefineField("data_count", 'I', kWidth, kScale);
  response->DefineField("cur_size", 'I', kWidth, kScale);
  mgr->ForEachTable(PutTableRow, response);
  return 0;
}

}  // namespace lumo
