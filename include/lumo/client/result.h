// Result: a value or the one-line reason there is none, as the plug-in
// loader answers.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_RESULT_H_
#define LUMO_INCLUDE_LUMO_CLIENT_RESULT_H_

#include <string>
#include <utility>

namespace lumo::client {

// A value or the one-line reason there is none.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  static Result Failure(std::string reason) {
    Result result{T{}};
    result.error_ = std::move(reason);
    return result;
  }

  explicit operator bool() const noexcept { return error_.empty(); }
  const T& value() const noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }
  const std::string& error() const noexcept { return error_; }

 private:
  T value_;
  std::string error_;
};

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_RESULT_H_
