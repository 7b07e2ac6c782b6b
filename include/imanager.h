// The management component: runs management functions by the request's
// "function_id" and reacts to host events.
//
// What a function puts into the response: every column is declared first
// (DefineField with width 255 and scale 4), then one value for each column,
// row by row in column order; the function answers 0.
// - LUMO_FUNC_GET_FUNC_LIST, "GetFuncList": the columns "function_id"
//   (declared 'S', put with PutInt) and "function_name" ('S'), a row for
//   each registered function in ascending id: 0 "GetFuncList", 1
//   "GetTableList".
// - LUMO_FUNC_GET_TABLE_LIST, "GetTableList": the columns "table_name"
//   ('S'), "init_size" ('I', always 100), "hash_node_num" ('I'), "key_type"
//   ('C', put with PutChar), "data_count" ('I', the table's records) and
//   "cur_size" ('I', its record list's capacity, 100 and up by 100), a row
//   for each live table of the process-wide service, newest first. Tables
//   may be created, listed and destroyed at once on any threads; a destroyed
//   table leaves the listing at once.
#ifndef LUMO_INCLUDE_IMANAGER_H_
#define LUMO_INCLUDE_IMANAGER_H_

#include <cstdint>

#include "host_contract.h"
#include "iknown.h"
#include "lumo_types.h"

// Registered management functions.
#define LUMO_FUNC_GET_FUNC_LIST 0
#define LUMO_FUNC_GET_TABLE_LIST 1

class IManager : public IKnown {
 public:
  // Runs the function named by request's "function_id" and answers its
  // result, or -1 (touching nothing of `response`) when none is registered
  // or when `request` or `response` is null.
  virtual int32_t ProcessRequest(IRequest* request, IPacker* response) = 0;
  // Answers 0.
  virtual int32_t Inquire(void* arg) = 0;
  // Events 1, 2 and 3 call callback(5000) once when callback is not null.
  // Answers 1.
  virtual int32_t OnEvent(int32_t type, int32_t param1, int32_t param2, HostCallback callback) = 0;

 protected:
  ~IManager() = default;
};

#endif  // LUMO_INCLUDE_IMANAGER_H_
