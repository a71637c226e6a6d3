// Formatting of internal errors.
#include "support/abort.hpp"

namespace kestrova {

InternalError::InternalError(std::string_view what, std::source_location where)
    : std::logic_error(std::string(what)), where_(where) {}

std::string InternalError::report() const {
  std::string text = what();
  text += ", at ";
  text += where_.file_name();
  text += ':';
  text += std::to_string(where_.line());
  text += " in ";
  text += where_.function_name();
  return text;
}

void internal_error(std::string_view what, std::source_location where) {
  // Throwing here is what lets check and checked_index end the calling function on failure.
  throw InternalError(what, where);
}

}  // namespace kestrova
