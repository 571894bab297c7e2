// Complex values with one tangent: forward-mode differentiation of the
// kernels along one earth parameter. Every operation the kernels use is
// holomorphic, so the tangent of a complex value is itself complex.
#pragma once

#include <cmath>
#include <complex>

namespace qxem::detail {

using Cd = std::complex<double>;

struct Dual {
  Cd v;
  Cd d;
  Dual() = default;
  Dual(Cd value) : v(value), d(0.0) {}  // NOLINT: a constant
  Dual(double value) : v(value), d(0.0) {}  // NOLINT: a constant
  Dual(Cd value, Cd tangent) : v(value), d(tangent) {}
};

inline Dual operator+(Dual a, Dual b) { return {a.v + b.v, a.d + b.d}; }
inline Dual operator-(Dual a, Dual b) { return {a.v - b.v, a.d - b.d}; }
inline Dual operator-(Dual a) { return {-a.v, -a.d}; }
inline Dual operator*(Dual a, Dual b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
inline Dual operator/(Dual a, Dual b) {
  const Cd q = a.v / b.v;
  return {q, (a.d - q * b.d) / b.v};
}
inline Dual& operator+=(Dual& a, Dual b) { return a = a + b; }

// The principal root; the argument is never zero where the kernels call it
// with a tangent (lambda^2 > 0).
inline Cd Sqrt(Cd z) {
  const double x = z.real();
  const double y = z.imag();
  const double r = std::sqrt(x * x + y * y);  // |z|: the kernels' values stay far from overflow
  if (x >= 0.0) {
    const double a = std::sqrt(0.5 * (r + x));
    return {a, a == 0.0 ? 0.0 : y / (2.0 * a)};
  }
  const double b = std::sqrt(0.5 * (r - x));
  return {std::abs(y) / (2.0 * b), std::copysign(b, y)};
}
inline Dual Sqrt(Dual z) {
  const Cd r = Sqrt(z.v);
  return {r, z.d / (2.0 * r)};
}

inline Cd Exp(Cd z) {
  const double m = std::exp(z.real());
  if (m == 0.0) {
    return {0.0, 0.0};
  }
  return {m * std::cos(z.imag()), m * std::sin(z.imag())};
}
inline Dual Exp(Dual z) {
  const Cd e = Exp(z.v);
  return {e, e * z.d};
}

inline Cd Value(Cd z) { return z; }
inline Cd Value(const Dual& z) { return z.v; }
inline Cd Tangent(Cd) { return 0.0; }
inline Cd Tangent(const Dual& z) { return z.d; }

}  // namespace qxem::detail
