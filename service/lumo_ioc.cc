/*
 * Objects from the host are matched by a text key and stored as bare pointers through the
 * service's setters. A key that matches nothing is ignored, and the answer is 1 all the same.
 */
#include "service/lumo_ioc.h"

#include <cstring>

#include "util/companion.h"
#include "service/lumo_service.h"

int32_t ClumoIoC::QueryInterface(const char* id, void** out) {
  return lumo::AnswerAsCompanion(service_, LUMO_ID_IOC, static_cast<IIoC*>(this), id, out);
}

int32_t ClumoIoC::AddRef() { return 1; }

int32_t ClumoIoC::Release() { return 1; }

int32_t ClumoIoC::SetObject(const char* kind, IKnown* object) {
  if (object == nullptr || kind == nullptr) return 1;
  if (std::strcmp(kind, "plugin") == 0) {
    object->AddRef();
    service_->set_plugin_object(object);
  } else if (std::strcmp(kind, "pub") == 0) {
    object->AddRef();
    service_->set_pub_object(object);
  }
  return 1;
}

int32_t ClumoIoC::SetDependSvr(const char* id, IKnown* service) {
  // No reference is taken here, unlike in SetObject, and a null service clears the field.
  if (id != nullptr && std::strcmp(id, LUMO_ID_LOG) == 0) service_->set_log_service(service);
  return 1;
}
