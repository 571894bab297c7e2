// The forward engine's internals, shared by forward.cpp and the
// dual-number reference its tests check the derivatives against
// (forward_reference.cpp): the prepared samples and weights of a coil set,
// a thread's scratch, and the tapered terms. Not installed.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "qxem/coil.h"
#include "qxem/dual.h"
#include "qxem/earth.h"
#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/kernels.h"
#include "qxem/response.h"

namespace qxem::detail {

constexpr double kPi = std::numbers::pi;

// The interactive program's constants, used by the seed transform so that
// it reproduces that program's numbers: its stored pi and mu0 = 4e-7 pi.
constexpr double kSeedPi = 3.14159265359;
constexpr double kSeedMu0 = 4.0e-7 * kSeedPi;

// Samples of one accurate-transform group: the coils sharing spacing and
// frequency share the reflection coefficient at every sample.
struct Group {
  double spacing = 0.0;
  double omega_mu0 = 0.0;  // omega mu0: i omega mu0 sigma is u^2 - lambda^2
  std::vector<double> lam;  // padded to a multiple of kSamplePad
  std::vector<double> lam2;
  std::vector<std::size_t> coils;
  bool has_half_space = false;  // a coil at zero height takes out the half-space
  // R depends on lambda s, omega mu0 sigma s^2 and t/s alone, and the
  // kernels take it so: at the transform's nodes x = lambda s, with
  // omega mu0 s^2 sigma and -2 t/s. Groups of one omega mu0 s^2 then share
  // their roots and interface coefficients, and a coil reads the same
  // whatever other coils share its set.
  double omega_mu0_s2 = 0.0;
  // The coils' weights as one matrix for the gradient kernel, a row per
  // coil: those taking out the half-space first, half_space_rows of them.
  std::vector<std::size_t> rows;
  std::size_t half_space_rows = 0;
  std::vector<double> w;
};

struct AccuratePlan {
  std::size_t group = 0;
  // At zero height HCP and VCP take the top layer's half-space from its
  // closed form and integrate only R - Gamma1.
  bool subtract_half_space = false;
  double gamma_scale = 0.0;  // s sqrt(omega mu0): C = gamma_scale sqrt(i sigma1)
  std::size_t half_space = 0;  // its HalfSpaceScale, where it takes out the half-space
  std::vector<double> w;     // Hs/Hp = sum_i w[i] K(lambda_i) (+ half-space)
};

// A C scale that coils taking out the half-space share (the QX-71's three
// groups have one omega mu0 s^2, so one), and the orientations among them:
// the closed forms of one C are formed once per earth, each the same function
// of the same C as a coil alone would form it.
struct HalfSpaceScale {
  double gamma_scale = 0.0;
  bool hcp = false;
  bool vcp = false;
};

// One earth's closed forms of a HalfSpaceScale, formed when first wanted.
struct HalfSpaceReadings {
  bool values = false;
  bool slopes = false;
  Cd hcp{};
  Cd vcp{};
  Cd d_hcp{};  // d/d ln sigma1
  Cd d_vcp{};
};

struct SeedPlan {
  bool hcp = true;
  double spacing = 0.0;
  double frequency = 0.0;
  double q_per_sigma = 0.0;  // 2 pi mu0 f, with the program's pi and mu0: Q = q_per_sigma / RESIST
  int count = 0;
  // Padded past `count` with further samples of zero weight, for the
  // vector kernel.
  std::array<double, 64> lam{};
  std::array<double, 64> lam2{};
  std::array<double, 64> weight{};
  std::array<double, 64> kernel_weight{};  // HCP: -W s^2 lambda^2; VCP: -W lambda s
};

// The tapered subtraction. Far above every layer's wavenumber
//   R lambda^2 ~ -iq_1/4 + sum_m i (q_m - q_{m+1})/4 e^{-2 lambda z_m},
// q = omega mu0 sigma, z_m the depth of interface m. Those terms, tapered by
// (1 - e^{-2 lambda b})^2 with b = 1/sqrt(max q) so that they fade where
// lambda is below the layers' wavenumbers, are taken out of the kernel and
// integrated in closed form, the taper expanded into three exponentials:
//   int e^{-a l} J0(l s) dl = 1/r,  int e^{-a l} J1(l s)/l dl = s/(r + a),
//   r = sqrt(a^2 + s^2).
// At zero height HCP and VCP use it in place of the top layer's half-space
// when an interface lies shallower than 0.02 s: there the half-space's
// remainder has a tail far beyond the last sample.
constexpr double kShallowInterface = 0.02;
constexpr double kDeepInterface = 0.3;

template <class C>
struct TaperedTerms {
  int count = 0;
  std::array<C, kMaxLayers> c{};
  std::array<C, kMaxLayers> two_z{};
  C two_b{};
};

// iq[k] = i q_k, m2t[k] = -2 t_k; count stays 0 when the taper is not wanted.
// Into t, whose entries past count are left as they were.
template <class C>
void FillTapered(int layers, const C* iq, const C* m2t, double spacing, TaperedTerms<C>& t) {
  t.count = 0;
  if (layers < 2 || -detail::Value(m2t[0]).real() >= 2.0 * kShallowInterface * spacing) return;
  int kmax = 0;
  for (int k = 1; k < layers; ++k) {
    if (detail::Value(iq[k]).imag() > detail::Value(iq[kmax]).imag()) kmax = k;
  }
  if (detail::Value(iq[kmax]).imag() == 0.0) return;
  // Interfaces deeper than 0.3 s need no taking out: their terms have
  // decayed (below e^-45) before the last sample.
  t.c[0] = -iq[0] / C(4.0);
  t.two_z[0] = C(0.0);
  t.count = 1;
  for (int m = 0; m + 1 < layers; ++m) {
    const std::size_t mm = static_cast<std::size_t>(m);
    const C two_z = t.two_z[mm] - m2t[mm];
    if (detail::Value(two_z).real() >= 2.0 * kDeepInterface * spacing) break;
    t.c[mm + 1] = (iq[mm] - iq[mm + 1]) / C(4.0);
    t.two_z[mm + 1] = two_z;
    t.count = m + 2;
  }
  // b = 1/sqrt(q_max), q_max = -i (i q_max).
  t.two_b = C(2.0) / detail::Sqrt(iq[static_cast<std::size_t>(kmax)] * C(Cd(0.0, -1.0)));
}

template <class C>
TaperedTerms<C> MakeTapered(int layers, const C* iq, const C* m2t, double spacing) {
  TaperedTerms<C> t;
  FillTapered(layers, iq, m2t, spacing, t);
  return t;
}

// The closed-form integrals of the tapered terms: Hs/Hp = -s^3 sum (HCP),
// -s^2 sum (VCP), with the taper's three exponentials e^{-a}, -2 e^{-(a+2b)},
// e^{-(a+4b)}.
template <class C>
C TaperedClosedForm(const TaperedTerms<C>& t, double s, Orientation o) {
  auto term = [&](const C& a) {
    const C r = detail::Sqrt(a * a + C(s * s));
    return o == Orientation::kHCP ? C(1.0) / r : C(s) / (r + a);
  };
  C sum(0.0);
  for (int m = 0; m < t.count; ++m) {
    const std::size_t mm = static_cast<std::size_t>(m);
    const C a = t.two_z[mm];
    sum += t.c[mm] * (term(a) - C(2.0) * term(a + t.two_b) + term(a + C(2.0) * t.two_b));
  }
  return C(o == Orientation::kHCP ? -s * s * s : -s * s) * sum;
}

// The seed transform's HCP half-space closed form, as the interactive
// program forms it; the Dual overload carries the derivative along ln sigma1.
Cd SeedHalfSpace(double s, double f, Cd rho);
Dual SeedHalfSpace(double s, double f, const Dual& rho);

// An error naming the first coil whose Hs/Hp is not finite.
std::optional<Error> CheckResponses(std::span<const Coil> coils, std::span<const Cd> hs);

// The readings of each coil from its Hs/Hp.
void Fill(std::span<const Coil> coils, std::span<const Cd> hs, std::span<Response> out);

// deriv[c (2L - 1) + p] into d_cond[c L + k] and d_thick[c (L - 1) + k],
// a derivative that is not finite (d ln sigma at sigma = 0) as 0.
void SplitDerivatives(std::size_t coils, std::size_t layers, std::span<const Cd> deriv,
                      std::span<Cd> d_cond, std::span<Cd> d_thick);

}  // namespace qxem::detail

namespace qxem {

struct Workspace::Impl {
  Workspace::Readings readings;  // the caller's, see Workspace::readings
  std::vector<detail::Cd> values;
  std::vector<double> r_re, r_im, g_re, g_im, a_re, a_im;
  std::vector<detail::Cd> grad;   // per coil: weighted sums of the samples' gradients
  std::vector<detail::Cd> deriv;  // coils x (2L - 1) derivatives
  std::vector<double> kernel_scratch;
  std::vector<double> tapered_sums;
  std::vector<double> family_m2t;  // per group of a family, its scaled m2t
  std::vector<const double*> set_w;
  std::vector<std::size_t> set_rows;
  std::vector<detail::Cd*> set_grad;
  std::vector<detail::Cd> tapered_partials;  // per half-space row, TaperedClosedFormPartials
  std::vector<detail::HalfSpaceReadings> half_space;  // per Forward::Impl::half_spaces
  detail::TaperedTerms<detail::Cd> tapered;  // the group's, when it has them
  std::vector<detail::Cd> row_sums;  // a group's weighted sums, a row per coil

  // None of the scales' closed forms formed yet, for a new earth.
  void ClearHalfSpaces(std::size_t scales) {
    half_space.resize(scales);
    for (detail::HalfSpaceReadings& h : half_space) h.values = h.slopes = false;
  }

  // Room for n samples of R, Gamma1 and the tapered terms.
  void Samples(std::size_t n) {
    if (r_re.size() >= n) return;
    for (auto* v : {&r_re, &r_im, &g_re, &g_im, &a_re, &a_im}) v->resize(n);
  }
};

struct Forward::Impl {
  std::vector<Coil> coils;
  Transform transform = Transform::kAccurate;
  std::vector<detail::Group> groups;
  std::vector<std::vector<std::size_t>> families;  // the groups of one omega mu0 s^2
  std::vector<double> unit_lam;                    // the nodes x, padded as Group::lam
  std::vector<double> unit_lam2;
  std::vector<detail::AccuratePlan> accurate;
  std::vector<detail::HalfSpaceScale> half_spaces;
  std::vector<detail::SeedPlan> seed;
  std::size_t max_samples = 0;
  std::size_t max_family = 1;  // the most groups in a family

  std::optional<Error> CheckSeedEarth(const EarthView& earth) const;

  // The half-space closed forms (values, or their slopes along ln sigma1)
  // of coil c's C over an earth of top conductivity sigma1 > 0, from
  // ws.half_space, which the evaluation clears first.
  const detail::HalfSpaceReadings& HalfSpaceValues(std::size_t c, double sigma1,
                                                   Workspace::Impl& ws) const;
  const detail::HalfSpaceReadings& HalfSpaceSlopes(std::size_t c, double sigma1,
                                                   Workspace::Impl& ws) const;

  // Plain values by the vector kernels.
  void PlainEvaluate(const EarthView& earth, Workspace::Impl& ws, detail::Cd* out) const;

  // The values, as PlainEvaluate, and the derivatives, d[c (2L - 1) + p]
  // along parameter p (ln sigma_k for p = k < L, ln t_k for p = L + k), by
  // the reflection gradient at each sample.
  void AccurateDerivatives(const EarthView& earth, Workspace::Impl& ws, detail::Cd* values,
                           detail::Cd* d) const;
  void SeedDerivatives(const EarthView& earth, Workspace::Impl& ws, detail::Cd* d) const;
};

}  // namespace qxem
