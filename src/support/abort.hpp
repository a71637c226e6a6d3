// Broken internal invariants: one exception type that carries where the check failed.
#pragma once

#include <cstddef>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrova {

// Thrown for every state that valid input cannot produce (and crafted input, such as colliding
// split keys, must still never turn into undefined behaviour). The binding layer turns it into
// its panic exception after writing report() to standard error.
class InternalError : public std::logic_error {
 public:
  InternalError(std::string_view what, std::source_location where);
  const std::source_location& where() const noexcept { return where_; }
  // "what, at file:line in function"
  std::string report() const;

 private:
  std::source_location where_;
};

[[noreturn]] void internal_error(std::string_view what,
                                 std::source_location where = std::source_location::current());

inline void check(bool ok, std::string_view what,
                  std::source_location where = std::source_location::current()) {
  if (!ok) [[unlikely]] {
    internal_error(what, where);
  }
}

// Returns i when it indexes a container of the given size, else aborts the call.
inline std::size_t checked_index(std::size_t i, std::size_t size, std::string_view what,
                                 std::source_location where = std::source_location::current()) {
  if (i >= size) [[unlikely]] {
    internal_error(what, where);
  }
  return i;
}

}  // namespace kestrova
