// Cutting a loop into pieces by its estimated work.
#include "support/work.hpp"

#include <algorithm>

namespace kestrova::parallel {
namespace {

// The rest of a loop divided by this many per thread is the piece taken now. Fixed pieces of
// 1/16 of a thread's share measured up to a tenth slower on calls of tens of milliseconds, from
// cache lines shared between neighbouring pieces and from late last pieces.
constexpr std::size_t kShareOfRest = 2;

__extension__ typedef unsigned __int128 Wide;

// n * part / whole for part < whole, rounded down or up; the product is taken in 128 bits, and
// the quotient is below n.
std::uint64_t scaled_down(std::uint64_t n, std::uint64_t part, std::uint64_t whole) {
  return static_cast<std::uint64_t>(static_cast<Wide>(n) * part / whole);
}
std::uint64_t scaled_up(std::uint64_t n, std::uint64_t part, std::uint64_t whole) {
  return static_cast<std::uint64_t>((static_cast<Wide>(n) * part + whole - 1) / whole);
}

}  // namespace

PieceBounds piece_bounds(std::size_t n, Work work, bool wakes_a_thread) {
  if (n == 0) return {};
  if (work.nanos <= kLeastLoopNanos) return {n, n};
  if (wakes_a_thread && std::max(work.nanos, work.row_nanos) <= kLeastWakingLoopNanos) {
    return {n, n};
  }
  // The fewest items that cost the least piece, and the most that cost no more than the longest;
  // one item that costs more than the longest piece is still a piece of its own.
  const std::uint64_t items = n;
  const std::uint64_t least =
      std::max<std::uint64_t>(1, scaled_up(items, kLeastPieceNanos, work.nanos));
  const std::uint64_t most =
      work.nanos <= kLongestPieceNanos ? items : scaled_down(items, kLongestPieceNanos, work.nanos);
  return {static_cast<std::size_t>(least),
          static_cast<std::size_t>(std::clamp<std::uint64_t>(most, least, items))};
}

std::size_t next_piece(std::size_t rest, PieceBounds bounds, std::size_t threads) {
  const std::size_t share = rest / (kShareOfRest * std::max<std::size_t>(threads, 1));
  const std::size_t piece = std::clamp(share, bounds.least, std::max(bounds.least, bounds.most));
  return piece >= rest || rest - piece < bounds.least ? rest : piece;
}

}  // namespace kestrova::parallel
