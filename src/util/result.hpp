// Result<T>: a value or an error message, for expected failures.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace util {

// The failure side of a Result: a message meant for logs or the user.
struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // An error without a message; exists because the runtime's completions need a default value.
  Result() : v_(std::in_place_index<1>, Error{}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok(). Throws std::logic_error otherwise (a bug, not a runtime failure).
  T& value() & {
    if (!ok()) throw std::logic_error("Result::value on error: " + error());
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) throw std::logic_error("Result::value on error: " + error());
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) throw std::logic_error("Result::value on error: " + error());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Precondition: !ok().
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (e_) throw std::logic_error("Result::value on error: " + e_->message);
  }
  const std::string& error() const { return e_->message; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace util
