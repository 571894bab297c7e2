/*
 * Computes the complex exponential, logarithm, root and power, the last two by way of Log and Exp,
 * so all rest on the runtime's checked real functions.
 */
#include "model/complex.h"

#include <cmath>

#include "io/api.h"

namespace qx {

namespace {

bool IsZero(Complex z) { return z.re == 0.0 && z.im == 0.0; }

}  // namespace

Complex Exp(Complex z) {
  const double scale{io::ExpChecked(z.re)};
  io::RealCheck(scale);
  return {scale * std::cos(z.im), scale * std::sin(z.im)};
}

Complex Log(Complex z) {
  return {io::LnChecked(z.re * z.re + z.im * z.im) / 2.0, std::atan2(z.im, z.re)};
}

Complex Sqrt(Complex z) {
  // The checked logarithm refuses zero, so zero is answered before Log.
  if (IsZero(z)) {
    return {0.0, 0.0};
  }
  const Complex log_z{Log(z)};
  return Exp({log_z.re / 2.0, log_z.im / 2.0});
}

Complex Pow(Complex z, std::int32_t k) {
  if (IsZero(z)) {
    return {0.0, 0.0};
  }
  return Exp(Complex{static_cast<double>(k), 0.0} * Log(z));
}

}  // namespace qx
