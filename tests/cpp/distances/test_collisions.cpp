// Crafted trees whose different clades share one 128-bit split key: every build, distance and
// export either succeeds or aborts with InternalError, and nothing reads out of bounds.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "owned_results.hpp"
#include "reference.hpp"
#include "snapshot/leaves.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/source.hpp"

namespace kestrova {
namespace {

constexpr std::size_t kLeaves = 200;
using LeafSet = std::bitset<kLeaves>;

bool bit(const Key128& key, int i) { return ((i < 64 ? key.lo >> i : key.hi >> (i - 64)) & 1) != 0; }

// Leaf sets whose keys XOR to zero, found by elimination over GF(2): more than 128 keys of 128
// bits are linearly dependent. Two odd dependencies combine into an even one.
std::vector<std::size_t> even_zero_xor_subset(const std::vector<Key128>& keys) {
  struct Row {
    Key128 key;
    LeafSet combo;
    int pivot;
  };
  std::vector<Row> basis;
  std::optional<LeafSet> odd;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Row row{keys[i], LeafSet().set(i), -1};
    for (const Row& b : basis) {
      if (bit(row.key, b.pivot)) {
        row.key ^= b.key;
        row.combo ^= b.combo;
      }
    }
    if (row.key == Key128{}) {
      LeafSet found = row.combo;
      if (found.count() % 2 == 1) {
        if (!odd) {
          odd = found;
          continue;
        }
        found ^= *odd;
      }
      std::vector<std::size_t> leaves;
      for (std::size_t l = 0; l < kLeaves; ++l) {
        if (found[l]) leaves.push_back(l);
      }
      return leaves;
    }
    for (int p = 127; p >= 0; --p) {
      if (bit(row.key, p)) {
        row.pivot = p;
        break;
      }
    }
    // Keep the basis reduced so that each pivot appears in one row only.
    for (Row& b : basis) {
      if (bit(b.key, row.pivot)) {
        b.key ^= row.key;
        b.combo ^= row.combo;
      }
    }
    basis.push_back(row);
  }
  return {};
}

std::string clade(const std::vector<std::size_t>& leaves, const char* length) {
  std::string out = "(";
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    if (k != 0) out += ',';
    out += test::leaf_name(leaves[k]) + ":0.5";
  }
  return out + "):" + length;
}

// Trees over all leaves, with clade P, clade Q (same key, same size, disjoint), both, or
// neither; the leaves of a clade not written stay at the root.
struct Crafted {
  std::vector<std::size_t> p, q, rest;
  std::string tree(bool with_p, bool with_q, bool unary_p) const {
    std::string out = "(";
    auto add = [&](const std::string& part) {
      if (out.size() > 1) out += ',';
      out += part;
    };
    if (with_p) {
      add(unary_p ? "(" + clade(p, "1.25") + "):0.75" : clade(p, "1.25"));
    } else {
      for (std::size_t l : p) add(test::leaf_name(l) + ":0.25");
    }
    if (with_q) {
      add(clade(q, "2.5"));
    } else {
      for (std::size_t l : q) add(test::leaf_name(l) + ":0.25");
    }
    for (std::size_t l : rest) add(test::leaf_name(l) + ":1");
    return out + ");";
  }
};

Crafted craft() {
  const std::vector<std::size_t> zero = even_zero_xor_subset(generate_leaf_keys(kLeaves));
  Crafted c;
  if (zero.size() < 2) return c;
  LeafSet in;
  for (std::size_t k = 0; k < zero.size(); ++k) {
    (k < zero.size() / 2 ? c.p : c.q).push_back(zero[k]);
    in.set(zero[k]);
  }
  for (std::size_t l = 0; l < kLeaves; ++l) {
    if (!in[l]) c.rest.push_back(l);
  }
  return c;
}

TEST(CollidingSplitKeys, TheCraftedCladesReallyShareOneKey) {
  const Crafted c = craft();
  ASSERT_FALSE(c.p.empty());
  ASSERT_EQ(c.p.size(), c.q.size());
  const std::vector<Key128> keys = generate_leaf_keys(kLeaves);
  Key128 kp, kq;
  for (std::size_t l : c.p) kp ^= keys[l];
  for (std::size_t l : c.q) kq ^= keys[l];
  EXPECT_TRUE(kp == kq);
  EXPECT_TRUE(c.p != c.q);
}

// Runs f and accepts a result or an InternalError; any other exception fails the test, and
// an out-of-bounds access fails it under the sanitizers.
int aborted_calls = 0;

template <class F>
void succeeds_or_aborts(const char* what, F&& f) {
  try {
    f();
  } catch (const InternalError&) {
    ++aborted_calls;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": unexpected " << e.what();
  }
}

void run_everything(const std::vector<std::string>& texts, bool rooted) {
  const TranslateMap map;
  for (const bool lengths : {false, true}) {
    for (const bool clades : {false, true}) {
      SCOPED_TRACE(testing::Message() << "rooted " << rooted << ", lengths " << lengths
                                      << ", clades " << clades);
      succeeds_or_aborts("build and compute", [&] {
        BuildOptions options;
        options.rooted = rooted;
        options.keep_lengths = lengths;
        options.keep_clades = clades;
        Result<Snapshot> built =
            build_snapshot_from_iter(std::make_unique<MemorySource>(texts, &map), options);
        if (!built.has_value()) {
          ADD_FAILURE() << "valid Newick text refused: " << built.error();
          return;
        }
        const Snapshot& snapshot = built.value();
        const std::uint32_t n = static_cast<std::uint32_t>(snapshot.trees.size());
        PairCounter progress{0};
        succeeds_or_aborts("RF", [&] {
          (void)test::rf_distances(lend_distance_input(snapshot), progress);
        });
        for (const std::uint32_t m : {2u, n}) {
          succeeds_or_aborts("RF at m", [&] {
            (void)test::rf_distances_at(lend_distance_input(snapshot), progress, m);
          });
        }
        succeeds_or_aborts("KF", [&] {
          (void)test::kf_distances(lend_distance_input(snapshot), progress);
        });
        for (const std::uint32_t m : {2u, n + 1}) {
          succeeds_or_aborts("KF at m", [&] {
            (void)test::kf_distances_at(lend_distance_input(snapshot), progress, m);
          });
          succeeds_or_aborts("WRF at m", [&] {
            (void)test::wrf_distances_at(lend_distance_input(snapshot), progress, m);
          });
        }
        if (clades) {
          succeeds_or_aborts("presence", [&] {
            auto [bytes, order] = test::presence_bytes(snapshot);
            (void)test::bipartition_clade_bytes(snapshot, order);
          });
          if (lengths) {
            succeeds_or_aborts("branch lengths", [&] {
              auto [bytes, order] = test::branch_length_bytes(snapshot);
              (void)test::bipartition_clade_bytes(snapshot, order);
            });
          }
        }
        // Owned input last: it consumes the snapshot.
        succeeds_or_aborts("WRF owned", [&] {
          (void)test::wrf_distances(snapshot_into_distance_input(std::move(built).value()),
                                      progress);
        });
      });
    }
  }
}

struct Mix {
  const char* name;
  std::vector<int> kinds;  // 0 neither, 1 P only, 2 Q only, 3 both, 4 both with P below a unary node
  std::size_t repeat = 1;
};
// Failure output and test lists show the case by its name, not as raw bytes.
void PrintTo(const Mix& c, std::ostream* os) { *os << c.name; }

class CollidingSplitKeysMix : public testing::TestWithParam<Mix> {};

TEST_P(CollidingSplitKeysMix, NeverReadOutOfBounds) {
  const Crafted c = craft();
  ASSERT_FALSE(c.p.empty());
  std::vector<std::string> texts;
  for (std::size_t rep = 0; rep < GetParam().repeat; ++rep) {
    for (int kind : GetParam().kinds) {
      texts.push_back(c.tree(kind == 1 || kind >= 3, kind == 2 || kind >= 3, kind == 4));
    }
  }
  aborted_calls = 0;
  for (const bool rooted : {true, false}) run_everything(texts, rooted);
  RecordProperty("aborted_calls", aborted_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, CollidingSplitKeysMix,
    testing::Values(Mix{"both_in_every_tree", {3, 3}}, Mix{"both_in_one_tree", {3, 0, 0, 0, 0}},
                    Mix{"one_each", {1, 2}}, Mix{"mixed", {3, 1, 2, 0, 4, 3}},
                    Mix{"unary_node", {4, 4, 0}},
                    Mix{"many_trees_sparse_path", {3, 0, 1, 0, 0, 2, 0, 0, 0, 0}, 27}),
    [](const testing::TestParamInfo<Mix>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
