// Result<T>: the value of a fallible step, or the exact message of the input fault that stopped it.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "support/abort.hpp"

namespace kestrova {

// An input fault, with the message the caller sees (as a Python ValueError).
struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    check(has_value(), "value() of a failed Result");
    return std::get<0>(state_);
  }
  const T& value() const& {
    check(has_value(), "value() of a failed Result");
    return std::get<0>(state_);
  }
  T&& value() && {
    check(has_value(), "value() of a failed Result");
    return std::get<0>(std::move(state_));
  }
  const std::string& error() const {
    check(!has_value(), "error() of a successful Result");
    return std::get<1>(state_).message;
  }
  // Hands the error on to a Result of another type.
  Error take_error() && {
    check(!has_value(), "error() of a successful Result");
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

struct Ok {};
using Status = Result<Ok>;

}  // namespace kestrova
