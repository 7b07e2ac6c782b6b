// What the service's companion components (the injection and the management
// component) answer to QueryInterface, shared by both.
#ifndef LUMO_UTIL_COMPANION_H_
#define LUMO_UTIL_COMPANION_H_

#include <cstdint>

#include "ilumo_service.h"

namespace lumo {
// QueryInterface of a companion component: `service` for LUMO_ID_SERVICE,
// `self` for `own_id`, and null in *out for any other identifier, a null one
// included. A null `out` answers 0 and is not written.
int32_t AnswerAsCompanion(ILUMOService* service, const char* own_id, void* self, const char* id,
                          void** out);
}  // namespace lumo

#endif  // LUMO_UTIL_COMPANION_H_
