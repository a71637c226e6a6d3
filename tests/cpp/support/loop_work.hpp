// The estimated work that tests give their loops.
#pragma once

#include <cstddef>

#include "support/work.hpp"

namespace kestrova {

// Items that each cost a longest piece: the loop goes to the pool however few they are, one item
// a piece.
inline parallel::Work heavy(std::size_t n) {
  return parallel::Work::of(n, parallel::kLongestPieceNanos);
}

}  // namespace kestrova
