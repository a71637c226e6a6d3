// The two dense-share settings, each read once per process from the environment.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

inline constexpr double kDefaultRfDenseShare = 0.03;
inline constexpr double kDefaultWeightedDenseShare = 0.25;

// KESTROVA_RF_DENSE_SHARE, read at the first call.
double rf_dense_share();
// KESTROVA_WEIGHTED_DENSE_SHARE, read at the first call.
double weighted_dense_share();

// The value of a setting from the variable's raw bytes (nullptr when unset): trimmed of Unicode
// White_Space, parsed strictly, kept when finite and >= 0, else the fallback.
double parse_share_setting(const char* raw, double fallback);

}  // namespace kestrova
