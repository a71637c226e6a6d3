// ZeroedArray: zero on allocation, the capacity limit, ownership moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/zeroed.hpp"

namespace kestrova {
namespace {

TEST(ZeroedArray, StartsZeroAndMovesOwnership) {
  ZeroedArray<double> a(1000);
  for (double v : a) ASSERT_EQ(v, 0.0);
  a[3] = 2.5;
  ZeroedArray<double> b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b[3], 2.5);
}

TEST(ZeroedArray, RefusesMoreThanInt64MaxBytes) {
  constexpr std::size_t too_many = std::numeric_limits<std::int64_t>::max() / 4 + 1;
  EXPECT_THROW(ZeroedArray<std::uint32_t>{too_many}, InternalError);
}

}  // namespace
}  // namespace kestrova
