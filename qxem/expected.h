// A value or the reason there is none: the engine reports bad input this
// way instead of throwing, so that the command and the Python module can
// each say it in their own terms.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qxem {

// What was wrong, in one line without a trailing full stop, e.g.
// "layer 2: conductivity is negative (-0.5 S/m)".
struct Error {
  std::string message;
};

template <typename T>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}           // NOLINT: implicit by design
  Expected(Error error) : v_(std::move(error)) {}       // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qxem
