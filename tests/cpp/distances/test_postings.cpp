// Tests for the postings: column runs, per-block rows, the trees-after search and its aborts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "distances/postings.hpp"
#include "support/abort.hpp"

namespace kestrova {
namespace {

using Ids = std::vector<std::uint32_t>;
using Weights = std::vector<double>;

std::vector<std::uint32_t> ids_of(const PostingRun& run) {
  return {run.ids.begin(), run.ids.end()};
}
std::vector<double> weights_of(const PostingRun& run) {
  return {run.weights.begin(), run.weights.end()};
}

// Trees given as their sparse lists, over a layout whose column 0 is dense (slot 0) and whose
// columns 1 .. S are the sparse columns 0 .. S - 1, with supports counted from the lists.
struct PostingsFixture {
  std::vector<std::vector<SparseEntry>> trees;
  std::uint64_t sparse = 0;
  std::vector<std::uint32_t> support;
  ColumnLayout layout;

  PostingsFixture(std::vector<std::vector<SparseEntry>> rows, std::uint64_t sparse_columns)
      : trees(std::move(rows)), sparse(sparse_columns), support(sparse + 1, 0) {
    support[0] = static_cast<std::uint32_t>(trees.size());
    for (const auto& row : trees) {
      for (const SparseEntry& e : row) {
        ++support[e.column + 1];
      }
    }
    layout.dense = 1;
    layout.slots = sparse + 1;
    for (std::uint32_t c = 0; c <= sparse; ++c) {
      layout.slot_of.push_back(c);
    }
  }

  Postings build(std::uint32_t shift, bool weighted) const {
    Postings postings(support, layout, trees.size(), shift, weighted);
    const std::uint64_t block = std::uint64_t{1} << shift;
    for (std::uint64_t first = 0; first < trees.size(); first += block) {
      const std::uint64_t k = std::min<std::uint64_t>(block, trees.size() - first);
      postings.push_block(std::span(trees).subspan(first, k));
    }
    postings.release_cursor();
    return postings;
  }
};

// Ten trees; sparse column 1 is held by trees 2, 5 and 9 (lengths 0.2, 0.5, 0.9), column 0 by
// tree 5 and column 2 by tree 9.
PostingsFixture ten_trees() {
  std::vector<std::vector<SparseEntry>> rows(10);
  rows[2] = {{1, 0.2}};
  rows[5] = {{0, 5.0}, {1, 0.5}};
  rows[9] = {{1, 0.9}, {2, 9.0}};
  return PostingsFixture(std::move(rows), 3);
}

TEST(Postings, TreesAfterIsAnUpperBound) {
  const Postings postings = ten_trees().build(2, true);
  struct Case {
    std::uint64_t r;
    Ids ids;
    Weights weights;
  };
  for (const Case& c : {Case{0, {2, 5, 9}, {0.2, 0.5, 0.9}}, Case{2, {5, 9}, {0.5, 0.9}},
                        Case{3, {5, 9}, {0.5, 0.9}}, Case{5, {9}, {0.9}}, Case{9, {}, {}}}) {
    SCOPED_TRACE(c.r);
    const PostingRun run = postings.trees_after(1, c.r);
    EXPECT_EQ(ids_of(run), c.ids);
    EXPECT_EQ(weights_of(run), c.weights);
  }
  EXPECT_EQ(ids_of(postings.column_entries(1)), (Ids{2, 5, 9}));
  EXPECT_EQ(ids_of(postings.trees_after(0, 4)), (Ids{5}));
}

TEST(Postings, BlocksOfTwoToTheShift) {
  const Postings postings = ten_trees().build(2, true);
  ASSERT_EQ(postings.blocks().size(), 3u);
  EXPECT_EQ(postings.blocks()[0].row_offsets, (std::vector<std::uint64_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(postings.blocks()[1].row_offsets, (std::vector<std::uint64_t>{0, 0, 2, 2, 2}));
  // Tree 9 is local row 1 of block 2.
  const PostingBlock& last = postings.blocks()[2];
  EXPECT_EQ(last.row_offsets, (std::vector<std::uint64_t>{0, 0, 2}));
  EXPECT_EQ(last.columns, (Ids{1, 2}));
  EXPECT_EQ(last.weights, (Weights{0.9, 9.0}));
  EXPECT_EQ(ids_of(postings.sparse_row(9)), (Ids{1, 2}));
  EXPECT_EQ(weights_of(postings.sparse_row(9)), (Weights{0.9, 9.0}));
  EXPECT_EQ(ids_of(postings.sparse_row(5)), (Ids{0, 1}));
  EXPECT_TRUE(postings.sparse_row(8).ids.empty());
  EXPECT_EQ(std::vector<std::uint64_t>(postings.offsets().begin(), postings.offsets().end()),
            (std::vector<std::uint64_t>{0, 1, 4, 5}));
  EXPECT_EQ(postings.trees_done(), 10u);
}

// Whatever the block size, the column side is the same.
TEST(Postings, ColumnRunsDoNotDependOnTheShift) {
  const PostingsFixture fixture = ten_trees();
  for (const std::uint32_t shift : {0u, 1u, 3u, 5u}) {
    SCOPED_TRACE(shift);
    const Postings postings = fixture.build(shift, true);
    EXPECT_EQ(postings.blocks().size(), (10u + (1u << shift) - 1) >> shift);
    EXPECT_EQ(ids_of(postings.column_entries(1)), (Ids{2, 5, 9}));
    EXPECT_EQ(weights_of(postings.sparse_row(9)), (Weights{0.9, 9.0}));
  }
}

TEST(Postings, RfStoresNoWeights) {
  const Postings postings = ten_trees().build(2, false);
  EXPECT_FALSE(postings.weighted());
  for (const PostingBlock& block : postings.blocks()) {
    EXPECT_TRUE(block.weights.empty());
  }
  EXPECT_EQ(ids_of(postings.trees_after(1, 2)), (Ids{5, 9}));
  EXPECT_TRUE(postings.trees_after(1, 2).weights.empty());
  EXPECT_TRUE(postings.sparse_row(9).weights.empty());
}

TEST(Postings, NoSparseColumn) {
  const Postings postings =
      PostingsFixture(std::vector<std::vector<SparseEntry>>(3), 0).build(1, true);
  EXPECT_EQ(postings.sparse_columns(), 0u);
  EXPECT_EQ(std::vector<std::uint64_t>(postings.offsets().begin(), postings.offsets().end()),
            (std::vector<std::uint64_t>{0}));
  ASSERT_EQ(postings.blocks().size(), 2u);
  EXPECT_EQ(postings.blocks()[0].row_offsets, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(postings.blocks()[1].row_offsets, (std::vector<std::uint64_t>{0, 0}));
  for (std::uint64_t r = 0; r < 3; ++r) {
    EXPECT_TRUE(postings.sparse_row(r).ids.empty());
  }
}

// Supports that do not match the trees (as colliding split keys can make them) and lookups
// outside the pushed trees must abort, never read or write outside the lists.
TEST(Postings, InconsistenciesAbort) {
  PostingsFixture overfilled = ten_trees();
  overfilled.support[2] = 2;  // column 1 is held by three trees
  EXPECT_THROW(overfilled.build(2, true), InternalError);

  PostingsFixture unknown_column = ten_trees();
  unknown_column.trees[4] = {{3, 1.0}};
  EXPECT_THROW(unknown_column.build(2, true), InternalError);

  const Postings postings = ten_trees().build(2, true);
  EXPECT_THROW(postings.sparse_row(10), InternalError);
  EXPECT_THROW(postings.sparse_row(12), InternalError);
  EXPECT_THROW(postings.column_entries(3), InternalError);
  EXPECT_THROW(postings.trees_after(3, 0), InternalError);

  PostingsFixture mismatched = ten_trees();
  mismatched.support.pop_back();
  EXPECT_THROW(mismatched.build(2, true), InternalError);
}

}  // namespace
}  // namespace kestrova
