// The layered earth's reflection coefficient and the half-space closed
// forms, written once for plain complex values and for dual numbers.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "qxem/coil.h"
#include "qxem/dual.h"
#include "qxem/earth.h"

namespace qxem::detail {

// One earth as the kernels see it at one frequency: iq[n] = i omega mu0
// sigma_n (so u_n^2 = lambda^2 + iq[n]) and m2t[n] = -2 t_n.
template <class C>
struct EarthTerms {
  int layers = 0;
  std::array<C, kMaxLayers> iq{};
  std::array<C, kMaxLayers> m2t{};
};

// The reflection coefficient R seen from the air at wavenumber lambda and
// the top interface's Gamma1, by the recursion from the bottom up:
//   Gamma_m = (u_{m-1} - u_m)/(u_{m-1} + u_m), u_0 = lambda,
//   R_m = (Gamma_m + e_m R_{m+1}) / (1 + e_m R_{m+1} Gamma_m), e_m = exp(-2 u_m t_m).
// Gamma is formed as (u_{m-1}^2 - u_m^2)/(u_{m-1} + u_m)^2 so that it keeps
// its relative precision where lambda dwarfs the layers' wavenumbers.
template <class C>
inline void Reflection(double lam, double lam2, const EarthTerms<C>& e, C& r, C& gamma1) {
  const int n = e.layers;
  std::array<C, kMaxLayers> u;
  for (int k = 0; k < n; ++k) {
    u[k] = Sqrt(C(lam2) + e.iq[k]);
  }
  C rr;
  if (n == 1) {
    const C sum = C(lam) + u[0];
    rr = -e.iq[0] / (sum * sum);
    r = rr;
    gamma1 = rr;
    return;
  }
  {
    const C sum = u[n - 2] + u[n - 1];
    rr = (e.iq[n - 2] - e.iq[n - 1]) / (sum * sum);
  }
  for (int m = n - 2; m >= 0; --m) {
    C gamma;
    if (m == 0) {
      const C sum = C(lam) + u[0];
      gamma = -e.iq[0] / (sum * sum);
      gamma1 = gamma;
    } else {
      const C sum = u[m - 1] + u[m];
      gamma = (e.iq[m - 1] - e.iq[m]) / (sum * sum);
    }
    const C er = Exp(u[m] * e.m2t[m]) * rr;
    rr = (gamma + er) / (C(1.0) + er * gamma);
  }
  r = rr;
}

// The half-space closed forms at zero height, C = gamma s, gamma^2 = i omega mu0 sigma:
//   HCP: Hs/Hp = 2 (9 - e^-C (9 + 9C + 4C^2 + C^3)) / C^2 - 1,
//   VCP: Hs/Hp = 1 - 6/C^2 + 2 (3 + 3C + C^2) e^-C / C^2.
// Both cancel to C^2/4 for small C, so there they are summed as their
// Taylor series (coefficients from e^-C times the polynomial).
struct HalfSpaceSeries {
  static constexpr int kTerms = 40;
  std::array<double, kTerms> hcp{};  // coefficient of C^(n+2)
  std::array<double, kTerms> vcp{};
  // The series of both needs only its first n terms where |C| <= radius[n]:
  // the rest add less than 2^-60 of the leading term.
  std::array<double, kTerms + 1> radius{};
  HalfSpaceSeries() {
    // e^-C P(C) = sum a_n C^n; a_n = sum_j p_j (-1)^(n-j) / (n-j)!.
    auto coefficient = [](const double* p, int np, int n) {
      double a = 0.0;
      for (int j = 0; j < np && j <= n; ++j) {
        double term = p[j];
        for (int k = 1; k <= n - j; ++k) term /= -static_cast<double>(k);
        a += term;
      }
      return a;
    };
    const double ph[] = {9.0, 9.0, 4.0, 1.0};
    const double pv[] = {3.0, 3.0, 1.0};
    for (int i = 0; i < kTerms; ++i) {
      hcp[static_cast<std::size_t>(i)] = -2.0 * coefficient(ph, 4, i + 4);
      vcp[static_cast<std::size_t>(i)] = 2.0 * coefficient(pv, 3, i + 4);
    }
    // The tail beyond n terms at |C| = rho, bounded over both series.
    auto tail = [&](int n, double rho) {
      double sum = 0.0;
      double power = std::pow(rho, n);
      for (int i = n; i < kTerms; ++i) {
        const std::size_t ii = static_cast<std::size_t>(i);
        const double a = std::abs(hcp[ii]) / std::abs(hcp[0]);
        const double b = std::abs(vcp[ii]) / std::abs(vcp[0]);
        sum += std::max(a, b) * power;
        power *= rho;
      }
      return sum;
    };
    radius[kTerms] = 2.0;
    for (int n = 1; n < kTerms; ++n) {
      double lo = 0.0;
      double hi = 2.0;
      for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (lo + hi);
        (tail(n, mid) < 0x1p-60 ? lo : hi) = mid;
      }
      radius[static_cast<std::size_t>(n)] = lo;
    }
  }
  // The number of terms wanted at |C|^2 = norm (< 4).
  int Terms(double norm) const {
    int n = 1;
    while (n < kTerms) {
      const double r = radius[static_cast<std::size_t>(n)];
      if (r * r >= norm) break;
      ++n;
    }
    return n;
  }
};

inline const HalfSpaceSeries& Series() {
  static const HalfSpaceSeries s;
  return s;
}

template <class C>
inline C SeriesSum(const std::array<double, HalfSpaceSeries::kTerms>& a, C c, int terms) {
  C sum(a[static_cast<std::size_t>(terms - 1)]);
  for (int i = terms - 2; i >= 0; --i) {
    sum = sum * c + C(a[static_cast<std::size_t>(i)]);
  }
  return sum * c * c;
}

inline double Norm(Cd c) { return c.real() * c.real() + c.imag() * c.imag(); }

// c = gamma s; a zero c (a non-conducting half-space) gives 0.
// The closed forms at |C|^2 >= 4, e = e^-C.
template <class C>
inline C HalfSpaceHcpClosed(C c, C e) {
  const C c2 = c * c;
  const C p = C(9.0) + c * (C(9.0) + c * (C(4.0) + c));
  return C(2.0) * (C(9.0) - e * p) / c2 - C(1.0);
}

template <class C>
inline C HalfSpaceVcpClosed(C c, C e) {
  const C c2 = c * c;
  const C p = C(3.0) + c * (C(3.0) + c);
  return C(1.0) - C(6.0) / c2 + C(2.0) * p * e / c2;
}

template <class C>
inline C HalfSpaceHcp(C c) {
  const double m2 = Norm(Value(c));
  if (m2 == 0.0) return C(0.0);
  if (m2 < 4.0) return SeriesSum(Series().hcp, c, Series().Terms(m2));
  return HalfSpaceHcpClosed(c, Exp(-c));
}

template <class C>
inline C HalfSpaceVcp(C c) {
  const double m2 = Norm(Value(c));
  if (m2 == 0.0) return C(0.0);
  if (m2 < 4.0) return SeriesSum(Series().vcp, c, Series().Terms(m2));
  return HalfSpaceVcpClosed(c, Exp(-c));
}

// HalfSpaceHcp and HalfSpaceVcp at one C, each bit for bit as alone: the
// two series' Horner chains are independent and share one loop, the
// closed forms their exponential.
inline void HalfSpaceBoth(Cd c, Cd& hcp, Cd& vcp) {
  const double m2 = Norm(c);
  if (m2 == 0.0) {
    hcp = 0.0;
    vcp = 0.0;
    return;
  }
  if (m2 >= 4.0) {
    const Cd e = Exp(-c);
    hcp = HalfSpaceHcpClosed(c, e);
    vcp = HalfSpaceVcpClosed(c, e);
    return;
  }
  const auto& a = Series().hcp;
  const auto& b = Series().vcp;
  const std::size_t terms = static_cast<std::size_t>(Series().Terms(m2));
  Cd x(a[terms - 1]);
  Cd y(b[terms - 1]);
  for (std::size_t i = terms - 1; i-- > 0;) {
    x = x * c + Cd(a[i]);
    y = y * c + Cd(b[i]);
  }
  hcp = x * c * c;
  vcp = y * c * c;
}

// The slopes' closed forms at |C|^2 >= 4, e = e^-C.
inline Cd HalfSpaceHcpSlopeClosed(Cd c, Cd e) {
  const Cd c2 = c * c;
  const Cd g = 9.0 - e * (9.0 + c * (9.0 + c * (4.0 + c)));
  return e * (1.0 + c * (1.0 + c)) - 2.0 * g / c2;
}

inline Cd HalfSpaceVcpSlopeClosed(Cd c, Cd e) {
  const Cd c2 = c * c;
  return 6.0 / c2 - e * (1.0 + c) - 2.0 * (3.0 + c * (3.0 + c)) * e / c2;
}

// d/d ln sigma of the closed forms, (C/2) dF/dC since C^2 is proportional
// to sigma:
//   HCP: e^-C (1 + C + C^2) - 2 (9 - e^-C (9 + 9C + 4C^2 + C^3)) / C^2,
//   VCP: 6/C^2 - e^-C (1 + C) - 2 (3 + 3C + C^2) e^-C / C^2;
// for small C, from the series C^2 S(C): C^2 (S + C S'/2).
inline Cd HalfSpaceSlope(Orientation o, Cd c) {
  const double m2 = Norm(c);
  if (m2 == 0.0) return 0.0;
  if (m2 < 4.0) {
    const auto& a = o == Orientation::kHCP ? Series().hcp : Series().vcp;
    const int terms = Series().Terms(m2);
    Cd s(a[static_cast<std::size_t>(terms - 1)]);
    Cd ds(0.0);
    for (int i = terms - 2; i >= 0; --i) {
      ds = ds * c + s;
      s = s * c + a[static_cast<std::size_t>(i)];
    }
    return c * c * (s + 0.5 * c * ds);
  }
  return o == Orientation::kHCP ? HalfSpaceHcpSlopeClosed(c, Exp(-c))
                                : HalfSpaceVcpSlopeClosed(c, Exp(-c));
}

// HalfSpaceSlope of both orientations at one C, each bit for bit as alone.
inline void HalfSpaceSlopeBoth(Cd c, Cd& hcp, Cd& vcp) {
  const double m2 = Norm(c);
  if (m2 == 0.0) {
    hcp = 0.0;
    vcp = 0.0;
    return;
  }
  if (m2 >= 4.0) {
    const Cd e = Exp(-c);
    hcp = HalfSpaceHcpSlopeClosed(c, e);
    vcp = HalfSpaceVcpSlopeClosed(c, e);
    return;
  }
  const auto& a = Series().hcp;
  const auto& b = Series().vcp;
  const std::size_t terms = static_cast<std::size_t>(Series().Terms(m2));
  Cd s(a[terms - 1]);
  Cd ds(0.0);
  Cd t(b[terms - 1]);
  Cd dt(0.0);
  for (std::size_t i = terms - 1; i-- > 0;) {
    ds = ds * c + s;
    s = s * c + a[i];
    dt = dt * c + t;
    t = t * c + b[i];
  }
  hcp = c * c * (s + 0.5 * c * ds);
  vcp = c * c * (t + 0.5 * c * dt);
}

}  // namespace qxem::detail
