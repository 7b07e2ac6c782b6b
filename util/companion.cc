#include "util/companion.h"

#include <cstring>

namespace lumo {

int32_t AnswerAsCompanion(ILUMOService* service, const char* own_id, void* self, const char* id,
                          void** out) {
  if (out == nullptr) return 0;
  if (id != nullptr && std::strcmp(id, LUMO_ID_SERVICE) == 0) {
    *out = service;
    return 1;
  }
  if (id != nullptr && std::strcmp(id, own_id) == 0) {
    *out = self;
    return 1;
  }
  *out = nullptr;
  return 0;
}

}  // namespace lumo
