#include "service/lumo_ioc.h"

#include <cstring>

#include "service/lumo_service.h"

int32_t ClumoIoC::QueryInterface(const char* id, void** out) {
  if (out == nullptr) return 0;
  if (id == nullptr) id = "";  // an identifier nothing answers
  if (std::strcmp(id, LUMO_ID_SERVICE) == 0) {
    *out = static_cast<ILUMOService*>(service_);
    return 1;
  }
  if (std::strcmp(id, LUMO_ID_IOC) == 0) {
    *out = static_cast<IIoC*>(this);
    return 1;
  }
  *out = nullptr;
  return 0;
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
  if (id != nullptr && std::strcmp(id, LUMO_ID_LOG) == 0) service_->set_log_service(service);
  return 1;
}
