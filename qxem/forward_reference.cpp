// The dual-number reference for the engine's derivatives: each parameter's
// tangent carried through the whole transform, one parameter at a time, in
// the plain recursion rather than the vector kernels' reverse sweep.
#include "qxem/forward_reference.h"

#include <array>
#include <string>
#include <vector>

#include "qxem/forward_impl.h"
#include "qxem/seed_start.h"

namespace qxem::detail {

namespace {

template <class C>
struct Scratch {
  std::vector<C> r;
  std::vector<C> g;
};

Cd Complex(double re, double im) { return {re, im}; }

// i q / RESIST as the program divides it: a real quotient.
Dual ImaginaryOver(double q, const Dual& rho) {
  const double v = q / rho.v.real();
  return {Cd(0.0, v), Cd(0.0, -v) * rho.d / rho.v};
}

// Hs/Hp of every coil over the earth in one transform, C = Dual carrying
// the tangents along one parameter.
template <class C>
void Accurate(const Forward::Impl& f, const EarthView& earth,
              const std::array<C, kMaxLayers>& sigma, const std::array<C, kMaxLayers>& m2t,
              Scratch<C>& scratch, C* out) {
  const int layers = static_cast<int>(earth.layers());
  if (scratch.r.size() < f.max_samples) {
    scratch.r.resize(f.max_samples);
    scratch.g.resize(f.max_samples);
  }
  for (const Group& group : f.groups) {
    EarthTerms<C> terms;
    terms.layers = layers;
    for (int k = 0; k < layers; ++k) {
      terms.iq[static_cast<std::size_t>(k)] =
          C(Complex(0.0, group.omega_mu0)) * sigma[static_cast<std::size_t>(k)];
      terms.m2t[static_cast<std::size_t>(k)] = m2t[static_cast<std::size_t>(k)];
    }
    const std::size_t n = group.lam.size();
    for (std::size_t i = 0; i < n; ++i) {
      detail::Reflection(group.lam[i], group.lam2[i], terms, scratch.r[i], scratch.g[i]);
    }
    const TaperedTerms<C> tapered =
        MakeTapered(layers, terms.iq.data(), terms.m2t.data(), group.spacing);
    if (tapered.count > 0) {
      // The tapered terms over lambda^2, kept in g.
      for (std::size_t i = 0; i < n; ++i) {
        const double lam = group.lam[i];
        const C taper = (C(1.0) - detail::Exp(-(tapered.two_b * C(lam)))) / C(lam);
        C a(0.0);
        for (int m = 0; m < tapered.count; ++m) {
          const std::size_t mm = static_cast<std::size_t>(m);
          a += tapered.c[mm] * detail::Exp(-(tapered.two_z[mm] * C(lam)));
        }
        scratch.g[i] = a * taper * taper;
      }
    }
    for (const std::size_t c : group.coils) {
      const AccuratePlan& plan = f.accurate[c];
      C sum(0.0);
      if (plan.subtract_half_space && tapered.count > 0) {
        for (std::size_t i = 0; i < n; ++i) sum += C(plan.w[i]) * (scratch.r[i] - scratch.g[i]);
        sum += TaperedClosedForm(tapered, group.spacing, f.coils[c].orientation);
      } else if (plan.subtract_half_space) {
        for (std::size_t i = 0; i < n; ++i) sum += C(plan.w[i]) * (scratch.r[i] - scratch.g[i]);
        if (detail::Value(sigma[0]) != Cd(0.0)) {
          // C = gamma1 s = s sqrt(i omega mu0 sigma1).
          const C gs = C(plan.gamma_scale) * detail::Sqrt(C(Complex(0.0, 1.0)) * sigma[0]);
          sum += f.coils[c].orientation == Orientation::kHCP ? detail::HalfSpaceHcp(gs)
                                                            : detail::HalfSpaceVcp(gs);
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) sum += C(plan.w[i]) * scratch.r[i];
      }
      out[c] = sum;
    }
  }
}

template <class C>
void Seed(const Forward::Impl& f, const EarthView& earth, const std::array<C, kMaxLayers>& rho,
          const std::array<C, kMaxLayers>& thick, C* out) {
  const int layers = static_cast<int>(earth.layers());
  for (std::size_t c = 0; c < f.seed.size(); ++c) {
    const SeedPlan& p = f.seed[c];
    const int nstart = detail::SeedStartIndex(
        {p.hcp ? Orientation::kHCP : Orientation::kVCP, p.spacing, p.frequency, 0.0}, earth);
    EarthTerms<C> terms;
    terms.layers = layers;
    for (int k = 0; k < layers; ++k) {
      // Q = 2 pi mu0 f / RESIST.
      terms.iq[static_cast<std::size_t>(k)] =
          ImaginaryOver(p.q_per_sigma, rho[static_cast<std::size_t>(k)]);
    }
    C sum(0.0);
    if (p.hcp) {
      // The closed form over a half-space of the top layer's conductivity;
      // the filter adds only the layered correction.
      // B = omega mu0 sigma1 s^2, C = sqrt(i B).
      sum = SeedHalfSpace(p.spacing, p.frequency, rho[0]);
      if (layers == 1) {
        out[c] = sum;
        continue;
      }
    }
    const double ss2 = p.spacing * p.spacing;
    for (int j = nstart - 1; j < p.count; ++j) {
      const double lam = p.lam[static_cast<std::size_t>(j)];
      const double lam2 = p.lam2[static_cast<std::size_t>(j)];
      std::array<C, kMaxLayers> u;
      for (int k = 0; k < layers; ++k) {
        u[static_cast<std::size_t>(k)] = detail::Sqrt(C(lam2) + terms.iq[static_cast<std::size_t>(k)]);
      }
      // R from the bottom up, Gamma_m = (u_{m-1} - u_m)/(u_m + u_{m-1});
      // layer terms exp(-2 u_m t_m) whose exponent's real part is not
      // above -50 are taken as zero.
      C r(0.0);
      C gamma(0.0);
      for (int m = layers - 1; m >= 0; --m) {
        const std::size_t mm = static_cast<std::size_t>(m);
        if (m == 0) {
          gamma = (C(lam) - u[0]) / (C(lam) + u[0]);
        } else {
          gamma = (u[mm - 1] - u[mm]) / (u[mm] + u[mm - 1]);
        }
        if (m == layers - 1) {
          r = gamma;
          continue;
        }
        const C e = -(u[mm] * (C(2.0) * thick[mm]));
        C elayer(0.0);
        if (detail::Value(e).real() > -50.0) elayer = detail::Exp(e);
        r = (gamma + elayer * r) / (C(1.0) + elayer * (r * gamma));
      }
      const double wj = p.weight[static_cast<std::size_t>(j)];
      if (p.hcp) {
        // K = -(R - Gamma1) s^2 lambda^2.
        sum += C(-wj * ss2 * lam2) * (r - gamma);
      } else {
        // K = -R lambda s.
        sum += C(-wj * lam * p.spacing) * r;
      }
    }
    out[c] = sum;
  }
}

// Hs/Hp of every coil; the derivative along `param` (ln sigma_k for
// param = k < L, ln t_k for param = L + k).
template <class C>
void Evaluate(const Forward::Impl& f, const EarthView& earth, int param, Scratch<C>& scratch,
              C* out) {
  const int layers = static_cast<int>(earth.layers());
  std::array<C, kMaxLayers> a{};
  std::array<C, kMaxLayers> b{};
  for (int k = 0; k < layers; ++k) {
    const std::size_t kk = static_cast<std::size_t>(k);
    const double sigma = earth.conductivity[kk];
    const double t = k + 1 < layers ? earth.thickness[kk] : 0.0;
    // d sigma / d ln sigma = sigma; d t / d ln t = t.
    if (f.transform == Transform::kSeed) {
      // The program holds resistivities: RESIST = 1/sigma, d RESIST / d ln sigma = -RESIST.
      const double rho = 1.0 / sigma;
      a[kk] = param == k ? C(Cd(rho), Cd(-rho)) : C(rho);
      b[kk] = param == layers + k ? C(Cd(t), Cd(t)) : C(t);
    } else {
      a[kk] = param == k ? C(Cd(sigma), Cd(sigma)) : C(sigma);
      b[kk] = param == layers + k ? C(Cd(-2.0 * t), Cd(-2.0 * t)) : C(-2.0 * t);
    }
  }
  if (f.transform == Transform::kSeed) {
    Seed(f, earth, a, b, out);
  } else {
    Accurate(f, earth, a, b, scratch, out);
  }
}

}  // namespace

std::optional<Error> ReferenceRunWithDerivatives(const Forward& forward, const EarthView& earth,
                                                 std::span<Response> out,
                                                 std::span<std::complex<double>> d_cond,
                                                 std::span<std::complex<double>> d_thick) {
  const Forward::Impl& f = forward.impl();
  const std::size_t nc = f.coils.size();
  const std::size_t layers = earth.layers();
  if (auto e = ValidateEarth(earth)) return e;
  if (out.size() != nc || d_cond.size() != nc * layers || d_thick.size() != nc * (layers - 1)) {
    return Error{"the output arrays do not match " + std::to_string(nc) + " coils of " +
                 std::to_string(layers) + " layers"};
  }
  if (f.transform == Transform::kSeed) {
    if (auto e = f.CheckSeedEarth(earth)) return e;
  }
  Workspace ws;
  std::vector<Cd> values(nc);
  f.PlainEvaluate(earth, ws.impl(), values.data());
  if (auto e = CheckResponses(f.coils, values)) return e;
  const std::size_t params = 2 * layers - 1;
  std::vector<Cd> deriv(nc * params);
  std::vector<Dual> d(nc);
  Scratch<Dual> scratch;
  for (std::size_t p = 0; p < params; ++p) {
    Evaluate(f, earth, static_cast<int>(p), scratch, d.data());
    for (std::size_t c = 0; c < nc; ++c) deriv[c * params + p] = d[c].d;
  }
  SplitDerivatives(nc, layers, deriv, d_cond, d_thick);
  Fill(f.coils, values, out);
  return std::nullopt;
}

}  // namespace qxem::detail
