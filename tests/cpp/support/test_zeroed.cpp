// ZeroedArray: zero on allocation (from the heap and from a mapping of its own), the capacity
// limit, ownership moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "support/pages.hpp"
#include "support/zeroed.hpp"

namespace kestrova {
namespace {

struct SizeCase {
  const char* name;
  std::size_t count;  // doubles
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ZeroedArraySizes : public testing::TestWithParam<SizeCase> {};

// Both sides of the size from which an array is a mapping of its own: every cell starts zero,
// also the last one of a size that is no multiple of a huge page, and a move hands the cells
// over (the moved-from array frees nothing twice).
TEST_P(ZeroedArraySizes, StartsZeroAndMovesOwnership) {
  const std::size_t count = GetParam().count;
  ZeroedArray<double> a(count);
  ASSERT_EQ(a.size(), count);
  for (double v : a) ASSERT_EQ(v, 0.0);
  a[3] = 2.5;
  a[count - 1] = -1.0;
  ZeroedArray<double> b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b[3], 2.5);
  EXPECT_EQ(b[count - 1], -1.0);
  ZeroedArray<double> c(16);
  c = std::move(b);
  EXPECT_EQ(c[count - 1], -1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ZeroedArraySizes,
    testing::Values(SizeCase{"small", 1000},
                    SizeCase{"just_below_a_mapping", pages::kLargeBytes / 8 - 1},
                    SizeCase{"a_mapping", pages::kLargeBytes / 8},
                    SizeCase{"a_mapping_with_a_partial_huge_page",
                             (pages::kLargeBytes + 3 * pages::kHugeBytes / 2) / 8 + 5}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(ZeroedArray, RefusesMoreThanInt64MaxBytes) {
  constexpr std::size_t too_many = std::numeric_limits<std::int64_t>::max() / 4 + 1;
  EXPECT_THROW(ZeroedArray<std::uint32_t>{too_many}, InternalError);
}

}  // namespace
}  // namespace kestrova
