// The estimated work of a parallel loop, and the one rule that cuts a loop into pieces from it.
//
// Every loop of the core says what its items cost together, in nanoseconds of one thread's time,
// from what its call site knows (text bytes, split records, tree pairs, pages) and a rate per
// item measured on that loop. Nothing here needs the estimate to be exact: it decides only where
// pieces fall, never what a loop computes. From it alone the pool decides
// - whether the loop runs on its caller alone: waking a thread costs more than a small loop saves,
//   and a loop that finds the pool's threads awake (spinning after a loop, or at work in another)
//   need only be worth sharing;
// - the least piece, so that a piece is worth the thread that takes it;
// - the longest piece, so that a thread comes back to choose a loop often enough for a loop that
//   another caller opens meanwhile to get helpers within about a millisecond;
// - and, as the loop runs out, the piece a thread takes now.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova::parallel {

// A loop at or below this runs on its caller alone when every pool thread sleeps. Spread over
// eight threads, a loop of a millisecond saves most of a millisecond but keeps seven threads busy
// for as long (they wake, work, and stay awake for the next loop): a stream of
// Kuhner-Felsenstein calls on 100 trees of 30 leaves, whose parsing is such a loop, took 1.7 to
// 2.4 processors for a gain within noise.
inline constexpr std::uint64_t kLeastWakingLoopNanos = 1'000'000;
// A loop at or below this runs on its caller alone even when threads are awake: some tens of
// microseconds, more than handing out its pieces costs. A large call's loops mostly find the
// threads awake from its previous loop, so the blocks of its row building and the batches of its
// interning are shared.
inline constexpr std::uint64_t kLeastLoopNanos = 40'000;
// The least piece of a loop that goes to the pool: small, so that the last pieces of a loop end
// close together and its caller seldom waits for one.
inline constexpr std::uint64_t kLeastPieceNanos = 5'000;
// The longest piece, by the loop's average item: the items of a loop seldom differ by more than
// twice the average over a piece, so a thread comes back within about a millisecond.
inline constexpr std::uint64_t kLongestPieceNanos = 500'000;

// Estimated nanoseconds of one thread's time, all the items of a loop together.
struct Work {
  std::uint64_t nanos = 0;
  // Where a call site runs a loop as one of a row of like loops (the blocks of a call's tree
  // rows), the work of the whole row: a thread woken for one stays awake for the next, so one
  // wake pays for them all. 0 when the loop stands alone.
  std::uint64_t row_nanos = 0;

  // `count` things of `nanos_each` each, saturating at the largest value.
  static constexpr Work of(std::uint64_t count, std::uint64_t nanos_each) {
    std::uint64_t product = 0;
    return Work{__builtin_mul_overflow(count, nanos_each, &product) ? ~std::uint64_t{0} : product};
  }
  // This loop, as one of a row of loops that cost `row` together.
  constexpr Work in_row(Work row) const { return Work{nanos, row.nanos}; }
  constexpr Work operator+(Work other) const {
    std::uint64_t sum = 0;
    return Work{__builtin_add_overflow(nanos, other.nanos, &sum) ? ~std::uint64_t{0} : sum};
  }
};

// The least and the most items of one piece of a loop, 1 <= least <= most <= n (both 1 when n is
// 0). least == n: the loop runs as one piece on its caller.
struct PieceBounds {
  std::size_t least = 1;
  std::size_t most = 1;
};

// The bounds for n items that cost `work` in all, spread about evenly over them, for a loop that
// would have to wake a thread to get help or for one that finds threads awake.
PieceBounds piece_bounds(std::size_t n, Work work, bool wakes_a_thread);

// The items a thread takes now from a loop with `rest` items left and `threads` threads: a share
// of the rest within the bounds, large while much is left, so that threads working side by side
// seldom write next to each other, and shrinking as the loop runs out, so that the last piece
// starts late and ends soon after the others. A rest that would stay below the least piece goes
// with this one. At most `rest`; 0 only when `rest` is 0.
std::size_t next_piece(std::size_t rest, PieceBounds bounds, std::size_t threads);

}  // namespace kestrova::parallel
