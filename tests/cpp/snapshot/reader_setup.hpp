// Test helper: the leaf numbering, keys and index of a call, built from tree 0's leaf names.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot/leaves.hpp"
#include "snapshot/newick.hpp"

namespace kestrova::testing {

// Holds what a ParseContext points to; not movable because the index views the names.
class ReaderSetup {
 public:
  explicit ReaderSetup(std::vector<std::string> leaf_names, bool rooted = false) {
    Result<std::vector<std::string>> numbered = number_leaves(std::move(leaf_names));
    EXPECT_TRUE(numbered.has_value());
    if (numbered) names = std::move(numbered).value();
    keys = generate_leaf_keys(names.size());
    index = build_leaf_index(names);
    context = ParseContext{&keys, names.size(), total_key(keys), &index, rooted};
  }
  ReaderSetup(const ReaderSetup&) = delete;
  ReaderSetup& operator=(const ReaderSetup&) = delete;

  std::vector<std::string> names;
  std::vector<Key128> keys;
  LeafIndex index;
  ParseContext context;
};

}  // namespace kestrova::testing
