// The management component: runs management functions by the request's
// "function_id" and reacts to host events.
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
