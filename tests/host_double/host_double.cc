/*
 * Answers each call with a preset result and records it for a test to compare afterwards. The
 * request, packer and IKnown doubles keep their records per object, without a lock. The callback
 * has no object, so its arguments gather in one global vector behind a mutex until Reset clears
 * them.
 */
#include "host_double/host_double.h"

#include <mutex>
#include <sstream>

namespace lumo_test {

// The name is recorded before the lookup, so an unset field is listed too; it answers 0, just like
// one set to 0.
int32_t FakeRequest::GetIntField(const char* name) {
  asked_.emplace_back(name);
  const auto found = fields_.find(name);
  return found == fields_.end() ? 0 : found->second;
}

int32_t RecordingPacker::DefineField(const char* name, char type, int32_t width, int32_t scale) {
  std::ostringstream call;
  call << "DefineField(" << name << ',' << type << ',' << width << ',' << scale << ')';
  calls_.push_back(call.str());
  return 0;
}

int32_t RecordingPacker::PutString(const char* text) {
  calls_.push_back(std::string("PutString(") + text + ")");
  return 0;
}

int32_t RecordingPacker::PutInt(int32_t value) {
  calls_.push_back("PutInt(" + std::to_string(value) + ")");
  return 0;
}

int32_t RecordingPacker::PutDouble(double value) {
  // The stream's default six significant digits apply: 1234567.0 is recorded as
  // PutDouble(1.23457e+06).
  std::ostringstream call;
  call << "PutDouble(" << value << ')';
  calls_.push_back(call.str());
  return 0;
}

int32_t RecordingPacker::PutChar(char value) {
  calls_.push_back(std::string("PutChar(") + value + ")");
  return 0;
}

int32_t CountingKnown::QueryInterface(const char* /*id*/, void** /*out*/) {
  ++query_calls_;
  return 0;
}

int32_t CountingKnown::AddRef() {
  ++add_ref_calls_;
  return 1;
}

// Only counts; the object is not deleted, whatever the balance with AddRef.
int32_t CountingKnown::Release() {
  ++release_calls_;
  return 1;
}

namespace {
std::mutex g_callback_mutex;
std::vector<int32_t> g_callback_arguments;
}  // namespace

int32_t CountingCallback::Call(int32_t value) {
  std::lock_guard<std::mutex> hold(g_callback_mutex);
  g_callback_arguments.push_back(value);
  return 12345;  // an answer the plug-in must ignore
}

void CountingCallback::Reset() {
  std::lock_guard<std::mutex> hold(g_callback_mutex);
  g_callback_arguments.clear();
}

int CountingCallback::calls() {
  std::lock_guard<std::mutex> hold(g_callback_mutex);
  return static_cast<int>(g_callback_arguments.size());
}

// Returns a copy made under the lock, so later calls cannot change it.
std::vector<int32_t> CountingCallback::arguments() {
  std::lock_guard<std::mutex> hold(g_callback_mutex);
  return g_callback_arguments;
}

}  // namespace lumo_test
