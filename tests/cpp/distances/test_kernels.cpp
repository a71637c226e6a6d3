// Kernels and matrix drivers against a plain per-pair evaluation of the same sums, bit for bit.
#include <gtest/gtest.h>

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
  for (std::uint64_t c = 0; c < columns; ++c) {
    // Column c is held by each tree with a chance that varies by column, up to every tree.
    const double p = static_cast<double>(c % 5 + 1) / 5.0;
    for (std::uint64_t t = 0; t < n; ++t) {
      if (std::bernoulli_distribution(p)(rng)) {
        double w = length(rng);
        if (nan_lengths && std::bernoulli_distribution(0.02)(rng)) w = std::nan("");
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
constexpr std::pair<std::size_t, bool> kRuns[] = {{1, false}, {8, false}, {3, true}};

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

// KF cells whose expanded difference lost its leading digits.
bool in_cancellation_zone(double d, const PairData& p) {
  const double bound = (p.norm_r + p.norm_t) * 0x1p-20;
  return d < bound && bound > 0 && std::isfinite(p.norm_r) && std::isfinite(p.norm_t);
}

// The direct KF sum in its fixed order: dense lanes by column mod 32, added as eight vectors of
// four lanes in a fixed tree and then the four lanes in pairs; the sparse columns of either
// tree in column order; then the private sums.
double direct_kf(const PairData& p) {
  double lanes[32] = {};
  for (std::size_t c = 0; c < p.a.size(); ++c) {
    const double e = p.a[c] - p.b[c];
    lanes[c % 32] = lanes[c % 32] + e * e;
  }
  double sum[4];
  for (int k = 0; k < 4; ++k) {
    auto v = [&](int i) { return lanes[4 * i + k]; };
    sum[k] = ((v(0) + v(1)) + (v(2) + v(3))) + ((v(4) + v(5)) + (v(6) + v(7)));
  }
  const double dense = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  std::map<std::uint32_t, std::pair<double, double>> merged;
  for (const SparseEntry& e : *p.sparse_a) merged[e.column].first = e.weight;
  for (const SparseEntry& e : *p.sparse_b) merged[e.column].second = e.weight;
  double sparse = 0.0;
  for (const auto& [column, xy] : merged) {
    const double e = xy.first - xy.second;
    sparse = sparse + e * e;
  }
  return std::sqrt((p.private_r + p.private_t) + (dense + sparse));
}

// What a cell must be: the clamped expanded form, or for KF in the zone the direct sum.
double naive_cell(bool kf, const PairData& p) {
  const double d = expanded_difference(kf, p);
  if (kf && in_cancellation_zone(d, p)) return direct_kf(p);
  const double m = d > 0 ? d : 0.0;
  return kf ? std::sqrt(m) : m;
}

TEST_P(WeightedKernelTest, MatchesThePerPairOrderBitForBit) {
  const WeightedCase& tc = GetParam();
  std::mt19937_64 rng(tc.n * 1000003 + tc.width * 7 + tc.columns);
  const SparseSide side = random_sparse(tc.n, tc.width, tc.columns, rng, true);
  const Postings postings = make_postings(side, tc.n, tc.shift, true);

  DenseLengths dense;
  dense.shift = tc.shift;
  dense.width = tc.width;
  std::uniform_real_distribution<double> length(-0.5, 2.0);
  const std::uint64_t block = std::uint64_t{1} << tc.shift;
  for (std::uint64_t start = 0; start < tc.n; start += block) {
    const std::uint64_t k = std::min(block, tc.n - start);
    std::vector<double> rows(k * tc.width, 0.0);
    for (double& v : rows) {
      if (std::bernoulli_distribution(0.7)(rng)) v = length(rng);
      if (std::bernoulli_distribution(0.002)(rng)) v = std::nan("");
    }
    dense.blocks.push_back(std::move(rows));
  }
  std::vector<double> norms(tc.n);
  for (double& v : norms) v = std::uniform_real_distribution<double>(0.0, 4.0 * tc.width + 8)(rng);
  std::vector<double> privates(tc.n);
  for (double& v : privates) v = std::uniform_real_distribution<double>(0.0, 2.0)(rng);

  const std::vector<std::uint32_t> copies = no_copies(tc.n);
  const WeightedKernelContext context{tc.n, &postings, &dense, norms, privates, copies};
  for (const bool kf : {true, false}) {
    SCOPED_TRACE(kf ? "KF" : "WRF");
    for (const auto& [threads, baseline] : kRuns) {
      SCOPED_TRACE(testing::Message() << threads << " threads, baseline " << baseline);
      parallel::set_thread_count_for_testing(threads);
      force_baseline_kernels_for_testing(baseline);
      PairCounter progress{0};
      const ZeroedArray<double> matrix = kf ? test::kf_matrix_of(tc.n, 8, &progress, context)
                                            : test::wrf_matrix_of(tc.n, 8, &progress, context);
      ASSERT_EQ(matrix.size(), tc.n * tc.n);
      EXPECT_EQ(progress.load(), tc.n * (tc.n - 1) / 2);
      for (std::uint64_t r = 0; r < tc.n; ++r) {
        EXPECT_TRUE(same_bits(matrix[r * tc.n + r], 0.0));
        for (std::uint64_t t = r + 1; t < tc.n; ++t) {
          const double want = naive_cell(
              kf, PairData{dense_row(dense, r), dense_row(dense, t), &side.rows[r], &side.rows[t],
                           norms[r], norms[t], privates[r], privates[t]});
          ASSERT_TRUE(same_bits(matrix[r * tc.n + t], want))
              << "pair " << r << "," << t << ": " << matrix[r * tc.n + t] << " vs " << want;
          ASSERT_TRUE(same_bits(matrix[t * tc.n + r], want)) << "mirror of " << r << "," << t;
        }
      }
      // No counter: the same matrix.
      const ZeroedArray<double> again = kf ? test::kf_matrix_of(tc.n, 8, nullptr, context)
                                           : test::wrf_matrix_of(tc.n, 8, nullptr, context);
      EXPECT_EQ(std::memcmp(again.data(), matrix.data(), matrix.size() * sizeof(double)), 0);
    }
  }
  parallel::set_thread_count_for_testing(8);
  force_baseline_kernels_for_testing(false);
}

// A tree set with consistent norms (summed in the order of the tree rows) in trios: a fresh
// tree, a near copy of it with one dense or sparse length moved by a relative 1e-8 (some with a
// tiny length on a column of their own), and an exact copy.
struct NearSet {
  SparseSide side;
  DenseLengths dense;
  std::vector<double> norms, privates;
};

double kf_norm(std::span<const double> row, const std::vector<SparseEntry>& sparse,
               double private_sum) {
  double lanes[8] = {};
  for (std::size_t c = 0; c < row.size(); ++c) lanes[c % 8] = lanes[c % 8] + row[c] * row[c];
  double dense = lanes[0];
  for (int k = 1; k < 8; ++k) dense = dense + lanes[k];
  double sparse_part = 0.0;
  for (const SparseEntry& e : sparse) sparse_part = sparse_part + e.weight * e.weight;
  return private_sum + (dense + sparse_part);
}

NearSet near_set(const WeightedCase& tc, double scale, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> length(0.5 * scale, 2.0 * scale);
  std::vector<std::vector<double>> rows(tc.n, std::vector<double>(tc.width, 0.0));
  std::vector<std::vector<SparseEntry>> sparse(tc.n);
  NearSet set;
  set.privates.assign(tc.n, 0.0);
  for (std::uint64_t t = 0; t < tc.n; ++t) {
    if (t % 3 == 0) {
      for (double& v : rows[t]) v = std::bernoulli_distribution(0.7)(rng) ? length(rng) : 0.0;
      for (std::uint64_t c = 0; c < tc.columns; ++c) {
        if (std::bernoulli_distribution(0.5)(rng)) {
          sparse[t].push_back({static_cast<std::uint32_t>(c), length(rng)});
        }
      }
      continue;
    }
    rows[t] = rows[t - t % 3];
    sparse[t] = sparse[t - t % 3];
    if (t % 3 == 2) continue;
    const bool dense_move = tc.width > 0 && (sparse[t].empty() || t % 2 == 0);
    if (dense_move) {
      double& v = rows[t][std::uniform_int_distribution<std::uint64_t>(0, tc.width - 1)(rng)];
      v = v + (v == 0.0 ? scale : v) * 1e-8;
    } else if (!sparse[t].empty()) {
      double& w = sparse[t][t % sparse[t].size()].weight;
      w = w + w * 1e-8;
    }
    if (t % 4 == 1) set.privates[t] = (scale * 1e-8) * (scale * 1e-8);
  }
  for (std::uint64_t t = 0; t < tc.n; ++t) {
    set.norms.push_back(kf_norm(rows[t], sparse[t], set.privates[t]));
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

// The squared differences in extended precision.
long double reference_kf(const PairData& p) {
  long double sum = static_cast<long double>(p.private_r) + p.private_t;
  for (std::size_t c = 0; c < p.a.size(); ++c) {
    const long double e = static_cast<long double>(p.a[c]) - p.b[c];
    sum += e * e;
  }
  std::map<std::uint32_t, std::pair<long double, long double>> merged;
  for (const SparseEntry& e : *p.sparse_a) merged[e.column].first = e.weight;
  for (const SparseEntry& e : *p.sparse_b) merged[e.column].second = e.weight;
  for (const auto& [column, xy] : merged) sum += (xy.first - xy.second) * (xy.first - xy.second);
  return std::sqrt(sum);
}

// Near-equal pairs, where the expanded form cancels, come out exact to rounding; exact copies
// are +0.0; every other cell keeps the expanded form's bits; for every thread count and path.
TEST_P(WeightedKernelTest, NearEqualKfPairsAreExactToRounding) {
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
    const WeightedKernelContext context{tc.n, &postings, &set.dense, set.norms, set.privates,
                                        copies};
    const WeightedKernelContext without{tc.n, &postings, &set.dense, set.norms, set.privates,
                                        none};
    for (const auto& [threads, baseline] : kRuns) {
      SCOPED_TRACE(testing::Message() << threads << " threads, baseline " << baseline);
      parallel::set_thread_count_for_testing(threads);
      force_baseline_kernels_for_testing(baseline);
      const ZeroedArray<double> matrix = test::kf_matrix_of(tc.n, 8, nullptr, context);
      // The shortcut for copies gives the bytes of the direct sum.
      const ZeroedArray<double> summed = test::kf_matrix_of(tc.n, 8, nullptr, without);
      ASSERT_EQ(std::memcmp(summed.data(), matrix.data(), matrix.size() * sizeof(double)), 0);
      std::uint64_t cancelled = 0;
      for (std::uint64_t r = 0; r < tc.n; ++r) {
        for (std::uint64_t t = r + 1; t < tc.n; ++t) {
          const PairData pair{dense_row(set.dense, r), dense_row(set.dense, t), &set.side.rows[r],
                              &set.side.rows[t], set.norms[r], set.norms[t], set.privates[r],
                              set.privates[t]};
          const double got = matrix[r * tc.n + t];
          ASSERT_TRUE(same_bits(got, naive_cell(true, pair))) << "pair " << r << "," << t;
          if (t % 3 == 2 && r == t - 2) {
            ASSERT_TRUE(same_bits(got, 0.0)) << "copies " << r << "," << t << ": " << got;
          }
          if (!in_cancellation_zone(expanded_difference(true, pair), pair)) continue;
          ++cancelled;
          const long double want = reference_kf(pair);
          ASSERT_LE(std::fabs(static_cast<long double>(got) - want), 1e-12L * want)
              << "pair " << r << "," << t << ": " << got << " vs " << static_cast<double>(want);
        }
      }
      if (tc.n >= 2) {
        EXPECT_GT(cancelled, 0u);
      }
    }
  }
  parallel::set_thread_count_for_testing(8);
  force_baseline_kernels_for_testing(false);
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
                    WeightedCase{"many_chunks_odd_groups", 67, 29, 20, 3}),
    [](const testing::TestParamInfo<WeightedCase>& info) { return std::string(info.param.name); });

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

  for (const auto& [threads, baseline] : kRuns) {
    SCOPED_TRACE(testing::Message() << threads << " threads, baseline " << baseline);
    parallel::set_thread_count_for_testing(threads);
    force_baseline_kernels_for_testing(baseline);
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
  parallel::set_thread_count_for_testing(8);
  force_baseline_kernels_for_testing(false);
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
  const WeightedKernelContext weighted{n, &postings, &dense, {}, {}, {}};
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
  const WeightedKernelContext weighted{5, &weighted_postings, &dense, norms, privates, copies};
  std::vector<double> cells(5 * 5);
  EXPECT_THROW(kf_rows(weighted, 0, cells), InternalError);
  EXPECT_THROW(wrf_rows(weighted, 0, cells), InternalError);
}

}  // namespace
}  // namespace kestrova
