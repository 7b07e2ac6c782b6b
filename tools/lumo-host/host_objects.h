// The objects the host hands the plug-in: its log service, the "plugin" and
// "pub" objects, and the callback of lumoInit and OnEvent. Each counts what
// the plug-in calls on it, so the host can report it.
#ifndef LUMO_TOOLS_LUMO_HOST_HOST_OBJECTS_H_
#define LUMO_TOOLS_LUMO_HOST_HOST_OBJECTS_H_

#include <atomic>
#include <cstdint>
#include <cstring>

#include "iknown.h"

namespace lumo_host {

// An IKnown that offers nothing but itself under its own identifier.
class HostObject final : public IKnown {
 public:
  explicit HostObject(const char* id) : id_(id) {}
  ~HostObject() = default;
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;

  int32_t QueryInterface(const char* id, void** out) override {
    ++queries_;
    if (id == nullptr || std::strcmp(id, id_) != 0) return 0;
    *out = this;
    return 1;
  }
  int32_t AddRef() override { return ++add_refs_; }
  int32_t Release() override { return ++releases_; }

  int queries() const { return queries_; }
  int add_refs() const { return add_refs_; }
  int releases() const { return releases_; }

 private:
  const char* id_;
  std::atomic<int> queries_{0};
  std::atomic<int> add_refs_{0};
  std::atomic<int> releases_{0};
};

// The host's callback: counts its calls and keeps the last value.
struct HostCallbackLog {
  static int32_t Call(int32_t value) {
    last_value.store(value);
    return ++calls;
  }
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int32_t> last_value{0};
};

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_HOST_OBJECTS_H_
