// Checked arithmetic for the program units. Real exceptions are read from
// the floating-point status flags: only division by zero, overflow and
// invalid operations are failures; underflow and inexact results are not.
#include <cfenv>
#include <cmath>

#include "io/api.h"

namespace qx::io {

std::int32_t AddChecked(std::int32_t a, std::int32_t b) {
  std::int32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) RunTimeFailure(2201);
  return sum;
}

void RealClear() { std::feclearexcept(FE_ALL_EXCEPT); }

// The arguments are not used: passing them forces the compiler to finish
// computing them before the flags are read.
void RealCheck(double, double, double, double) {
  const int raised = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID);
  // An infinity from a division or an overflow turns into NaN in later
  // operations of the same step; the division or overflow came first.
  if ((raised & FE_DIVBYZERO) != 0) RunTimeFailure(2100);
  if ((raised & FE_OVERFLOW) != 0) RunTimeFailure(2101);
  if ((raised & FE_INVALID) != 0) RunTimeFailure(2136);
}

double ExpChecked(double x) {
  // The exponential's argument range: x * log2(e) must stay below 32767.5,
  // so 22712.7 fails while 710 merely overflows.
  constexpr double kLog2E{1.4426950408889634};
  if (x * kLog2E >= 32767.5) RunTimeFailure(2103);
  return std::exp(x);
}

double LnChecked(double x) {
  if (x <= 0.0) RunTimeFailure(2105);
  return std::log(x);
}

}  // namespace qx::io
