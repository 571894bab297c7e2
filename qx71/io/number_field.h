// Number fields: how an integer or a real item becomes the exactly w
// characters of its I, F or E edit descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qx::io {

// How many significant digits a real item can show: 7 for a 32-bit item,
// 16 for a 64-bit item.
enum class RealPrecision { Single, Double };

// Iw: decimal, right-justified, a minus sign but never a plus sign; w
// asterisks when it does not fit. I2: 3 -> " 3", -1 -> "-1"; I1: 12 -> "*".
// nullopt only for -2147483648, which cannot be rendered (the caller reports
// "Data format" 1275). Requires 1 <= w <= 32767.
std::optional<std::string> IntegerField(std::int32_t value, std::int32_t w);

// Fw.d (form 'F') and Ew.d (form 'E'); exactly w characters. A 32-bit item
// is passed widened exactly. F9.1: 0.05 -> "       .1"; E10.4: -1.0 ->
// "-.1000E+01". Works on the value's bits only, so it raises no
// floating-point exception. Requires 1 <= w <= 32767, 0 <= d <= 32767.
std::string RealField(double value, RealPrecision precision, char form, std::int32_t w,
                      std::int32_t d);

}  // namespace qx::io
