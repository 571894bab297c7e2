// The two digital filters of the Hankel transforms: WJ0 (Bessel order 0,
// horizontal coplanar coils) and WJ1 (order 1, vertical coplanar coils).
//
// Coefficient j belongs to the sample wavenumber
//   lambda_j = exp(A - (j - 1) ln(10)/10) / s
// for intercoil spacing s, ten samples per decade, largest first; then
//   integral of K(lambda) J0(lambda s) dlambda ~ (1/s) sum WJ0(j) K(lambda_j), j = 1..51,
//   integral of K(lambda) J1(lambda s) dlambda ~ (1/s) sum WJ1(j) K(lambda_j), j = 1..38.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx {

// The abscissa shift A of each filter.
inline constexpr double kShiftJ0{8.75198087};
inline constexpr double kShiftJ1{6.10113727};

// One constant block: entries 1..51 are WJ0(1..51), entries 52..90 are
// WJ1(1..39). WJ1(39) is 0.0 and no sum reaches it.
inline constexpr std::int32_t kCountJ0{51};
inline constexpr std::int32_t kCountJ1{39};
extern const std::array<double, kCountJ0 + kCountJ1> kFilterBlock;

// 1-based: j = 1..51.
inline double WJ0(std::int32_t j) { return kFilterBlock[static_cast<std::size_t>(j - 1)]; }
// 1-based: j = 1..39; WJ1(j) is block entry 51 + j.
inline double WJ1(std::int32_t j) {
  return kFilterBlock[static_cast<std::size_t>(kCountJ0 + j - 1)];
}

}  // namespace qx
