// The table service: the plug-in's one service object, reached through
// GetlumoInstance. It creates tables and routes to the other components by
// identifier (LUMO_ID_SERVICE, LUMO_ID_IOC, LUMO_ID_MANAGER).
#ifndef LUMO_INCLUDE_ILUMO_SERVICE_H_
#define LUMO_INCLUDE_ILUMO_SERVICE_H_

#include <cstdint>

#include "iknown.h"
#include "ilumo_table.h"

// One per process: every GetlumoInstance answers the same service until its
// Release, which destroys it for every component that holds it (the next
// GetlumoInstance makes a new one); only the host calls Release, once.
class ILUMOService : public IKnown {
 public:
  // Creates a table of `hashNodeCount` (at least 1) hash nodes keyed by
  // unsigned 32-bit integers (`keyType` 'I') or text (any other key type).
  // The node count is fixed for the table's life. `extra` is ignored: nothing
  // keeps or reads it (pass 0). The caller owns the table: it outlives the
  // service (whose Release frees no table) and is freed with its Free.
  // Answers null when hashNodeCount < 1 or name is null. Raises std::bad_alloc when there is
  // no memory, leaving the service as it was; a host built with another
  // compiler should treat that as fatal.
  virtual ILUMOTable* CreateTable(const char* name, int32_t hashNodeCount, char keyType,
                                  int32_t extra) = 0;
  // Stores the log service when `id` is LUMO_ID_LOG and answers 0; else
  // (a null id included) -1. Held as IIoC::SetDependSvr holds it: no AddRef.
  virtual int32_t SetDependSvr(const char* id, IKnown* service) = 0;

 protected:
  ~ILUMOService() = default;
};

#endif  // LUMO_INCLUDE_ILUMO_SERVICE_H_
