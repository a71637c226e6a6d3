// The weighted kernels: cross sums of up to 8 rows against groups of 4 later trees, dense columns
// in eight lanes by column mod 8, sparse columns from the postings, then the clamped distance;
// pairs whose expanded form cancels are summed again directly.
#include "distances/weighted.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "distances/carried_sum.hpp"
#include "distances/kernel_isa.hpp"
#include "support/abort.hpp"

namespace kestrova {
namespace {

constexpr std::uint64_t kChunkRows = 8;
constexpr std::uint64_t kGroupTrees = 4;
constexpr std::uint64_t kStripColumns = 512;
constexpr std::uint64_t kDirectVectors = 8;  // of four lanes each
constexpr std::uint64_t kDirectColumns = 4 * kDirectVectors;

// Four doubles; lanes 0-3 of a pair in one, lanes 4-7 in the other. The compiler maps it onto
// whatever vector registers the target has; every operation stays one IEEE operation per lane.
typedef double Vec4 __attribute__((vector_size(32)));

// Vectors travel by reference: passing a 32-byte vector by value would depend on whether AVX is
// enabled for the function.
inline __attribute__((always_inline)) void load4(Vec4& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

// Per metric: add and term give the cross sum's term of two lengths; gap4 and gap the direct
// sum's term of a difference x - y (a dense column one tree lacks has y = +0.0), alone that of
// a sparse or private column one tree holds; kZoneUnit the width of the zone of cancelled cells
// per rounding. KF's zone is half as wide as WRF's: the square root halves the relative error.
struct KfTerm {
  static inline __attribute__((always_inline)) void add(Vec4& lanes, const Vec4& a,
                                                        const Vec4& b) {
    lanes = lanes + a * b;
  }
  static double term(double a, double b) { return a * b; }
  static inline __attribute__((always_inline)) void gap4(Vec4& out, const Vec4& a,
                                                         const Vec4& b) {
    const Vec4 e = a - b;
    out = e * e;
  }
  static double gap(double e) { return e * e; }
  static double alone(double x) { return x * x; }
  static double finish(double m) { return std::sqrt(m); }
  static constexpr double kZoneUnit = 0x1p-20;
};

// IEEE minNum: the smaller operand, the other one when exactly one is NaN, NaN only when both
// are. Which of two equal operands comes back does not matter: every sum starts at +0.0.
// A column one tree holds alone adds x + 0 - 2 minNum(x, 0) = |x| when it is dense but x when it
// is sparse or private: alone and gap keep that, so the direct sum has the expanded form's
// value for negative lengths too.
struct WrfTerm {
  static inline __attribute__((always_inline)) void add(Vec4& lanes, const Vec4& a,
                                                        const Vec4& b) {
    const Vec4 m = a < b ? a : b;  // b when either is NaN
    lanes = lanes + (b != b ? a : m);
  }
  static double term(double a, double b) {
    double m = a < b ? a : b;
    return b != b ? a : m;
  }
  static inline __attribute__((always_inline)) void gap4(Vec4& out, const Vec4& a,
                                                         const Vec4& b) {
    const Vec4 e = a - b;
    const Vec4 zero = {};
    out = e < zero ? -e : e;
  }
  static double gap(double e) { return std::fabs(e); }
  static double alone(double x) { return x; }
  static double finish(double m) { return m; }
  static constexpr double kZoneUnit = 0x1p-19;
};

// The eight lanes of one pair (r, t).
struct Lanes {
  Vec4 low;   // lanes 0-3
  Vec4 high;  // lanes 4-7
};

// Adds the terms of columns [s, e) of row a against Q tree rows into their lanes. s is a
// multiple of 8, so column c goes to lane c mod 8 both in the vector steps and in the tail.
template <class Term, int Q>
inline __attribute__((always_inline)) void accumulate(Lanes* lanes, const double* a,
                                                      const double* const* b, std::uint64_t s,
                                                      std::uint64_t e) {
  Vec4 low[Q];
  Vec4 high[Q];
  for (int q = 0; q < Q; ++q) {
    low[q] = lanes[q].low;
    high[q] = lanes[q].high;
  }
  const std::uint64_t body_end = s + ((e - s) & ~std::uint64_t{7});
  std::uint64_t c = s;
  for (; c < body_end; c += 8) {
    Vec4 a_low, a_high;
    load4(a_low, a + c);
    load4(a_high, a + c + 4);
    for (int q = 0; q < Q; ++q) {
      Vec4 b_low, b_high;
      load4(b_low, b[q] + c);
      load4(b_high, b[q] + c + 4);
      Term::add(low[q], a_low, b_low);
      Term::add(high[q], a_high, b_high);
    }
  }
  for (int q = 0; q < Q; ++q) {
    for (std::uint64_t k = 0; c + k < e; ++k) {
      const double v = Term::term(a[c + k], b[q][c + k]);
      if (k < 4) {
        low[q][k] = low[q][k] + v;
      } else {
        high[q][k - 4] = high[q][k - 4] + v;
      }
    }
    lanes[q].low = low[q];
    lanes[q].high = high[q];
  }
}

template <class Term>
inline __attribute__((always_inline)) void accumulate_some(Lanes* lanes, const double* a,
                                                           const double* const* b, int count,
                                                           std::uint64_t s, std::uint64_t e) {
  switch (count) {
    case 4: accumulate<Term, 4>(lanes, a, b, s, e); break;
    case 3: accumulate<Term, 3>(lanes, a, b, s, e); break;
    case 2: accumulate<Term, 2>(lanes, a, b, s, e); break;
    case 1: accumulate<Term, 1>(lanes, a, b, s, e); break;
    default: break;
  }
}

// Everything one chunk's dense pass needs, gathered and checked by the caller.
struct DensePass {
  std::uint64_t n;
  std::uint64_t h;
  std::uint64_t rows;
  std::uint64_t from;  // the trees [from, to) whose cells the pass writes
  std::uint64_t to;
  std::uint64_t width;
  const DenseLengths* dense;
  const double* norms;
  double* cells;  // rows x n
  const Postings* postings;
  const double* privates;
  const double* private_carries;
  const std::uint32_t* copies;
  double zone_share;  // of the two norms, below which d has cancelled
};

// Every term of a norm or of the cross sum goes through at most L = ceil(width / 8) +
// longest_run + 11 roundings (its product, its lane or its run of sparse or private terms, the
// reduction of the lanes, the joining of the parts and of the two norms), and twice a cross
// term is at most the two norms' terms of its column; so d is within 2 L u (norm_r + norm_t) of
// its exact value, u = 2^-53 (for WRF with non-negative lengths). Outside a zone of L units of
// the norms, that is at most 2 u / unit of d: 2^-32 with KF's unit, halved by the square root,
// and 2^-33 with WRF's.
inline double zone_share(std::uint64_t width, std::uint64_t longest_run, double unit) {
  const std::uint64_t lane_run = width / 8 + (width % 8 != 0 ? 1 : 0);
  return static_cast<double>(lane_run + longest_run + 11) * unit;
}

inline const double* dense_row(const DenseLengths& dense, std::uint64_t t) {
  const std::span<const double> row = dense.row(t);
  check(row.size() >= dense.width, "weighted kernel: dense row narrower than the layout");
  return row.data();
}

// Infinite and NaN norms keep the rules of the expanded form.
inline bool cancelled(double d, double norm_r, double norm_t, double zone_share) {
  const double bound = (norm_r + norm_t) * zone_share;
  return d < bound && bound > 0.0 && std::isfinite(norm_r) && std::isfinite(norm_t);
}

// The last step of the direct sum, shared with the shortcut for copies. An infinite partial sum
// leaves a NaN carry; the sum alone then keeps the plain arithmetic's value. The clamp matters
// for WRF with negative lengths only; the KF sum has no negative term.
template <class Term>
inline double cell_of_parts(const Carried<double>& private_r, const Carried<double>& private_t,
                            const Carried<double>& dense_part,
                            const Carried<double>& sparse_part) {
  Carried<double> all = private_r;
  carried_join(all, private_t);
  Carried<double> shared = dense_part;
  carried_join(shared, sparse_part);
  carried_join(all, shared);
  const double sum = std::isfinite(all.sum) ? all.sum + all.carry : all.sum;
  return Term::finish(sum > 0.0 ? sum : 0.0);
}

inline Carried<double> private_part(const DensePass& p, std::uint64_t t) {
  return {p.privates[t], p.private_carries[t]};
}

// One pair summed term by term, in one fixed order whatever the scheduling: dense columns in
// 32 lanes by column mod 32 reduced in a fixed tree, then the sparse columns of either tree
// merged in ascending order, then each tree's private sum (the other tree has 0.0 there). Every
// addition carries its rounding error along, so that the error of the cell does not grow with
// the number of columns. Reads only the dense rows, the postings and the private sums, which
// outlive the trees.
template <class Term>
inline __attribute__((always_inline)) double direct_cell(const DensePass& p, std::uint64_t r,
                                                         std::uint64_t t, const double* row_r,
                                                         const double* row_t) {
  // Eight independent chains, so that the sum runs at the speed of its loads.
  Carried<Vec4> lanes[kDirectVectors] = {};
  if (p.width > 0) {
    const std::uint64_t body_end = p.width - p.width % kDirectColumns;
    std::uint64_t c = 0;
    for (; c < body_end; c += kDirectColumns) {
      for (std::uint64_t v = 0; v < kDirectVectors; ++v) {
        Vec4 a, b;
        load4(a, row_r + c + 4 * v);
        load4(b, row_t + c + 4 * v);
        Vec4 e;
        Term::gap4(e, a, b);
        carried_add(lanes[v], e);
      }
    }
    // The last width mod 32 columns keep lane c mod 32: whole vectors first, then one by one.
    std::uint64_t v = 0;
    for (; c + 4 <= p.width; c += 4, ++v) {
      Vec4 a, b;
      load4(a, row_r + c);
      load4(b, row_t + c);
      Vec4 e;
      Term::gap4(e, a, b);
      carried_add(lanes[v], e);
    }
    for (std::uint64_t k = 0; c + k < p.width; ++k) {
      Carried<double> lane{lanes[v].sum[k], lanes[v].carry[k]};
      carried_add(lane, Term::gap(row_r[c + k] - row_t[c + k]));
      lanes[v].sum[k] = lane.sum;
      lanes[v].carry[k] = lane.carry;
    }
  }
  // ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)), then the four lanes of the result the same way.
  for (std::uint64_t step = 1; step < kDirectVectors; step *= 2) {
    for (std::uint64_t v = 0; v < kDirectVectors; v += 2 * step) {
      carried_join(lanes[v], lanes[v + step]);
    }
  }
  Carried<double> quarter[4];
  for (int k = 0; k < 4; ++k) quarter[k] = {lanes[0].sum[k], lanes[0].carry[k]};
  carried_join(quarter[0], quarter[1]);
  carried_join(quarter[2], quarter[3]);
  carried_join(quarter[0], quarter[2]);
  const Carried<double>& dense_part = quarter[0];

  const PostingRun a = p.postings->sparse_row(r);
  const PostingRun b = p.postings->sparse_row(t);
  check(a.weights.size() == a.ids.size() && b.weights.size() == b.ids.size(),
        "weighted kernel: sparse row without lengths");
  // One running sum over both trees' sparse columns, as long as the two rows together.
  Carried<double> sparse_part{0.0, 0.0};
  std::size_t i = 0, j = 0;
  while (i < a.ids.size() || j < b.ids.size()) {
    double e;
    if (j == b.ids.size() || (i < a.ids.size() && a.ids[i] < b.ids[j])) {
      e = Term::alone(a.weights[i++]);
    } else if (i == a.ids.size() || b.ids[j] < a.ids[i]) {
      e = Term::alone(b.weights[j++]);
    } else {
      e = Term::gap(a.weights[i++] - b.weights[j++]);
    }
    carried_add(sparse_part, e);
  }
  return cell_of_parts<Term>(private_part(p, r), private_part(p, t), dense_part, sparse_part);
}

// The direct sum out of line, once for each code path: the finalize loop, which runs for every
// pair, stays as small as it was without it.
template <class Term>
__attribute__((noinline)) double direct_cell_baseline(const DensePass& p, std::uint64_t r,
                                                      std::uint64_t t, const double* row_r,
                                                      const double* row_t) {
  return direct_cell<Term>(p, r, t, row_r, row_t);
}

#if defined(__x86_64__) || defined(__i386__)
template <class Term>
__attribute__((noinline, target("avx2"))) double direct_cell_avx2(const DensePass& p,
                                                                  std::uint64_t r,
                                                                  std::uint64_t t,
                                                                  const double* row_r,
                                                                  const double* row_t) {
  return direct_cell<Term>(p, r, t, row_r, row_t);
}
#endif

using DirectCell = double (*)(const DensePass&, std::uint64_t, std::uint64_t, const double*,
                              const double*);

// Dense pass of one chunk, then the finalize of every pair: tree groups of 4, strips of 512
// columns, one 8 x 4 x 8 block of lanes per group.
template <class Term, DirectCell direct>
inline __attribute__((always_inline)) void dense_pass_body(const DensePass& p) {
  const double* row_of[kChunkRows] = {};
  if (p.width > 0) {
    for (std::uint64_t i = 0; i < p.rows; ++i) row_of[i] = dense_row(*p.dense, p.h + i);
  }
  // A cell's lanes depend on its two trees alone, not on the group they are summed in, so the
  // groups may start wherever the range does.
  for (std::uint64_t t0 = std::max(p.h + 1, p.from); t0 < p.to; t0 += kGroupTrees) {
    const std::uint64_t group = p.to - t0 < kGroupTrees ? p.to - t0 : kGroupTrees;
    const double* tree_of[kGroupTrees] = {};
    if (p.width > 0) {
      for (std::uint64_t q = 0; q < group; ++q) tree_of[q] = dense_row(*p.dense, t0 + q);
    }
    Lanes lanes[kChunkRows][kGroupTrees] = {};
    if (p.width > 0) {
      for (std::uint64_t s = 0; s < p.width; s += kStripColumns) {
        const std::uint64_t e = p.width - s < kStripColumns ? p.width : s + kStripColumns;
        for (std::uint64_t i = 0; i < p.rows; ++i) {
          const std::uint64_t r = p.h + i;
          // The trees of the group after r: all of them unless the group starts at or
          // before r (only in the first groups of a chunk).
          const std::uint64_t first = t0 > r ? 0 : r + 1 - t0;
          if (first >= group) continue;
          accumulate_some<Term>(&lanes[i][first], row_of[i], tree_of + first,
                                static_cast<int>(group - first), s, e);
        }
      }
    }
    for (std::uint64_t i = 0; i < p.rows; ++i) {
      const std::uint64_t r = p.h + i;
      double* row_cells = p.cells + i * p.n;
      for (std::uint64_t q = 0; q < group; ++q) {
        const std::uint64_t t = t0 + q;
        if (t <= r) continue;
        const Lanes& l = lanes[i][q];
        double x = l.low[0] + l.low[1];
        x = x + l.low[2];
        x = x + l.low[3];
        x = x + l.high[0];
        x = x + l.high[1];
        x = x + l.high[2];
        x = x + l.high[3];
        x = x + row_cells[t];
        const double d = (p.norms[r] + p.norms[t]) - (x + x);
        if (cancelled(d, p.norms[r], p.norms[t], p.zone_share)) [[unlikely]] {
          // Copies: every difference is zero, and so are both parts of the direct sum.
          row_cells[t] = p.copies[r] == p.copies[t]
                             ? cell_of_parts<Term>(private_part(p, r), private_part(p, t),
                                                   {0.0, 0.0}, {0.0, 0.0})
                             : direct(p, r, t, row_of[i], tree_of[q]);
          continue;
        }
        const double m = d > 0.0 ? d : 0.0;
        row_cells[t] = Term::finish(m);
      }
    }
  }
}

// Compiled for the baseline and for AVX2; both do the same IEEE operations in the same order
// per lane (no fused multiply-add in either), so the cells are bit for bit the same.
void kf_dense_pass_baseline(const DensePass& p) {
  dense_pass_body<KfTerm, &direct_cell_baseline<KfTerm>>(p);
}
void wrf_dense_pass_baseline(const DensePass& p) {
  dense_pass_body<WrfTerm, &direct_cell_baseline<WrfTerm>>(p);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void kf_dense_pass_avx2(const DensePass& p) {
  dense_pass_body<KfTerm, &direct_cell_avx2<KfTerm>>(p);
}
__attribute__((target("avx2"))) void wrf_dense_pass_avx2(const DensePass& p) {
  dense_pass_body<WrfTerm, &direct_cell_avx2<WrfTerm>>(p);
}
#endif

void kf_dense_pass(const DensePass& p) {
#if defined(__x86_64__) || defined(__i386__)
  if (use_wide_kernels()) return kf_dense_pass_avx2(p);
#endif
  kf_dense_pass_baseline(p);
}

void wrf_dense_pass(const DensePass& p) {
#if defined(__x86_64__) || defined(__i386__)
  if (use_wide_kernels()) return wrf_dense_pass_avx2(p);
#endif
  wrf_dense_pass_baseline(p);
}

// The sparse terms of the cells of trees [from, to): each cell adds its terms in the order of
// its row's sparse columns, whichever range it is computed in.
template <class Term>
void sparse_pass(const WeightedKernelContext& context, std::uint64_t h, std::uint64_t rows,
                 std::uint64_t from, std::uint64_t to, double* cells) {
  const Postings& postings = *context.postings;
  const std::uint64_t n = context.n;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint64_t r = h + i;
    double* row_cells = cells + i * n;
    const PostingRun own = postings.sparse_row(r);
    check(own.weights.size() == own.ids.size(), "weighted kernel: sparse row without lengths");
    for (std::size_t k = 0; k < own.ids.size(); ++k) {
      const double w_r = own.weights[k];
      const PostingRun later = postings.trees_after(own.ids[k], from > r + 1 ? from - 1 : r);
      check(later.weights.size() == later.ids.size(),
            "weighted kernel: posting list without lengths");
      for (std::size_t j = 0; j < later.ids.size(); ++j) {
        const std::uint64_t t = later.ids[j];
        // The ids ascend: the range ends here. The block that ends the row checks the rest.
        if (t >= to) {
          check(t < n, "weighted kernel: posting tree id outside the matrix");
          break;
        }
        row_cells[t] = Term::term(w_r, later.weights[j]) + row_cells[t];
      }
    }
  }
}

template <class Term>
void weighted_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells,
                   std::uint64_t from, std::uint64_t to, void (*dense_pass)(const DensePass&)) {
  const std::uint64_t n = context.n;
  check(n > 0 && cells.size() % n == 0, "weighted kernel: chunk is not whole rows");
  const std::uint64_t rows = cells.size() / n;
  check(rows >= 1 && rows <= kChunkRows, "weighted kernel: chunk of more than 8 rows");
  check(h < n && rows <= n - h, "weighted kernel: chunk beyond the matrix");
  check(from <= to && to <= n, "weighted kernel: trees beyond the matrix");
  check(context.norms.size() >= n, "weighted kernel: fewer norms than trees");
  check(context.privates.size() >= n, "weighted kernel: fewer private sums than trees");
  check(context.private_carries.size() >= n,
        "weighted kernel: fewer private carries than trees");
  check(context.copies.size() >= n, "weighted kernel: fewer copy marks than trees");
  const DenseLengths& dense = *context.dense;

  sparse_pass<Term>(context, h, rows, from, to, cells.data());
  if (h + 1 >= to) return;
  dense_pass(DensePass{n, h, rows, from, to, dense.width, &dense, context.norms.data(),
                       cells.data(), context.postings, context.privates.data(),
                       context.private_carries.data(), context.copies.data(),
                       zone_share(dense.width, context.longest_run, Term::kZoneUnit)});
}

}  // namespace

void kf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells,
             std::uint64_t from, std::uint64_t to) {
  weighted_rows<KfTerm>(context, h, cells, from, to, &kf_dense_pass);
}

void wrf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells,
              std::uint64_t from, std::uint64_t to) {
  weighted_rows<WrfTerm>(context, h, cells, from, to, &wrf_dense_pass);
}

void kf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells) {
  kf_rows(context, h, cells, 0, context.n);
}

void wrf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells) {
  wrf_rows(context, h, cells, 0, context.n);
}

}  // namespace kestrova
