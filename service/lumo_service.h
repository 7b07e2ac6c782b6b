// The plug-in's one service object: creates tables, keeps their directory and
// the host's objects, and routes to its two companion components.
//
// Thread safety: CreateTable may run on several threads at once and beside a
// listing; the fields the host hands over are plain stores, as the host does
// them during set-up.
#ifndef LUMO_SERVICE_LUMO_SERVICE_H_
#define LUMO_SERVICE_LUMO_SERVICE_H_

#include <cstdint>

#include "ilumo_service.h"
#include "service/table_directory.h"

class ClumoIoC;
class ClumoMgr;

class CLUMOServiceImpl final : public ILUMOService {
 public:
  // Creates the injection and the management component; raises
  // std::bad_alloc, having freed what it took, when there is no memory.
  CLUMOServiceImpl();
  CLUMOServiceImpl(const CLUMOServiceImpl&) = delete;
  CLUMOServiceImpl& operator=(const CLUMOServiceImpl&) = delete;

  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  // Destroys the service and its companions; tables stay usable, unlisted.
  int32_t Release() override;
  ILUMOTable* CreateTable(const char* name, int32_t hashNodeCount, char keyType,
                          int32_t extra) override;
  int32_t SetDependSvr(const char* id, IKnown* service) override;

  // Host objects, stored by the injection component and never called.
  IKnown* plugin_object() const { return plugin_; }
  IKnown* pub_object() const { return pub_; }
  IKnown* log_service() const { return log_; }
  void set_plugin_object(IKnown* object) { plugin_ = object; }
  void set_pub_object(IKnown* object) { pub_ = object; }
  void set_log_service(IKnown* service) { log_ = service; }

  const lumo::TableDirectory& directory() const { return directory_; }

 private:
  ~CLUMOServiceImpl();

  ClumoIoC* ioc_ = nullptr;  // owned
  ClumoMgr* mgr_ = nullptr;  // owned
  IKnown* plugin_ = nullptr;
  IKnown* pub_ = nullptr;
  lumo::TableDirectory directory_;
  IKnown* log_ = nullptr;
};

namespace lumo {
// The process-wide service, or null; what GetlumoInstance hands out.
CLUMOServiceImpl* CurrentService();
// Answers the process-wide service, creating it on the first call. Of
// several threads making the first call one service wins and every caller
// gets it. Raises std::bad_alloc, leaving no service, when there is no memory.
CLUMOServiceImpl* ServiceInstance();
}  // namespace lumo

#endif  // LUMO_SERVICE_LUMO_SERVICE_H_
