#include "qxem/reference_quadrature.h"

#include <algorithm>
#include <array>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/special_functions/bessel.hpp>
#include <cmath>
#include <numbers>
#include <vector>

#include "qxem/response.h"

namespace qxem::reference {

namespace {

using Real = long double;
using Cx = std::complex<Real>;

// The earth at one frequency: iq[n] = i omega mu0 sigma_n, depth[m] the
// depth of the bottom of layer m.
struct Earth {
  std::vector<Cx> iq;
  std::vector<Real> thick;
  std::vector<Real> depth;
};

// R(lambda) from the bottom up, with Gamma_m = (u_{m-1}^2 - u_m^2)/(u_{m-1} + u_m)^2.
Cx Reflection(Real lam, const Earth& e) {
  const std::size_t n = e.iq.size();
  std::array<Cx, kMaxLayers> u;
  for (std::size_t k = 0; k < n; ++k) u[k] = std::sqrt(Cx(lam * lam) + e.iq[k]);
  auto gamma = [&](std::size_t m) {  // interface above layer m (0-based)
    const Cx above = m == 0 ? Cx(lam) : u[m - 1];
    const Cx iq_above = m == 0 ? Cx(0) : e.iq[m - 1];
    const Cx sum = above + u[m];
    return (iq_above - e.iq[m]) / (sum * sum);
  };
  Cx r = gamma(n - 1);
  for (std::size_t m = n - 1; m-- > 0;) {
    const Cx g = gamma(m);
    const Cx er = std::exp(Real(-2) * u[m] * e.thick[m]) * r;
    r = (g + er) / (Real(1) + er * g);
  }
  return r;
}

// J0 or J1; near 0 by its power series (the library's long double
// evaluation is not smooth there to the last digits).
Real BesselJ(int nu, Real x) {
  if (x < Real(1e-3L)) {
    const Real q = -x * x / 4;
    Real term = nu == 0 ? Real(1) : x / 2;
    Real sum = term;
    for (int k = 1; k <= 5; ++k) {
      term *= q / (Real(k) * Real(k + nu));
      sum += term;
    }
    return sum;
  }
  return boost::math::cyl_bessel_j(nu, x);
}

// Wynn's epsilon algorithm on the partial sums s; the last diagonal entry
// of the highest even column.
Cx Epsilon(const std::vector<Cx>& s) {
  const std::size_t n = s.size();
  std::vector<Cx> prev(n, Cx(0));
  std::vector<Cx> cur(s);
  Cx best = s.back();
  for (std::size_t k = 1; k < n; ++k) {
    std::vector<Cx> next(n - k);
    bool ok = true;
    for (std::size_t i = 0; i + k < n; ++i) {
      const Cx d = cur[i + 1] - cur[i];
      if (d == Cx(0)) {
        ok = false;
        break;
      }
      next[i] = (k == 1 ? Cx(0) : prev[i + 1]) + Real(1) / d;
    }
    if (!ok) break;
    prev = cur;
    cur = next;
    if (k % 2 == 0) best = cur.back();
  }
  return best;
}

}  // namespace

std::complex<double> HsHp(const Coil& coil, const EarthView& view) {
  const Real pi = std::numbers::pi_v<Real>;
  const Real s = coil.spacing;
  const Real h = coil.height;
  const Real omega_mu0 = Real(2) * pi * Real(coil.frequency) * Real(4e-7L) * pi;
  Earth e;
  Real z = 0;
  for (std::size_t k = 0; k < view.layers(); ++k) {
    e.iq.push_back(Cx(0, omega_mu0 * Real(view.conductivity[k])));
    const Real t = k + 1 < view.layers() ? Real(view.thickness[k]) : Real(0);
    e.thick.push_back(t);
    z += t;
    e.depth.push_back(z);
  }
  const int nu = coil.orientation == Orientation::kHCP ? 0 : 1;
  const int p = coil.orientation == Orientation::kVCP ? 1 : 2;
  // For lambda far above every layer's wavenumber,
  //   R lambda^2 ~ -iq_1/4 + sum_m (iq_m - iq_{m+1})/4 e^{-2 lambda z_m};
  // those terms times e^{-2 lambda h} lambda^(p-2) are integrated in
  // closed form:
  //   int e^{-a l} J0(l s) dl = 1/r,  int e^{-a l} J1(l s) dl = s/(r (r + a)),
  //   int e^{-a l} J1(l s)/l dl = s/(r + a),  r = sqrt(a^2 + s^2).
  std::vector<Cx> c;
  std::vector<Real> a;
  c.push_back(-e.iq[0] / Real(4));
  a.push_back(2 * h);
  for (std::size_t m = 0; m + 1 < e.iq.size(); ++m) {
    c.push_back((e.iq[m] - e.iq[m + 1]) / Real(4));
    a.push_back(2 * (e.depth[m] + h));
  }
  Cx closed(0);
  for (std::size_t m = 0; m < c.size(); ++m) {
    const Real r = std::sqrt(a[m] * a[m] + s * s);
    Real v = 0;
    if (nu == 0) {
      v = 1 / r;
    } else if (p == 2) {
      v = s / (r * (r + a[m]));
    } else {
      v = s / (r + a[m]);
    }
    closed += c[m] * v;
  }
  auto integrand = [&](Real lam) -> Cx {
    if (lam == 0) {
      // Limits at lambda = 0: R lambda^p -> 0; the subtracted terms give
      // -sum c (HCP), 0 (PRP), -sum c s / 2 (VCP).
      Cx sum(0);
      for (const Cx& cm : c) sum += cm;
      return nu == 0 ? -sum : (p == 1 ? -sum * s / Real(2) : Cx(0));
    }
    Cx asym(0);
    for (std::size_t m = 0; m < c.size(); ++m) asym += c[m] * std::exp(-a[m] * lam);
    const Cx r = Reflection(lam, e);
    const Real bessel = BesselJ(nu, lam * s);
    const Real lp = p == 2 ? lam * lam : lam;
    return (r * lp * std::exp(-2 * h * lam) - asym * (p == 2 ? Real(1) : 1 / lam)) * bessel;
  };
  // Adaptive bisection on the 31-point Gauss-Kronrod rule, to a relative
  // tolerance with a floor: near lambda = 0 the integrand is the rounding
  // noise of a difference, which no relative tolerance can meet. The floor
  // is set by the size of the subtracted terms' integrals.
  Real scale = 0;
  for (const Cx& cm : c) scale += std::abs(cm);
  scale *= p == 1 ? Real(1) : 1 / s;
  const Real floor = Real(1e-17L) * scale;
  using GK = boost::math::quadrature::gauss_kronrod<Real, 31>;
  auto piece = [&](Real lo, Real hi) {
    Cx total(0);
    struct Span {
      Real a, b;
      int depth;
    };
    std::vector<Span> todo{{lo, hi, 0}};
    while (!todo.empty()) {
      const Span sp = todo.back();
      todo.pop_back();
      Real err = 0;
      const Cx v = GK::integrate(integrand, sp.a, sp.b, 0, Real(0), &err);
      if (sp.depth >= 12 || err <= std::max(Real(1e-13L) * std::abs(v), floor)) {
        total += v;
      } else {
        const Real mid = (sp.a + sp.b) / 2;
        todo.push_back({sp.a, mid, sp.depth + 1});
        todo.push_back({mid, sp.b, sp.depth + 1});
      }
    }
    return total;
  };
  // Below the first zero: split at every scale the kernel has (the layers'
  // wavenumbers, the depths, the height) and by decades.
  const Real first = boost::math::cyl_bessel_j_zero<Real>(Real(nu), 1) / s;
  std::vector<Real> cuts{first};
  const Real lowest = Real(1e-10L) / s;
  for (Real x = first / 10; x > lowest; x /= 10) cuts.push_back(x);
  for (const Cx& iq : e.iq) {
    const Real k = std::sqrt(std::abs(iq));
    if (k > 0 && k < first) cuts.push_back(k);
  }
  for (std::size_t m = 0; m < a.size(); ++m) {
    if (a[m] > 0 && 1 / a[m] < first) cuts.push_back(1 / a[m]);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  cuts.erase(cuts.begin(), std::lower_bound(cuts.begin(), cuts.end(), lowest));
  cuts.insert(cuts.begin(), lowest);
  // [0, lowest]: the integrand's limit at 0 (there it is flat to far below
  // the tolerance, and closer to 0 it is the noise of a difference).
  Cx sum = integrand(0) * lowest;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) sum += piece(cuts[i], cuts[i + 1]);
  // Between zeros, past the layers' wavenumbers (beyond them what is left
  // of the kernel is smooth: powers of 1/lambda and decaying exponentials),
  // then partial sums over 40 more intervals extrapolated.
  Real beyond = first;
  for (const Cx& iq : e.iq) beyond = std::max(beyond, 2 * std::sqrt(std::abs(iq)));
  Real lo = first;
  int n = 1;
  const Real step = pi / s;
  while (lo < beyond) {
    // Whole half periods once the zeros are nearly equally spaced.
    const Real hi = n < 50 ? boost::math::cyl_bessel_j_zero<Real>(Real(nu), n + 1) / s : lo + step;
    sum += piece(lo, hi);
    lo = hi;
    ++n;
  }
  std::vector<Cx> partial{sum};
  for (int k = 0; k < 40; ++k) {
    const Real hi = n < 50 ? boost::math::cyl_bessel_j_zero<Real>(Real(nu), n + 1) / s : lo + step;
    sum += piece(lo, hi);
    partial.push_back(sum);
    lo = hi;
    ++n;
  }
  const Cx integral = Epsilon(partial) + closed;
  // HCP and PRP: -s^3 integral; VCP: -s^2 integral.
  const Cx hs = -integral * (p == 2 ? s * s * s : s * s);
  return {static_cast<double>(hs.real()), static_cast<double>(hs.imag())};
}

}  // namespace qxem::reference
