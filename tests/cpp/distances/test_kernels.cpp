// Kernels and matrix drivers against a plain per-pair evaluation of the same sums, bit for bit,
// and the weighted cells whose expanded form cancels against exact sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "distances/duplicates.hpp"
#include "distances/kernel_isa.hpp"
#include "distances/matrix.hpp"
#include "owned_results.hpp"
#include "support/abort.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

// Random sparse columns: per tree its ascending (column, length) list, the matching supports,
// and a layout in which every column is a sparse slot after `dense` dense slots.
struct SparseSide {
  std::vector<std::vector<SparseEntry>> rows;
  std::vector<std::uint32_t> support;
  ColumnLayout layout;
};

// The supports and the layout of given sorted sparse rows over `columns` sparse columns.
SparseSide sparse_side_of(std::vector<std::vector<SparseEntry>> rows, std::uint64_t dense,
                          std::uint64_t columns) {
  SparseSide side;
  side.rows = std::move(rows);
  side.support.assign(columns, 0);
  for (const auto& row : side.rows) {
    for (const SparseEntry& entry : row) ++side.support.at(entry.column);
  }
  side.layout.dense = dense;
  side.layout.slots = dense + columns;
  for (std::uint64_t c = 0; c < columns; ++c) {
    side.layout.slot_of.push_back(static_cast<std::uint32_t>(dense + c));
  }
  return side;
}

SparseSide random_sparse(std::uint64_t n, std::uint64_t dense, std::uint64_t columns,
                         std::mt19937_64& rng, bool nan_lengths) {
  std::vector<std::vector<SparseEntry>> rows(n);
  std::uniform_real_distribution<double> length(-1.0, 3.0);
  std::bernoulli_distribution nan_length(0.1 / static_cast<double>(columns + 1));
  for (std::uint64_t c = 0; c < columns; ++c) {
    // Column c is held by each tree with a chance that varies by column, up to every tree.
    const double p = static_cast<double>(c % 5 + 1) / 5.0;
    for (std::uint64_t t = 0; t < n; ++t) {
      if (std::bernoulli_distribution(p)(rng)) {
        double w = length(rng);
        if (nan_lengths && nan_length(rng)) w = std::nan("");
        rows[t].push_back({static_cast<std::uint32_t>(c), w});
      }
    }
  }
  return sparse_side_of(std::move(rows), dense, columns);
}

Postings make_postings(const SparseSide& side, std::uint64_t n, std::uint32_t shift,
                       bool weighted) {
  Postings postings(side.support, side.layout, n, shift, weighted);
  const std::uint64_t block = std::uint64_t{1} << shift;
  for (std::uint64_t start = 0; start < n; start += block) {
    const std::uint64_t k = std::min(block, n - start);
    postings.push_block(std::span(side.rows).subspan(start, k));
  }
  postings.release_cursor();
  return postings;
}

// The lengths of sparse columns that both r and t hold, in ascending column order.
std::vector<std::pair<double, double>> shared_sparse(const std::vector<SparseEntry>& a,
                                                     const std::vector<SparseEntry>& b) {
  std::vector<std::pair<double, double>> out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].column < b[j].column) {
      ++i;
    } else if (b[j].column < a[i].column) {
      ++j;
    } else {
      out.emplace_back(a[i++].weight, b[j++].weight);
    }
  }
  return out;
}

// Every tree its own first copy: the kernels take no shortcut for copies.
std::vector<std::uint32_t> no_copies(std::uint64_t n) {
  std::vector<std::uint32_t> copies(n);
  for (std::uint64_t t = 0; t < n; ++t) copies[t] = static_cast<std::uint32_t>(t);
  return copies;
}

// Thread counts and code paths (the wide one where the processor has it, and the baseline).
struct KernelRun {
  std::size_t threads;
  bool baseline;
};
constexpr KernelRun kRuns[] = {{1, false}, {8, false}, {3, true}};

// One run's thread count and code path, traced; the defaults come back when it ends, also when
// an assertion ends the test early.
class RunScope {
 public:
  explicit RunScope(const KernelRun& run)
      : trace_(__FILE__, __LINE__,
               testing::Message() << run.threads << " threads, baseline " << run.baseline) {
    parallel::set_thread_count_for_testing(run.threads);
    force_baseline_kernels_for_testing(run.baseline);
  }
  ~RunScope() {
    parallel::set_thread_count_for_testing(8);
    force_baseline_kernels_for_testing(false);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  testing::ScopedTrace trace_;
};

template <class Cell>
std::vector<std::uint8_t> bytes_of(const ZeroedArray<Cell>& matrix) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(matrix.data());
  return std::vector<std::uint8_t>(data, data + matrix.size() * sizeof(Cell));
}

template <class Cell>
bool same_bits(Cell a, Cell b) {
  return std::memcmp(&a, &b, sizeof(Cell)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Weighted kernels

struct WeightedCase {
  const char* name;
  std::uint64_t n;
  std::uint64_t width;    // dense columns
  std::uint64_t columns;  // sparse columns
  std::uint32_t shift;
};
// Failure output and test lists show the case by its name, not as raw bytes.
void PrintTo(const WeightedCase& c, std::ostream* os) { *os << c.name; }

class WeightedKernelTest : public testing::TestWithParam<WeightedCase> {};

std::span<const double> dense_row(const DenseLengths& dense, std::uint64_t t) {
  const std::vector<double>& block = dense.blocks[t >> dense.shift];
  const std::uint64_t j = t & ((std::uint64_t{1} << dense.shift) - 1);
  return std::span<const double>(block).subspan(j * dense.width, dense.width);
}

// Everything one pair's cell depends on.
struct PairData {
  std::span<const double> a, b;                  // dense rows
  const std::vector<SparseEntry>* sparse_a;      // sorted sparse rows
  const std::vector<SparseEntry>* sparse_b;
  double norm_r, norm_t, private_r, private_t;
};

// The expanded form, in the plain order the kernels must reproduce: lane c mod 8 over the dense
// columns, the shared sparse columns in column order, then the difference of norms (before the
// clamp).
double expanded_difference(bool kf, const PairData& p) {
  auto term = [kf](double x, double y) { return kf ? x * y : std::fmin(x, y); };
  double lanes[8] = {};
  for (std::size_t c = 0; c < p.a.size(); ++c) lanes[c % 8] = lanes[c % 8] + term(p.a[c], p.b[c]);
  double s = 0.0;
  for (const auto& [x, y] : shared_sparse(*p.sparse_a, *p.sparse_b)) s = term(x, y) + s;
  double x = lanes[0];
  for (int k = 1; k < 8; ++k) x = x + lanes[k];
  x = x + s;
  return (p.norm_r + p.norm_t) - (x + x);
}

double expanded_cell(bool kf, double d) {
  const double m = d > 0 ? d : 0.0;
  return kf ? std::sqrt(m) : m;
}

// The same expression term by term, in extended precision: (x - y)^2 (KF) or |x - y| (WRF) over
// the dense columns and the sparse columns both trees hold, x^2 or x over a sparse column one
// tree holds alone, and the private sums. The magnitude, the sum of the terms' absolute values,
// scales the rounding error of a sum in any order.
struct DirectSum {
  long double value = 0;
  long double magnitude = 0;
};

DirectSum direct_sum(bool kf, const PairData& p) {
  DirectSum s;
  auto add = [&s](long double v) {
    s.value += v;
    s.magnitude += std::fabs(v);
  };
  auto gap = [kf](long double e) { return kf ? e * e : std::fabs(e); };
  auto alone = [kf](long double x) { return kf ? x * x : x; };
  for (std::size_t c = 0; c < p.a.size(); ++c) add(gap(static_cast<long double>(p.a[c]) - p.b[c]));
  std::map<std::uint32_t, std::pair<const double*, const double*>> merged;
  for (const SparseEntry& e : *p.sparse_a) merged[e.column].first = &e.weight;
  for (const SparseEntry& e : *p.sparse_b) merged[e.column].second = &e.weight;
  for (const auto& [column, xy] : merged) {
    if (xy.first != nullptr && xy.second != nullptr) {
      add(gap(static_cast<long double>(*xy.first) - *xy.second));
    } else {
      add(alone(*(xy.first != nullptr ? xy.first : xy.second)));
    }
  }
  add(p.private_r);
  add(p.private_t);
  return s;
}

// A directly summed cell: within `ulps` units of 2^-53 of the sum's magnitude (KF: relative to
// its square root), whatever the order of the sum; +0.0 where the sum is NaN.
testing::AssertionResult near_direct(bool kf, double got, const DirectSum& want, int ulps) {
  constexpr long double kUnit = 0x1p-53L;
  if (std::isnan(want.value)) {
    if (same_bits(got, 0.0)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << " for a NaN sum";
  }
  const long double target = kf ? std::sqrt(want.value) : std::max(want.value, 0.0L);
  const long double scale = kf ? target : want.magnitude;
  if (std::fabs(got - target) <= ulps * kUnit * scale) return testing::AssertionSuccess();
  return testing::AssertionFailure() << got << " against a direct sum of "
                                     << static_cast<double>(target) << " (off by "
                                     << static_cast<double>(std::fabs(got - target) / scale /
                                                            kUnit)
                                     << " units)";
}

// The most sparse entries of any one tree: these sets have no private columns.
std::uint64_t longest_sparse(const std::vector<std::vector<SparseEntry>>& rows) {
  std::uint64_t longest = 0;
  for (const auto& row : rows) longest = std::max<std::uint64_t>(longest, row.size());
  return longest;
}

// Random lengths, NaN and negative ones among them, and norms that do not match the rows, so
// that the expanded difference takes every sign. Where it is far from cancelling (at or above
// 2^-8 of finite norms, a zone far wider than that of these widths) or the norms are not
// finite, a cell has the bits of the expanded form; where it is not positive, it is the direct
// sum; in between, either. The same bytes for every thread count and code path.
TEST_P(WeightedKernelTest, FollowsTheExpandedOrderOrTheDirectSum) {
  const WeightedCase& tc = GetParam();
  std::mt19937_64 rng(tc.n * 1000003 + tc.width * 7 + tc.columns);
  const SparseSide side = random_sparse(tc.n, tc.width, tc.columns, rng, true);
  const Postings postings = make_postings(side, tc.n, tc.shift, true);

  DenseLengths dense;
  dense.shift = tc.shift;
  dense.width = tc.width;
  std::uniform_real_distribution<double> length(-0.5, 2.0);
  // About one dense row in ten holds a NaN.
  std::bernoulli_distribution nan_length(0.1 / static_cast<double>(tc.width + 1));
  const std::uint64_t block = std::uint64_t{1} << tc.shift;
  for (std::uint64_t start = 0; start < tc.n; start += block) {
    const std::uint64_t k = std::min(block, tc.n - start);
    std::vector<double> rows(k * tc.width, 0.0);
    for (double& v : rows) {
      if (std::bernoulli_distribution(0.7)(rng)) v = length(rng);
      if (nan_length(rng)) v = std::nan("");
    }
    dense.blocks.push_back(std::move(rows));
  }
  // Half the norms small enough that the difference often falls below zero.
  std::vector<double> norms(tc.n);
  for (std::uint64_t t = 0; t < tc.n; ++t) {
    const double top = t % 2 == 0 ? 2.0 : 4.0 * static_cast<double>(tc.width + tc.columns) + 8;
    norms[t] = std::uniform_real_distribution<double>(0.0, top)(rng);
  }
  std::vector<double> privates(tc.n);
  for (double& v : privates) v = std::uniform_real_distribution<double>(0.0, 2.0)(rng);

  const std::vector<double> carries(tc.n, 0.0);
  const std::vector<std::uint32_t> copies = no_copies(tc.n);
  const WeightedKernelContext context{tc.n,     &postings, &dense, norms,
                                      privates, carries,   copies, longest_sparse(side.rows)};
  for (const bool kf : {true, false}) {
    SCOPED_TRACE(kf ? "KF" : "WRF");
    std::vector<std::uint8_t> first;
    std::uint64_t direct = 0;
    for (const KernelRun& run : kRuns) {
      const RunScope scope(run);
      PairCounter progress{0};
      const ZeroedArray<double> matrix = kf ? test::kf_matrix_of(tc.n, 8, &progress, context)
                                            : test::wrf_matrix_of(tc.n, 8, &progress, context);
      ASSERT_EQ(matrix.size(), tc.n * tc.n);
      EXPECT_EQ(progress.load(), tc.n * (tc.n - 1) / 2);
      direct = 0;
      for (std::uint64_t r = 0; r < tc.n; ++r) {
        EXPECT_TRUE(same_bits(matrix[r * tc.n + r], 0.0));
        for (std::uint64_t t = r + 1; t < tc.n; ++t) {
          const PairData pair{dense_row(dense, r), dense_row(dense, t), &side.rows[r],
                              &side.rows[t], norms[r], norms[t], privates[r], privates[t]};
          const double got = matrix[r * tc.n + t];
          ASSERT_TRUE(same_bits(matrix[t * tc.n + r], got)) << "mirror of " << r << "," << t;
          const double d = expanded_difference(kf, pair);
          const double sum = norms[r] + norms[t];
          const double expanded = expanded_cell(kf, d);
          if (!(d < 0x1p-8 * sum)) {
            ASSERT_TRUE(same_bits(got, expanded))
                << "pair " << r << "," << t << ": " << got << " vs " << expanded;
          } else if (d <= 0.0) {
            ++direct;
            ASSERT_TRUE(near_direct(kf, got, direct_sum(kf, pair), 8)) << "pair " << r << "," << t;
          } else if (!same_bits(got, expanded)) {
            ASSERT_TRUE(near_direct(kf, got, direct_sum(kf, pair), 8)) << "pair " << r << "," << t;
          }
        }
      }
      const std::vector<std::uint8_t> bytes = bytes_of(matrix);
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << "bytes differ from the first run";
      // No counter: the same matrix.
      const ZeroedArray<double> again = kf ? test::kf_matrix_of(tc.n, 8, nullptr, context)
                                           : test::wrf_matrix_of(tc.n, 8, nullptr, context);
      EXPECT_EQ(std::memcmp(again.data(), matrix.data(), matrix.size() * sizeof(double)), 0);
    }
    if (tc.n >= 9) {
      EXPECT_GT(direct, 0u) << "no pair took the direct sum";
    }
    // Each chunk computed in ranges of trees, of sizes that split the groups of four and the
    // chunks of eight anywhere: the cells of the whole chunk, bit for bit.
    const auto rows_of = [kf](const WeightedKernelContext& c, std::uint64_t h,
                              std::span<double> chunk, std::uint64_t from, std::uint64_t to) {
      if (kf) {
        kf_rows(c, h, chunk, from, to);
      } else {
        wrf_rows(c, h, chunk, from, to);
      }
    };
    for (const std::uint64_t block : {1, 3, 4, 5, 13}) {
      std::vector<double> ranged(tc.n * tc.n, 0.0);
      std::vector<double> whole(tc.n * tc.n, 0.0);
      for (std::uint64_t h = 0; h < tc.n; h += 8) {
        const std::uint64_t cells = std::min<std::uint64_t>(8, tc.n - h) * tc.n;
        for (std::uint64_t from = h; from < tc.n; from += block) {
          rows_of(context, h, std::span<double>(ranged).subspan(h * tc.n, cells), from,
                  std::min(tc.n, from + block));
        }
        rows_of(context, h, std::span<double>(whole).subspan(h * tc.n, cells), 0, tc.n);
      }
      EXPECT_EQ(std::memcmp(ranged.data(), whole.data(), whole.size() * sizeof(double)), 0)
          << "blocks of " << block << " trees";
    }
  }
}

// Exact sums: every length is an integer below 2^56 times one power of two, 2^grid, so the sums
// of a pair are exact in 128-bit integers.
__extension__ using Exact = __int128;

std::int64_t grid_units(double v, int grid) {
  return static_cast<std::int64_t>(std::ldexp(v, -grid));
}

// A tree set with consistent norms (summed in the order of the tree rows) in trios: a fresh
// tree, a near copy of it whose lengths moved by a chosen share of the norms, and an exact copy.
// Some near copies move one length and some move all, some also hold a short split of their
// own.
struct NearSet {
  SparseSide side;
  DenseLengths dense;
  int grid = 0;
  std::vector<double> private_lengths;    // the one private length of a tree, or 0.0
  std::vector<double> norms[2], privates[2];  // KF, WRF
};

double weighted_norm(bool kf, std::span<const double> row, const std::vector<SparseEntry>& sparse,
                     double private_sum) {
  auto term = [kf](double x) { return kf ? x * x : x; };
  double lanes[8] = {};
  for (std::size_t c = 0; c < row.size(); ++c) lanes[c % 8] = lanes[c % 8] + term(row[c]);
  double dense = lanes[0];
  for (int k = 1; k < 8; ++k) dense = dense + lanes[k];
  double sparse_part = 0.0;
  for (const SparseEntry& e : sparse) sparse_part = sparse_part + term(e.weight);
  return private_sum + (dense + sparse_part);
}

NearSet near_set(const WeightedCase& tc, double scale, std::mt19937_64& rng) {
  NearSet set;
  // Lengths from 2^(grid + 52) on are multiples of 2^grid.
  const int exponent = static_cast<int>(std::lround(std::log2(scale)));
  set.grid = exponent - 53;
  std::uniform_real_distribution<double> mantissa(0.5, 2.0);
  auto length = [&] { return std::ldexp(mantissa(rng), exponent); };
  std::vector<std::vector<double>> rows(tc.n, std::vector<double>(tc.width, 0.0));
  std::vector<std::vector<SparseEntry>> sparse(tc.n);
  set.private_lengths.assign(tc.n, 0.0);
  for (std::uint64_t t = 0; t < tc.n; ++t) {
    if (t % 3 == 0) {
      for (double& v : rows[t]) v = std::bernoulli_distribution(0.7)(rng) ? length() : 0.0;
      for (std::uint64_t c = 0; c < tc.columns; ++c) {
        if (std::bernoulli_distribution(0.5)(rng)) {
          sparse[t].push_back({static_cast<std::uint32_t>(c), length()});
        }
      }
      continue;
    }
    rows[t] = rows[t - t % 3];
    sparse[t] = sparse[t - t % 3];
    if (t % 3 == 2) continue;
    std::vector<double*> held;
    for (double& v : rows[t]) {
      if (v != 0.0) held.push_back(&v);
    }
    for (SparseEntry& e : sparse[t]) held.push_back(&e.weight);
    if (held.empty()) continue;
    // KF's ratio is the moves' sum of squares over the two norms, WRF's their sum. The ratios
    // take three bands in turn: deep inside the zone, just above 2^-20, and up to well outside.
    const std::uint64_t near = t / 3;
    const bool aim_kf = near % 2 == 0;
    constexpr double kBands[] = {-26.0, -20.0, -17.0, -8.0};
    const std::uint64_t band = (near / 2) % 3;
    const double ratio = std::exp2(
        std::uniform_real_distribution<double>(kBands[band], kBands[band + 1])(rng));
    double norm = 0.0;
    for (const double* v : held) norm += aim_kf ? *v * *v : *v;
    if (t % 5 == 1) {
      held = {held[std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(rng)]};
    }
    std::vector<double> moves;
    double spread = 0.0;
    for (std::size_t k = 0; k < held.size(); ++k) {
      const double g = std::uniform_real_distribution<double>(0.5, 1.5)(rng) *
                       (held.size() > 1 && std::bernoulli_distribution(0.5)(rng) ? -1.0 : 1.0);
      moves.push_back(g);
      spread += aim_kf ? g * g : std::fabs(g);
    }
    const double step = aim_kf ? std::sqrt(2 * ratio * norm / spread) : 2 * ratio * norm / spread;
    for (std::size_t k = 0; k < held.size(); ++k) {
      const double units_moved = std::round(std::ldexp(moves[k] * step, -set.grid));
      *held[k] = *held[k] + std::ldexp(units_moved, set.grid);
    }
    if (t % 4 == 1) set.private_lengths[t] = std::ldexp(1.0 * (t + 1), set.grid + 20);
  }
  for (const bool kf : {true, false}) {
    for (std::uint64_t t = 0; t < tc.n; ++t) {
      const double p = set.private_lengths[t];
      set.privates[kf ? 0 : 1].push_back(kf ? p * p : p);
      set.norms[kf ? 0 : 1].push_back(weighted_norm(kf, rows[t], sparse[t], kf ? p * p : p));
    }
  }
  set.side = sparse_side_of(std::move(sparse), tc.width, tc.columns);
  set.dense.shift = tc.shift;
  set.dense.width = tc.width;
  const std::uint64_t block = std::uint64_t{1} << tc.shift;
  for (std::uint64_t start = 0; start < tc.n; start += block) {
    std::vector<double> joined;
    for (std::uint64_t t = start; t < std::min(tc.n, start + block); ++t) {
      joined.insert(joined.end(), rows[t].begin(), rows[t].end());
    }
    set.dense.blocks.push_back(std::move(joined));
  }
  return set;
}

// The exact distance of a pair and its exact ratio to the two norms.
struct ExactCell {
  long double value;
  long double ratio;
};

ExactCell exact_cell(bool kf, const NearSet& set, std::uint64_t r, std::uint64_t t) {
  Exact distance = 0, norms = 0;
  auto add = [&](double x, double y) {
    const Exact a = grid_units(x, set.grid), b = grid_units(y, set.grid);
    distance += kf ? (a - b) * (a - b) : (a > b ? a - b : b - a);
    norms += kf ? a * a + b * b : a + b;
  };
  const std::span<const double> row_r = dense_row(set.dense, r), row_t = dense_row(set.dense, t);
  for (std::size_t c = 0; c < row_r.size(); ++c) add(row_r[c], row_t[c]);
  std::map<std::uint32_t, std::pair<double, double>> merged;
  for (const SparseEntry& e : set.side.rows[r]) merged[e.column].first = e.weight;
  for (const SparseEntry& e : set.side.rows[t]) merged[e.column].second = e.weight;
  for (const auto& [column, xy] : merged) add(xy.first, xy.second);
  add(set.private_lengths[r], 0.0);
  add(set.private_lengths[t], 0.0);
  const long double sum = static_cast<long double>(distance);
  const long double value = std::ldexp(kf ? std::sqrt(sum) : sum, set.grid);
  return {value, norms == 0 ? 0.0L : sum / static_cast<long double>(norms)};
}

// The stated bound: every cell within 2^-33 of the exact distance of its lengths. Cells whose
// exact ratio lies below 2^-20 (KF) or 2^-19 (WRF) of the norms are inside the zone for any
// width and within a few units in the last place; exact copies are +0.0; cells far outside the
// zone keep the expanded form's bits. The same bytes with and without the shortcut for copies,
// for every thread count and path.
TEST_P(WeightedKernelTest, NearEqualPairsAreWithinTheStatedBound) {
  const WeightedCase& tc = GetParam();
  for (const double scale : {1.0, 1e8}) {
    SCOPED_TRACE(testing::Message() << "lengths around " << scale);
    std::mt19937_64 rng(tc.n * 31 + tc.width * 7 + tc.columns);
    const NearSet set = near_set(tc, scale, rng);
    const Postings postings = make_postings(set.side, tc.n, tc.shift, true);
    const std::vector<std::uint32_t> copies = first_copies(set.dense, postings, tc.n);
    for (std::uint64_t t = 0; t < tc.n; ++t) {
      ASSERT_EQ(copies[t], t % 3 == 2 ? t - 2 : t) << "tree " << t;
    }
    const std::vector<std::uint32_t> none = no_copies(tc.n);
    const std::uint64_t longest = std::max<std::uint64_t>(longest_sparse(set.side.rows), 1);
    for (const bool kf : {true, false}) {
      SCOPED_TRACE(kf ? "KF" : "WRF");
      const std::vector<double>& norms = set.norms[kf ? 0 : 1];
      const std::vector<double>& privates = set.privates[kf ? 0 : 1];
      // One private column per tree at most: nothing for a carry to hold.
      const std::vector<double> carries(tc.n, 0.0);
      const WeightedKernelContext context{tc.n,    &postings, &set.dense, norms, privates,
                                          carries, copies,    longest};
      const WeightedKernelContext without{tc.n,    &postings, &set.dense, norms, privates,
                                          carries, none,      longest};
      const long double surely_inside = kf ? 0x1p-20L : 0x1p-19L;
      std::vector<std::uint8_t> first;
      std::uint64_t near_the_bound = 0;
      for (const KernelRun& run : kRuns) {
        const RunScope scope(run);
        auto matrix_of = [&](const WeightedKernelContext& c) {
          return kf ? test::kf_matrix_of(tc.n, 8, nullptr, c)
                  : test::wrf_matrix_of(tc.n, 8, nullptr, c);
        };
        const ZeroedArray<double> matrix = matrix_of(context);
        const ZeroedArray<double> summed = matrix_of(without);
        ASSERT_EQ(std::memcmp(summed.data(), matrix.data(), matrix.size() * sizeof(double)), 0);
        const std::vector<std::uint8_t> bytes = bytes_of(matrix);
        if (first.empty()) first = bytes;
        ASSERT_TRUE(bytes == first) << "bytes differ from the first run";
        near_the_bound = 0;
        for (std::uint64_t r = 0; r < tc.n; ++r) {
          for (std::uint64_t t = r + 1; t < tc.n; ++t) {
            const double got = matrix[r * tc.n + t];
            const ExactCell want = exact_cell(kf, set, r, t);
            if (want.value == 0) {
              ASSERT_TRUE(same_bits(got, 0.0)) << "copies " << r << "," << t << ": " << got;
              continue;
            }
            const long double error = std::fabs(got - want.value) / want.value;
            ASSERT_LE(error, 0x1p-33L) << "pair " << r << "," << t << ": " << got << " vs "
                                       << static_cast<double>(want.value) << ", ratio "
                                       << static_cast<double>(want.ratio);
            if (want.ratio < surely_inside) {
              ASSERT_LE(error, 0x1p-51L) << "pair " << r << "," << t << ": " << got;
            } else if (want.ratio < 0x1p-12L) {
              ++near_the_bound;
            } else if (want.ratio > 0x1p-8L) {
              const PairData pair{dense_row(set.dense, r), dense_row(set.dense, t),
                                  &set.side.rows[r], &set.side.rows[t], norms[r], norms[t],
                                  privates[r], privates[t]};
              ASSERT_TRUE(same_bits(got, expanded_cell(kf, expanded_difference(kf, pair))))
                  << "pair " << r << "," << t;
            }
          }
        }
      }
      if (tc.n >= 30) {
        EXPECT_GT(near_the_bound, 0u) << "no pair just outside the zone";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WeightedKernelTest,
    testing::Values(WeightedCase{"one_tree", 1, 5, 2, 2},
                    WeightedCase{"two_trees", 2, 3, 2, 2},
                    WeightedCase{"n_mod_8_is_1", 9, 13, 5, 2},
                    WeightedCase{"no_dense_slot", 17, 0, 7, 2},
                    WeightedCase{"no_sparse_column", 12, 16, 0, 1},
                    WeightedCase{"wide_rows_two_strips", 33, 700, 11, 2},
                    WeightedCase{"three_strips_and_a_tail", 12, 1030, 3, 5},
                    WeightedCase{"many_chunks_odd_groups", 67, 29, 20, 3},
                    WeightedCase{"long_sparse_rows", 60, 8, 600, 3}),
    [](const testing::TestParamInfo<WeightedCase>& info) { return std::string(info.param.name); });

// Built pairs whose direct sum a plain running sum gets wrong by a unit in the last place per
// term: every lane (or private run) opens with a head term and continues with terms of a
// quarter or half a unit of it, each of which a plain sum rounds away. Every value is a
// multiple of 2^-54, so the exact sums fit in 128-bit integers. The trees go through the tree
// rows, so that their private sums and carries are the ones the entries hand on.
struct BuiltCase {
  const char* name;
  std::uint64_t width;     // dense columns both trees hold
  std::uint64_t privates;  // columns each tree holds alone
  bool copies;             // the same dense row in both trees: the shortcut for copies
};
void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }

class BuiltPairTest : public testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltPairTest, DirectSumsStayWithinTwoToTheMinus51) {
  const BuiltCase& tc = GetParam();
  constexpr std::uint64_t n = 2;
  // 2^-27 squared and 2^-54 are a quarter of a unit of 1.0: a plain sum stays at 1.0.
  const double small_length[2] = {0x1p-27, 0x1p-54};  // KF, WRF
  ColumnLayout layout;
  layout.dense = tc.width;
  layout.slots = tc.width;
  for (std::uint64_t c = 0; c < tc.width; ++c) layout.slot_of.push_back(static_cast<std::uint32_t>(c));
  layout.slot_of.resize(tc.width + 2 * tc.privates, kNoSlot);
  for (const bool kf : {true, false}) {
    SCOPED_TRACE(kf ? "KF" : "WRF");
    const double small = small_length[kf ? 0 : 1];
    std::vector<InternedTree> trees(n);
    for (std::uint64_t t = 0; t < n; ++t) {
      for (std::uint64_t c = 0; c < tc.width; ++c) {
        trees[t].ids.push_back(static_cast<std::uint32_t>(c));
        // Lane heads: 1.0 apart (tree 1 lacks them) unless the rows are copies; the rest of
        // tree 0's row a quarter of a unit of 1.0 apart from tree 1's 0.0, under lengths of
        // 1e7 that both trees share at every eighth column.
        const bool head = c < 32, shared = c % 8 == 7 && !head;
        double v = shared ? 1e7 : (t == 0 || tc.copies) ? (head ? 1.0 : small) : 0.0;
        trees[t].lengths.push_back(v);
      }
      for (std::uint64_t k = 0; k < tc.privates; ++k) {
        trees[t].ids.push_back(static_cast<std::uint32_t>(tc.width + t * tc.privates + k));
        trees[t].lengths.push_back(k == 0 ? 1.0 : small);
      }
    }
    DenseLengths dense;
    dense.shift = 1;
    dense.width = tc.width;
    dense.blocks.emplace_back(n * tc.width, 0.0);
    std::vector<double> norms, privates, carries;
    std::vector<std::vector<SparseEntry>> sparse(n);
    for (std::uint64_t t = 0; t < n; ++t) {
      const std::span<double> row = std::span(dense.blocks[0]).subspan(t * tc.width, tc.width);
      const WeightedTreeRow out =
          kf ? kf_tree_row(row, trees[t], layout) : wrf_tree_row(row, trees[t], layout);
      norms.push_back(out.norm);
      privates.push_back(out.private_sum);
      carries.push_back(out.private_carry);
    }
    const SparseSide side = sparse_side_of(sparse, tc.width, 0);
    const Postings postings = make_postings(side, n, 1, true);
    const std::vector<std::uint32_t> copies = first_copies(dense, postings, n);
    ASSERT_EQ(copies[1], tc.copies ? 0u : 1u);
    const WeightedKernelContext context{n,        &postings, &dense, norms,
                                        privates, carries,   copies, tc.privates};

    // Exact, in units of 2^-54 (KF: their squares): the dense differences, then both private
    // runs. Shared lengths of 1e7 are 2^77 units and cancel before they are squared.
    auto units = [](double v) { return static_cast<Exact>(std::ldexp(v, 54)); };
    Exact sum = 0;
    for (std::uint64_t c = 0; c < tc.width; ++c) {
      const Exact e = units(trees[0].lengths[c]) - units(trees[1].lengths[c]);
      sum += kf ? e * e : (e < 0 ? -e : e);
    }
    for (std::uint64_t t = 0; t < n; ++t) {
      for (std::uint64_t k = tc.width; k < trees[t].lengths.size(); ++k) {
        const Exact x = units(trees[t].lengths[k]);
        sum += kf ? x * x : x;
      }
    }
    const long double total = static_cast<long double>(sum);
    const long double want = kf ? std::ldexp(std::sqrt(total), -54) : std::ldexp(total, -54);
    std::vector<std::uint8_t> first;
    for (const KernelRun& run : kRuns) {
      const RunScope scope(run);
      const ZeroedArray<double> matrix = kf ? test::kf_matrix_of(n, 8, nullptr, context)
                                            : test::wrf_matrix_of(n, 8, nullptr, context);
      const long double error = std::fabs(matrix[1] - want) / want;
      EXPECT_LE(error, 0x1p-51L) << matrix[1] << " against " << static_cast<double>(want);
      const std::vector<std::uint8_t> bytes = bytes_of(matrix);
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << "bytes differ from the first run";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Built, BuiltPairTest,
    testing::Values(BuiltCase{"dense_lanes_of_250", 8000, 0, false},
                    BuiltCase{"dense_lanes_and_a_tail", 8003, 0, false},
                    BuiltCase{"private_runs_of_4000", 40, 4000, false},
                    BuiltCase{"private_runs_of_copies", 40, 4000, true}),
    [](const testing::TestParamInfo<BuiltCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Robinson-Foulds kernel

struct RfCase {
  const char* name;
  std::uint64_t n;
  std::uint64_t words;    // words per row
  std::uint64_t columns;  // sparse columns
};
// Failure output and test lists show the case by its name, not as raw bytes.
void PrintTo(const RfCase& c, std::ostream* os) { *os << c.name; }

class RfKernelTest : public testing::TestWithParam<RfCase> {};

TEST_P(RfKernelTest, MatchesThePerPairCountModulo32Bits) {
  const RfCase& tc = GetParam();
  std::mt19937_64 rng(tc.n * 31 + tc.words);
  const SparseSide side = random_sparse(tc.n, tc.words * 64, tc.columns, rng, false);
  const Postings postings = make_postings(side, tc.n, 2, false);

  DenseBitsets bitsets;
  bitsets.words_per_row = tc.words;
  for (std::uint64_t t = 0; t < tc.n; ++t) {
    std::uint64_t first = 0, end = 0;
    for (std::uint64_t w = 0; w < tc.words; ++w) {
      // Rows with zero words at either end give spans that often do not meet.
      const std::uint64_t word = std::bernoulli_distribution(0.5)(rng) ? rng() & rng() : 0;
      bitsets.words.push_back(word);
      if (word != 0) {
        if (end == 0) first = w;
        end = w + 1;
      }
    }
    bitsets.spans.emplace_back(first, end);
  }
  // Large counts make the intermediate difference wrap; small ones keep it positive.
  std::vector<std::uint32_t> counts(tc.n);
  for (std::uint32_t& c : counts) {
    c = std::bernoulli_distribution(0.5)(rng) ? static_cast<std::uint32_t>(rng())
                                             : static_cast<std::uint32_t>(rng() % 50);
  }
  const RfKernelContext context{&postings, &bitsets, counts};

  for (const KernelRun& run : kRuns) {
    const RunScope scope(run);
    PairCounter progress{0};
    const ZeroedArray<std::uint32_t> matrix = test::rf_matrix_of(tc.n, 1, &progress, context);
    EXPECT_EQ(progress.load(), tc.n * (tc.n - 1) / 2);
    for (std::uint64_t r = 0; r < tc.n; ++r) {
      EXPECT_EQ(matrix[r * tc.n + r], 0u);
      for (std::uint64_t t = r + 1; t < tc.n; ++t) {
        std::uint32_t shared = static_cast<std::uint32_t>(
            shared_sparse(side.rows[r], side.rows[t]).size());
        for (std::uint64_t w = 0; w < tc.words; ++w) {
          shared += static_cast<std::uint32_t>(std::popcount(bitsets.words[r * tc.words + w] &
                                                             bitsets.words[t * tc.words + w]));
        }
        const std::uint32_t want = counts[r] - 2 * shared + counts[t];
        ASSERT_EQ(matrix[r * tc.n + t], want) << "pair " << r << "," << t;
        ASSERT_EQ(matrix[t * tc.n + r], want) << "mirror of " << r << "," << t;
      }
    }
    const ZeroedArray<std::uint32_t> again = test::rf_matrix_of(tc.n, 1, nullptr, context);
    EXPECT_EQ(std::memcmp(again.data(), matrix.data(), matrix.size() * 4), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RfKernelTest,
    testing::Values(RfCase{"one_tree", 1, 1, 1}, RfCase{"no_dense_slot", 20, 0, 9},
                    RfCase{"one_word", 33, 1, 4}, RfCase{"three_words", 40, 3, 0},
                    RfCase{"five_words_past_one_step", 70, 5, 6},
                    RfCase{"nine_words", 65, 9, 2}),
    [](const testing::TestParamInfo<RfCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Pair counts and the structures no consistent input produces

TEST(ChunkPairCount, IsTheSumOfEachRowsLaterTrees) {
  for (const std::uint64_t n : {1, 2, 8, 9, 17, 100}) {
    for (const std::uint64_t rows_per_chunk : {1, 8}) {
      std::uint64_t total = 0;
      for (std::uint64_t h = 0; h < n; h += rows_per_chunk) {
        const std::uint64_t rows = std::min(rows_per_chunk, n - h);
        std::uint64_t want = 0;
        for (std::uint64_t r = h; r < h + rows; ++r) want += n - 1 - r;
        EXPECT_EQ(chunk_pair_count(n, h, rows), want) << n << " " << h << " " << rows;
        total += chunk_pair_count(n, h, rows);
      }
      EXPECT_EQ(total, n * (n - 1) / 2);
    }
  }
}

TEST(MatrixDrivers, MatricesBeyond63BitBytesAbortWithCapacityOverflow) {
  const Postings postings(std::vector<std::uint32_t>{}, ColumnLayout{}, 0, 2, false);
  const DenseBitsets bitsets;
  const RfKernelContext rf{&postings, &bitsets, {}};
  for (const std::uint64_t n : {std::uint64_t{1} << 32, std::uint64_t{1} << 31}) {
    try {
      (void)test::rf_matrix_of(n, 1, nullptr, rf);
      ADD_FAILURE() << "no abort for n = " << n;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "capacity overflow");
    }
  }
  const DenseLengths dense;
  const std::uint64_t n = std::uint64_t{1} << 30;  // 2^60 cells of 8 bytes
  const WeightedKernelContext weighted{n, &postings, &dense, {}, {}, {}, {}};
  EXPECT_THROW((void)test::kf_matrix_of(n, 8, nullptr, weighted), InternalError);
  EXPECT_THROW((void)test::wrf_matrix_of(n, 8, nullptr, weighted), InternalError);
}

// Postings of more trees than the matrix has rows and a span past the row width both abort.
TEST(Kernels, InconsistentStructuresAbortInsteadOfReadingOutOfBounds) {
  std::mt19937_64 rng(7);
  SparseSide side = random_sparse(10, 0, 3, rng, false);
  for (auto& row : side.rows) row.clear();
  side.support.assign(3, 0);
  for (std::uint32_t t : {0u, 9u}) {
    side.rows[t].push_back({0, 1.0});
    ++side.support[0];
  }
  const Postings rf_postings = make_postings(side, 10, 2, false);
  const Postings weighted_postings = make_postings(side, 10, 2, true);

  DenseBitsets bitsets;
  bitsets.spans.assign(5, {0, 0});
  const std::vector<std::uint32_t> counts(5, 1);
  const RfKernelContext rf{&rf_postings, &bitsets, counts};
  std::vector<std::uint32_t> row(5);
  EXPECT_THROW(rf_rows(rf, 0, row), InternalError);

  DenseBitsets wide;
  wide.words_per_row = 1;
  wide.words.assign(10, 1);
  wide.spans.assign(10, {0, 1});
  wide.spans[3] = {0, 2};
  const std::vector<std::uint32_t> counts10(10, 1);
  const RfKernelContext past{&rf_postings, &wide, counts10};
  std::vector<std::uint32_t> row10(10);
  EXPECT_THROW(rf_rows(past, 3, row10), InternalError);

  DenseLengths dense;
  dense.shift = 2;
  dense.blocks.assign(3, {});
  const std::vector<double> norms(5, 1.0);
  const std::vector<double> privates(5, 0.0);
  const std::vector<std::uint32_t> copies = no_copies(5);
  const WeightedKernelContext weighted{5,        &weighted_postings, &dense, norms,
                                       privates, privates,           copies};
  std::vector<double> cells(5 * 5);
  EXPECT_THROW(kf_rows(weighted, 0, cells), InternalError);
  EXPECT_THROW(wrf_rows(weighted, 0, cells), InternalError);
}

}  // namespace
}  // namespace kestrova
