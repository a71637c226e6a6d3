// The strict decimal grammar shared by Newick branch lengths and the dense-share settings.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

// The whole text as a 64-bit float, or nothing when it is not of the form
//   [+-] ( inf | infinity | nan   (any letter case)
//        | digits with at most one '.', at least one digit, then optionally [eE][+-]digits )
// The value is the nearest double (ties to even); a number beyond the range becomes an
// infinity and one below it zero, each with the number's sign; nan is the quiet NaN, its sign
// bit set after '-'. No white space is accepted anywhere.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace kestrova
