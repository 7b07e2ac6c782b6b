// A test double of the host framework: a request with integer fields, a
// packer that records every call in order, IKnown objects that count what is
// called on them, and a HostCallback that counts its calls.
#ifndef LUMO_TESTS_HOST_DOUBLE_HOST_DOUBLE_H_
#define LUMO_TESTS_HOST_DOUBLE_HOST_DOUBLE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host_contract.h"
#include "iknown.h"

namespace lumo_test {

class FakeRequest final : public IRequest {
 public:
  FakeRequest() = default;
  explicit FakeRequest(int32_t function_id) { fields_["function_id"] = function_id; }
  ~FakeRequest() = default;

  int32_t GetIntField(const char* name) override;
  void Set(const std::string& name, int32_t value) { fields_[name] = value; }
  // Every field name asked for, in order.
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, int32_t> fields_;
  std::vector<std::string> asked_;
};

// Records calls as text: "DefineField(name,S,255,4)", "PutString(x)",
// "PutInt(7)", "PutDouble(1.5)", "PutChar(S)".
class RecordingPacker final : public IPacker {
 public:
  RecordingPacker() = default;
  ~RecordingPacker() = default;

  int32_t DefineField(const char* name, char type, int32_t width, int32_t scale) override;
  int32_t PutString(const char* text) override;
  int32_t PutInt(int32_t value) override;
  int32_t PutDouble(double value) override;
  int32_t PutChar(char value) override;

  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::vector<std::string> calls_;
};

class CountingKnown final : public IKnown {
 public:
  CountingKnown() = default;
  ~CountingKnown() = default;

  int32_t QueryInterface(const char* id, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  int query_calls() const { return query_calls_; }
  int add_ref_calls() const { return add_ref_calls_; }
  int release_calls() const { return release_calls_; }

 private:
  int query_calls_ = 0;
  int add_ref_calls_ = 0;
  int release_calls_ = 0;
};

// A HostCallback and what it has seen since the last Reset.
struct CountingCallback {
  static int32_t Call(int32_t value);
  static void Reset();
  static int calls();
  static std::vector<int32_t> arguments();
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_HOST_DOUBLE_HOST_DOUBLE_H_
