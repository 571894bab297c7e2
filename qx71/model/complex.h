// Complex arithmetic of the forward model on pairs of 64-bit reals, real
// part first. Each operation is the plain formula the program uses, without
// the scaling and special-value handling of std::complex.
#pragma once

#include <cstdint>
#include <limits>

namespace qx {

struct Complex {
  double re;
  double im;
};

inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline Complex operator-(Complex a) { return {-a.re, -a.im}; }

// (a + ib)(c + id) = (ac - bd) + i(ad + bc). A real factor enters as a
// value with zero imaginary part.
inline Complex operator*(Complex x, Complex y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

// (c + id)/(a + ib) = ((ca + db) + i(da - cb)) / (a² + b²), unscaled. The
// squares are carried in the extended range, so that a layer term near the
// top of the 64-bit range still gives a finite quotient instead of an
// overflow of a² + b².
inline Complex operator/(Complex num, Complex den) {
  static_assert(std::numeric_limits<long double>::max_exponent >=
                    2 * std::numeric_limits<double>::max_exponent,
                "the quotient needs the squares of 64-bit reals to stay finite");
  const long double a{den.re};
  const long double b{den.im};
  const long double c{num.re};
  const long double d{num.im};
  const long double norm{a * a + b * b};
  return {static_cast<double>((c * a + d * b) / norm), static_cast<double>((d * a - c * b) / norm)};
}

// e^(x+iy) = e^x (cos y + i sin y). The real exponential is the runtime's
// checked one, and its overflow is reported before the rotation could turn
// the infinity into an invalid operation.
Complex Exp(Complex z);

// ln(x + iy) = ln(x² + y²)/2 + i atan2(y, x), principal branch; the real
// logarithm is the runtime's checked one.
Complex Log(Complex z);

// 0 for a zero argument, otherwise exp(ln(z)/2): the principal root, with
// a non-negative real part.
Complex Sqrt(Complex z);

// z^k: 0 for a zero base, otherwise exp(k ln z).
Complex Pow(Complex z, std::int32_t k);

}  // namespace qx
