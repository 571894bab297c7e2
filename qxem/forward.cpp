/*
 * Computes the secondary-to-primary field ratio of coil pairs over a layered earth, and its
 * derivatives along the logarithms of conductivity and thickness. Create checks the coils and
 * turns them into plans once: a short filter per coil for the seed transform, or quadrature
 * weights with the coils gathered into groups and families that share kernel work. Run and
 * RunWithDerivatives check the earth, evaluate into the workspace, test that the values are finite
 * and only then fill the caller's arrays. Evaluation leaves the plans unchanged and keeps its
 * scratch in the workspace, so concurrent calls can share a Forward but need a workspace each.
 */
#include "qxem/forward.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "qxem/derivatives.h"
#include "qxem/dual.h"
#include "qxem/forward_impl.h"
#include "qxem/kernel_simd.h"
#include "qxem/kernels.h"
#include "qxem/number_text.h"
#include "qxem/quadrature_nodes.h"
#include "qxem/seed_filters.h"
#include "qxem/seed_start.h"

namespace qxem {

using detail::Cd;
using detail::Dual;
using detail::EarthTerms;

// kAccurate leaves the switch for the last return, which also serves a value outside the
// enumeration, so no path ends without a name.
std::string_view TransformName(Transform transform) {
  switch (transform) {
    case Transform::kSeed: return "seed";
    case Transform::kSearch: return "search";
    case Transform::kSearchEca: return "search-eca";
    case Transform::kPosteriorEca: return "posterior-eca";
    case Transform::kPosteriorEcaWide: return "posterior-eca-wide";
    case Transform::kAccurate: break;
  }
  return "accurate";
}

// Accepts just two of the six names that TransformName can give: "search", for one, comes back as
// an error. The match is exact, case included.
Expected<Transform> ParseTransform(std::string_view name) {
  if (name == "accurate") return Transform::kAccurate;
  if (name == "seed") return Transform::kSeed;
  return Error{"transform \"" + std::string(name) + "\" is not accurate or seed"};
}

using detail::AccuratePlan;
using detail::CheckResponses;
using detail::Fill;
using detail::Group;
using detail::kDeepInterface;
using detail::kPi;
using detail::kSeedMu0;
using detail::kSeedPi;
using detail::kShallowInterface;
using detail::SeedHalfSpace;
using detail::SeedPlan;
using detail::TaperedClosedForm;
using detail::TaperedTerms;


Workspace::Workspace() : impl_(std::make_unique<Impl>()) {
  // Runs with up to 64 coils need no further allocation for their values; Run's resize grows the
  // buffer for more.
  impl_->values.reserve(64);
}
// The destructor and the moves are defaulted here, where Impl is a complete type, because
// unique_ptr needs that to delete it.
Workspace::~Workspace() = default;
Workspace::Readings& Workspace::readings() { return impl_->readings; }
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;


Forward::Forward(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Forward::~Forward() = default;
Forward::Forward(Forward&&) noexcept = default;
Forward& Forward::operator=(Forward&&) noexcept = default;

// A view of the copy that Create made, not of the caller's array, so the caller may drop its own;
// it lasts as long as the plans do.
std::span<const Coil> Forward::coils() const { return impl_->coils; }
Transform Forward::transform() const { return impl_->transform; }

// Stops at the first coil that cannot be used and names it in the error. The seed transform has
// its own branch and returns from it; the other transforms share the quadrature code below and
// differ only in their table of nodes.
Expected<Forward> Forward::Create(std::span<const Coil> coils, Transform transform) {
  auto impl = std::make_unique<Impl>();
  impl->coils.assign(coils.begin(), coils.end());
  impl->transform = transform;
  if (coils.empty()) {
    return Error{"the coil set is empty"};
  }
  for (const Coil& coil : coils) {
    if (auto e = ValidateCoil(coil)) {
      return Error{"coil " + CoilName(coil) + ": " + e->message};
    }
  }
  // One plan is pushed per coil and in coil order, so index c means the same coil in seed and in
  // coils; PlainEvaluate and SeedDerivatives rely on that when they write their results.
  if (transform == Transform::kSeed) {
    for (const Coil& coil : coils) {
      if (coil.orientation == Orientation::kPRP) {
        return Error{"coil " + CoilName(coil) +
                     ": the seed transform has no filter for PRP coils (use accurate)"};
      }
      if (coil.height != 0.0) {
        return Error{"coil " + CoilName(coil) +
                     ": the seed transform works at zero height only (use accurate)"};
      }
      SeedPlan p;
      p.hcp = coil.orientation == Orientation::kHCP;
      p.spacing = coil.spacing;
      p.frequency = coil.frequency;
      // Formed with the seed's own pi and mu0, the ones SeedHalfSpaceValue uses too, so that the
      // filtered sum and the closed form added to it rest on the same constants.
      p.q_per_sigma = 2.0 * kSeedPi * kSeedMu0 * coil.frequency;
      p.count = p.hcp ? 51 : 38;
      const double a = p.hcp ? detail::kSeedShiftJ0 : detail::kSeedShiftJ1;
      // Wavenumbers are filled for all 64 entries, beyond the 51 or 38 that the filter has,
      // because PlainEvaluate rounds its sample count up and reads past count.
      for (int k = 0; k < 64; ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        // Gives lambda = (e^a / s) 10^(-k/10): ten samples per decade, falling as k grows, so k =
        // 10 has a tenth of the wavenumber of k = 0. The product lambda s depends on k alone,
        // which lets one filter serve every spacing.
        const double lam_exponent =
            static_cast<double>(k) * std::log(10.0) / 10.0 + (std::log(coil.spacing) - a);
        const double lam = std::exp(-lam_exponent);
        p.lam[kk] = lam;
        p.lam2[kk] = lam * lam;
        if (k < p.count) {
          p.weight[kk] = p.hcp ? detail::kSeedJ0[kk] : detail::kSeedJ1[kk];
        }
        // Folds the factor in front of the kernel, s^2 lambda^2 for HCP and s lambda for VCP, into
        // the weight with its sign. SeedDerivatives forms the same product from weight by itself,
        // so the two must change together.
        p.kernel_weight[kk] = p.hcp ? -p.weight[kk] * (coil.spacing * coil.spacing * p.lam2[kk])
                                    : -p.weight[kk] * (lam * coil.spacing);
      }
      impl->seed.push_back(p);
    }
    return Forward(std::move(impl));
  }

  const detail::QuadratureNodes& nodes =
      transform == Transform::kSearch      ? detail::SearchNodes()
      : transform == Transform::kSearchEca        ? detail::SearchEcaNodes()
      : transform == Transform::kPosteriorEca     ? detail::PosteriorEcaNodes()
      : transform == Transform::kPosteriorEcaWide ? detail::PosteriorEcaWideNodes()
                                                  : detail::AccurateNodes();
  const std::size_t n = nodes.x.size();
  // Rounds the node count up to a whole number of pads: with a pad of 8, 61 nodes would give (61 +
  // 7) / 8 * 8 = 64 samples. The vectors below have this padded length.
  const std::size_t padded = (n + detail::kSamplePad - 1) / detail::kSamplePad * detail::kSamplePad;
  impl->max_samples = padded;
  for (std::size_t c = 0; c < coils.size(); ++c) {
    const Coil& coil = coils[c];
    std::size_t g = 0;
    // Coils of one spacing and frequency share a group whatever their height or orientation, since
    // those enter the weights and not the reflection coefficient. The doubles are compared
    // exactly, so omega_mu0 has to be formed by the same expression here and where it is stored.
    while (g < impl->groups.size() && !(impl->groups[g].spacing == coil.spacing &&
                                        impl->groups[g].omega_mu0 ==
                                            2.0 * kPi * coil.frequency * kMu0)) {
      ++g;
    }
    if (g == impl->groups.size()) {
      Group group;
      group.spacing = coil.spacing;
      group.omega_mu0 = 2.0 * kPi * coil.frequency * kMu0;
      for (std::size_t i = 0; i < padded; ++i) {
        // The padding repeats the last node, so the kernels meet an ordinary wavenumber there; its
        // weight is zero, so it adds nothing to a sum.
        const double lam = nodes.x[std::min(i, n - 1)] / coil.spacing;
        group.lam.push_back(lam);
        group.lam2.push_back(lam * lam);
      }
      impl->groups.push_back(std::move(group));
    }
    impl->groups[g].coils.push_back(c);
    AccuratePlan plan;
    plan.group = g;
    // The closed forms take no height and cover HCP and VCP only, so a raised coil or a PRP coil
    // is summed from the full reflection coefficient.
    plan.subtract_half_space = coil.height == 0.0 && coil.orientation != Orientation::kPRP;
    if (plan.subtract_half_space) impl->groups[g].has_half_space = true;
    // With this scale gamma1 s = gamma_scale sqrt(i sigma1), so the earth enters the half-space
    // closed forms through sigma1 alone.
    plan.gamma_scale = coil.spacing * std::sqrt(2.0 * kPi * coil.frequency * kMu0);
    if (plan.subtract_half_space) {
      auto& scales = impl->half_spaces;
      std::size_t k = 0;
      while (k < scales.size() && scales[k].gamma_scale != plan.gamma_scale) ++k;
      // Coils with an equal scale share one evaluation per earth, even across groups: twice the
      // spacing at a quarter of the frequency gives the same s sqrt(f). The flags gather which
      // orientations the scale has to serve. Rounding may keep two such scales apart, which costs
      // time but changes no reading.
      if (k == scales.size()) scales.push_back({plan.gamma_scale});
      (coil.orientation == Orientation::kHCP ? scales[k].hcp : scales[k].vcp) = true;
      plan.half_space = k;
    }
    // The loop below stops at n, so the padded entries keep the weight zero.
    plan.w.assign(padded, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double x = nodes.x[i];
      // This is e^(-2 lambda h) with lambda = x/s; at zero height it is 1 and the weights do not
      // depend on the spacing.
      const double decay = std::exp(-2.0 * x * coil.height / coil.spacing);
      // With lambda = x/s:
      //   HCP: Hs/Hp = -s^3 integral R lambda^2 e^{-2 lambda h} J0(lambda s) dlambda,
      //   VCP: Hs/Hp = -s^2 integral R lambda e^{-2 lambda h} J1(lambda s) dlambda,
      //   PRP: Hs/Hp = -s^3 integral R lambda^2 e^{-2 lambda h} J1(lambda s) dlambda,
      // each -integral g(x) J(x) dx with g = R x^2 e (x e for VCP).
      double v = 0.0;
      switch (coil.orientation) {
        case Orientation::kHCP:
          v = -x * x * nodes.j0[i];
          break;
        case Orientation::kVCP:
          v = -x * nodes.j1[i];
          break;
        case Orientation::kPRP:
          v = -x * x * nodes.j1[i];
          break;
      }
      plan.w[i] = nodes.w[i] * v * decay;
    }
    impl->accurate.push_back(std::move(plan));
  }
  for (Group& group : impl->groups) {
    // Rows that take out the half-space come first, so that GroupValues can sum each kind in one
    // contiguous block of weights. For coils 0 (PRP), 1 (HCP) and 2 (VCP) in a group, the latter
    // two at zero height, rows becomes 1, 2, 0 and half_space_rows is 2; rows is thus the way back
    // from a row to its coil.
    for (const bool half_space : {true, false}) {
      for (const std::size_t c : group.coils) {
        if (impl->accurate[c].subtract_half_space != half_space) continue;
        group.rows.push_back(c);
        group.w.insert(group.w.end(), impl->accurate[c].w.begin(), impl->accurate[c].w.end());
      }
      if (half_space) group.half_space_rows = group.rows.size();
    }
  }
  // The nodes as they stand, x = lambda s, are the wavenumbers in units of the spacing and so are
  // common to all groups.
  for (std::size_t i = 0; i < padded; ++i) {
    const double x = nodes.x[std::min(i, n - 1)];
    impl->unit_lam.push_back(x);
    impl->unit_lam2.push_back(x * x);
  }
  for (std::size_t g = 0; g < impl->groups.size(); ++g) {
    Group& group = impl->groups[g];
    // In units of the spacing a layer's term is x^2 + i omega mu0 s^2 sigma, so groups with an
    // equal product differ only in their thicknesses over s. Such a family goes through the kernel
    // in one call.
    group.omega_mu0_s2 = group.omega_mu0 * group.spacing * group.spacing;
    std::size_t f = 0;
    // Comparing with the first member is enough, since a group joins a family only when its
    // product equals that one exactly.
    while (f < impl->families.size() &&
           impl->groups[impl->families[f].front()].omega_mu0_s2 != group.omega_mu0_s2) {
      ++f;
    }
    if (f == impl->families.size()) impl->families.emplace_back();
    impl->families[f].push_back(g);
    // The largest family sets the size of the sample buffers in the workspace, which hold one
    // stretch of samples per member.
    impl->max_family = std::max(impl->max_family, impl->families[f].size());
  }
  return Forward(std::move(impl));
}

namespace detail {

// The result counts from 1, and callers subtract 1 to index the filter. HCP depends on the top
// thickness over the spacing alone: spacing 1 and thickness 0.004 give 4 ln 4 + 1 = 6.5, so 6. VCP
// depends on the lowest resistivity, the spacing and the frequency.
int SeedStartIndex(const Coil& coil, const EarthView& earth) {
  const std::size_t layers = earth.layers();
  if (coil.orientation == Orientation::kHCP) {
    // The thinner the top layer against the spacing, the more of the
    // largest wavenumbers the layered correction needs:
    // trunc(4 ln(THICK(1) 1000 / s) + 1), in 1..23. A half-space has no
    // correction, so its start does not matter.
    if (layers < 2) return 23;
    // The cap lies below the largest float, because converting a double beyond that range is
    // undefined. A thickness too small for a float becomes 0, whose logarithm is minus infinity,
    // and the start is then 1.
    const double t1 = static_cast<double>(
        static_cast<float>(std::min(earth.thickness[0], static_cast<double>(3.0e38F))));
    const double x = 4.0 * std::log(t1 * 1000.0 / coil.spacing) + 1.0;
    // The limits are tested before the conversion, so that a huge or infinite x never reaches the
    // cast to int.
    return x >= 23.0 ? 23 : (x < 1.0 ? 1 : static_cast<int>(x));
  }
  // The lowest resistivity, capped at 1e7 ohm-m and kept as a 32-bit real:
  // trunc(1.3 ln(RMIN 1e9 / (s^2 f)) - 2), in 1..12. A resistivity of 1e7 or
  // more rounds to a 32-bit value not below the cap, so it never lowers it.
  float rmin = 1.0e7F;
  for (std::size_t k = 0; k < layers; ++k) {
    const double rho = 1.0 / earth.conductivity[k];
    if (rho < 1.0e7) {
      const float rho_f = static_cast<float>(rho);
      if (rmin > rho_f) rmin = rho_f;
    }
  }
  // For a lowest resistivity of 10, a spacing of 10 and a frequency of 10000 the argument is 1e10
  // / 1e6 = 1e4, and 1.3 * 9.21 - 2 = 9.97 is cut to 9.
  const double x =
      1.3 * std::log(static_cast<double>(rmin) * 1.0e9 / (coil.spacing * coil.spacing * coil.frequency)) -
      2.0;
  return x >= 12.0 ? 12 : (x < 1.0 ? 1 : static_cast<int>(x));
}

}  // namespace detail

namespace {

// The closed form's partials in the tapered terms' coefficients, for the
// derivatives by the chain rule: out[m] = dF/dc_m, out[count + m] =
// dF/d(2 z_m), out[2 count] = dF/d(2 b); with T(a) the integral above and
//   HCP: T' = -a/r^3,  VCP: T' = -s/(r (r + a)).
void TaperedClosedFormPartials(const TaperedTerms<Cd>& t, double s, Orientation o, Cd* out) {
  const bool hcp = o == Orientation::kHCP;
  // Returns T(a) and leaves T'(a) in slope. The VCP form s/(r + a) equals (r - a)/s, but does not
  // subtract nearly equal numbers when a is much larger than s.
  auto term = [&](Cd a, Cd& slope) {
    const Cd r = detail::Sqrt(a * a + s * s);
    if (hcp) {
      const Cd inv = 1.0 / r;
      slope = -a * inv * inv * inv;
      return inv;
    }
    const Cd inv = 1.0 / (r + a);
    slope = -s * inv / r;
    return s * inv;
  };
  const double scale = hcp ? -s * s * s : -s * s;
  const std::size_t count = static_cast<std::size_t>(t.count);
  Cd d_two_b(0.0);
  for (std::size_t m = 0; m < count; ++m) {
    const Cd a = t.two_z[m];
    Cd s0;
    Cd s1;
    Cd s2;
    // Each term carries the taper (1 - e^(-2 b lambda))^2, whose expansion 1 - 2 e^(-2 b lambda) +
    // e^(-4 b lambda) gives the three shifted values of T.
    const Cd v = term(a, s0) - 2.0 * term(a + t.two_b, s1) + term(a + 2.0 * t.two_b, s2);
    out[m] = scale * v;
    out[count + m] = scale * t.c[m] * (s0 - 2.0 * s1 + s2);
    // Only the second and third values depend on 2 b, and the third moves twice as fast, hence 2
    // T'(a + 4 b) - 2 T'(a + 2 b).
    d_two_b += t.c[m] * (2.0 * s2 - 2.0 * s1);
  }
  out[2 * count] = scale * d_two_b;
}

// The group's tapered terms, m2t[k] = -2 t_k, built in made; none (and
// nothing built) unless a coil takes out the half-space and the top
// interface is shallow.
const TaperedTerms<Cd>& GroupTaper(const Group& group, const EarthView& earth, const double* m2t,
                                   TaperedTerms<Cd>& made) {
  // Static, so that the reference returned stays valid after the call.
  static const TaperedTerms<Cd> none;
  const int layers = static_cast<int>(earth.layers());
  // With m2t[0] = -2 t_1 this asks whether t_1 >= kShallowInterface s. PlainEvaluate repeats the
  // test to foresee which closed forms will be wanted, so the two must stay alike.
  if (!group.has_half_space || layers < 2 ||
      -m2t[0] >= 2.0 * kShallowInterface * group.spacing) {
    return none;
  }
  std::array<Cd, kMaxLayers> iq;
  std::array<Cd, kMaxLayers> m2tc;
  for (int k = 0; k < layers; ++k) {
    const std::size_t kk = static_cast<std::size_t>(k);
    iq[kk] = Cd(0.0, group.omega_mu0 * earth.conductivity[kk]);  // i omega mu0 sigma_k
    // The half-space has no thickness, and PlainEvaluate leaves its last m2t entry unset on this
    // path, so that entry must not be read.
    m2tc[kk] = k + 1 < layers ? m2t[k] : 0.0;
  }
  detail::FillTapered(layers, iq.data(), m2tc.data(), group.spacing, made);
  return made;
}

// The readings of one group's coils from R at its samples, in r_*, and
// Gamma1, in ws.g_*: the weighted sums of the coils that take out the
// half-space (less Gamma1 or the tapered terms) in one pass, the others'
// in another.
void GroupValues(const Forward::Impl& f, const Group& group, const TaperedTerms<Cd>& tapered,
                 const EarthView& earth, Workspace::Impl& ws, const double* r_re,
                 const double* r_im, Cd* out) {
  // This is the padded count, which is also the stride between the rows of group.w.
  const std::size_t n = group.lam.size();
  if (tapered.count > 0) {
    std::array<double, kMaxLayers> c_re;
    std::array<double, kMaxLayers> c_im;
    std::array<double, kMaxLayers> two_z;
    for (int m = 0; m < tapered.count; ++m) {
      const std::size_t mm = static_cast<std::size_t>(m);
      c_re[mm] = tapered.c[mm].real();
      c_im[mm] = tapered.c[mm].imag();
      two_z[mm] = tapered.two_z[mm].real();
    }
    // The tapered terms are sampled at the group's true wavenumbers, not in units of the spacing,
    // since their depths and taper are in metres here.
    detail::BornSamples(group.lam.data(), n, tapered.count, c_re.data(), c_im.data(),
                        two_z.data(), tapered.two_b.real(), ws.a_re.data(), ws.a_im.data());
  }
  const std::size_t rows = group.rows.size();
  const std::size_t less = group.half_space_rows;
  if (ws.row_sums.size() < rows) ws.row_sums.resize(rows);
  Cd* sums = ws.row_sums.data();
  // Sums w (R - g), where g is the tapered terms if there are any and Gamma1 otherwise. What is
  // taken off under the sum is added back in closed form below, so the quadrature deals only with
  // the remainder.
  if (less > 0) {
    const bool born = tapered.count > 0;
    detail::WeightedSums(group.w.data(), less, r_re, r_im, born ? ws.a_re.data() : ws.g_re.data(),
                         born ? ws.a_im.data() : ws.g_im.data(), n, sums);
  }
  if (rows > less) {
    // The remaining rows begin right after the first block of weights, and the null pointers say
    // that nothing is taken off R.
    detail::WeightedSums(group.w.data() + less * n, rows - less, r_re, r_im, nullptr, nullptr, n,
                         sums + less);
  }
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t c = group.rows[row];
    if (row >= less) {
      out[c] = sums[row];
    } else if (tapered.count > 0) {
      // Must be the integral of exactly those terms that BornSamples gave for the sum, or the
      // reading would be off by the difference.
      out[c] = sums[row] + TaperedClosedForm(tapered, group.spacing, f.coils[c].orientation);
    } else {
      Cd sum = sums[row];
      // Over a non-conducting top layer Gamma1 is zero, so there is nothing to add back and the
      // closed form is not formed.
      if (earth.conductivity[0] != 0.0) {
        const detail::HalfSpaceReadings& h = f.HalfSpaceValues(c, earth.conductivity[0], ws);
        sum += f.coils[c].orientation == Orientation::kHCP ? h.hcp : h.vcp;
      }
      out[c] = sum;
    }
  }
}

}  // namespace


namespace {

// The HCP half-space closed form of the seed transform, step by step as the
// interactive program forms it (its complex root and powers by way of the
// logarithm, quotients with the squares in extended range), so that its
// rounding is the program's: over resistive ground Z/Zo - 1 is a
// difference of nearly equal numbers and the rounding is the result's
// leading error.
struct ProgramComplex {
  double re;
  double im;
};
ProgramComplex operator+(ProgramComplex a, ProgramComplex b) { return {a.re + b.re, a.im + b.im}; }
ProgramComplex operator-(ProgramComplex a, ProgramComplex b) { return {a.re - b.re, a.im - b.im}; }
// The four products are written out so that the rounding is fixed by this order; regrouping them
// could change the last bits.
ProgramComplex operator*(ProgramComplex x, ProgramComplex y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}
// The norm and the numerators are kept in long double and each part is rounded to double once, at
// the end. Where long double is no wider than double, the last bits may differ.
ProgramComplex operator/(ProgramComplex num, ProgramComplex den) {
  const long double a = den.re;
  const long double b = den.im;
  const long double c = num.re;
  const long double d = num.im;
  const long double norm = a * a + b * b;
  return {static_cast<double>((c * a + d * b) / norm), static_cast<double>((d * a - c * b) / norm)};
}
ProgramComplex ProgramExp(ProgramComplex z) {
  const double scale = std::exp(z.re);
  return {scale * std::cos(z.im), scale * std::sin(z.im)};
}
// The real part is ln|z| as half the logarithm of the squared modulus, which spares a square root.
// Zero would give minus infinity, so SeedHalfSpaceValue turns it away first.
ProgramComplex ProgramLog(ProgramComplex z) {
  return {std::log(z.re * z.re + z.im * z.im) / 2.0, std::atan2(z.im, z.re)};
}
// Goes through the logarithm even for k = 2 and 3. Plain products would be equal in exact
// arithmetic but round differently.
ProgramComplex ProgramPow(ProgramComplex z, int k) {
  return ProgramExp(ProgramComplex{static_cast<double>(k), 0.0} * ProgramLog(z));
}

// Z/Zo - 1 = 2 (9 - e^-C P) / C^2 - 1, B = s^2 mu0 2 pi f / RESIST(1),
// C = sqrt(i B), P = ((9 + 9C) + 4C^2) + C^3.
Cd SeedHalfSpaceValue(double s, double f, double rho) {
  // The order of these factors belongs to the rounding that is to be kept, though any order gives
  // the same number on paper.
  const double b = s * s * kSeedMu0 * 2.0 * kSeedPi * f / rho;
  // An infinite resistivity, or one so large that the quotient underflows, gives no response;
  // going on would take the logarithm of zero and divide by C^2 = 0.
  if (b == 0.0) return 0.0;
  const ProgramComplex log_ib = ProgramLog({0.0, b});
  // Halving the logarithm of i B gives the root at an angle of pi/4. Its real part is positive, so
  // e^-C decays.
  const ProgramComplex c = ProgramExp({log_ib.re / 2.0, log_ib.im / 2.0});
  const ProgramComplex c2 = ProgramPow(c, 2);
  const ProgramComplex p = ((ProgramComplex{9.0, 0.0} + ProgramComplex{9.0, 0.0} * c) +
                            ProgramComplex{4.0, 0.0} * c2) +
                           ProgramPow(c, 3);
  // For small C the bracket is close to C^2 / 2. With s = 1, f = 10000 and rho = 100, B is about
  // 7.9e-4, so a result of size 4e-4 is left from numbers near 9 and about four decimal digits are
  // lost.
  const ProgramComplex z = ProgramComplex{2.0, 0.0} *
                           (ProgramComplex{9.0, 0.0} - ProgramExp({-c.re, -c.im}) * p) / c2;
  return {z.re - 1.0, z.im};
}

}  // namespace

namespace detail {

// Only the real part of rho is read, so the complex argument has to hold a plain resistivity.
Cd SeedHalfSpace(double s, double f, Cd rho) { return SeedHalfSpaceValue(s, f, rho.real()); }

// The derivative along ln sigma1 from the closed form's own derivative.
Dual SeedHalfSpace(double s, double f, const Dual& rho) {
  // The value follows the program's steps, so that it agrees with the value overload to the last
  // bit, while the tangent comes from the general closed form in dual numbers. It runs along
  // whatever rho.d holds: SeedDerivatives passes -rho, which makes it the slope along ln sigma1.
  const Cd value = SeedHalfSpaceValue(s, f, rho.v.real());
  const Dual c = detail::Sqrt(Dual(Cd(0.0, s * s * kSeedMu0 * 2.0 * kSeedPi * f)) / rho);
  return {value, detail::HalfSpaceHcp(c).d};
}

}  // namespace detail


namespace {

// The parameter's tangents of iq_k and m2t_k: d iq / d ln sigma = iq,
// d m2t / d ln t = m2t.
void TangentsAlong(int layers, int param, const Cd* iq, const Cd* m2t, Dual* iq_d, Dual* m2t_d) {
  // Parameters 0 to layers - 1 are the conductivities and the next layers - 1 the thicknesses.
  // With 3 layers, param 1 is ln sigma_2 and param 3 is ln t_1; the largest param is 4, so the
  // last m2t entry never gets a tangent.
  for (int k = 0; k < layers; ++k) {
    iq_d[k] = Dual(iq[k], param == k ? iq[k] : Cd(0.0));
    m2t_d[k] = Dual(m2t[k], param == layers + k ? m2t[k] : Cd(0.0));
  }
}

}  // namespace


// Per coil the samples' gradients are summed with the coil's weights,
// sum_i w_i dR_i/d iq_k and d m2t_k, then scaled by the parameters' own
// tangents. The tapered terms g_i enter by their partials in their
// coefficients theta = (c_m, 2 z_m, 2 b), likewise summed, times dtheta/dp
// from the tapered terms in dual numbers (cheap: once per parameter, not
// per sample). R and Gamma1 come from the same sweep, so the values are
// those of Run.
void Forward::Impl::AccurateDerivatives(const EarthView& earth, Workspace::Impl& ws, Cd* values,
                                        Cd* d) const {
  const int layers = static_cast<int>(earth.layers());
  const std::size_t nl = earth.layers();
  // One parameter per conductivity and one per thickness, the half-space having none. The
  // derivatives lie coil by coil, with parameter p of coil c at d[c * params + p].
  const std::size_t params = 2 * nl - 1;
  const std::size_t sums = 2 * nl;  // per coil, as ReflectionGradientSums gives them
  ws.Samples(max_samples * max_family);
  // The closed forms are cached without regard to sigma1, so those of the previous earth have to
  // be dropped before any is asked for.
  ws.ClearHalfSpaces(half_spaces.size());
  std::array<double, kMaxLayers> q{};
  std::array<double, kMaxLayers> m2t{};
  std::array<double, kMaxLayers> q_ref{};
  for (std::size_t k = 0; k + 1 < nl; ++k) m2t[k] = -2.0 * earth.thickness[k];
  ws.family_m2t.resize(max_family * nl);
  for (const std::vector<std::size_t>& family : families) {
    // The samples in units of the spacing (see Group).
    const double omega_mu0_s2 = groups[family.front()].omega_mu0_s2;
    const std::size_t n = unit_lam.size();
    for (std::size_t k = 0; k < nl; ++k) q_ref[k] = omega_mu0_s2 * earth.conductivity[k];
    ws.set_w.clear();
    ws.set_rows.clear();
    ws.set_grad.clear();
    std::size_t all_rows = 0;
    for (std::size_t j = 0; j < family.size(); ++j) {
      const Group& group = groups[family[j]];
      // Row j holds group j's -2 t_k / s. The members of a family differ in the kernel only by
      // this row, and its last entry is zero for the half-space.
      double* tj = ws.family_m2t.data() + j * nl;
      for (std::size_t k = 0; k + 1 < nl; ++k) tj[k] = m2t[k] / group.spacing;
      tj[nl - 1] = 0.0;
      ws.set_w.push_back(group.w.data());
      ws.set_rows.push_back(group.rows.size());
      all_rows += group.rows.size();
    }
    // Sized for the whole family before any pointer into it is taken, since a later resize could
    // move the storage under set_grad.
    ws.grad.resize(all_rows * sums);
    // The blocks follow one another: with 3 layers (6 sums per row) and groups of 2 and 3 rows,
    // they start at 0 and 12.
    for (std::size_t j = 0, at = 0; j < family.size(); at += ws.set_rows[j] * sums, ++j) {
      ws.set_grad.push_back(ws.grad.data() + at);
    }
    const std::size_t scratch = detail::GradientScratchSize(layers, all_rows);
    if (ws.kernel_scratch.size() < scratch) ws.kernel_scratch.resize(scratch);
    const detail::PlainEarth pe{layers, q_ref.data(), ws.family_m2t.data()};
    detail::ReflectionGradientFamily(unit_lam.data(), unit_lam2.data(), n, pe, family.size(),
                                     ws.family_m2t.data(), ws.set_w.data(), ws.set_rows.data(),
                                     ws.kernel_scratch.data(), ws.set_grad.data(),
                                     ws.r_re.data(), ws.r_im.data(), ws.g_re.data(),
                                     ws.g_im.data());
    for (std::size_t j = 0; j < family.size(); ++j) {
      const Group& group = groups[family[j]];
      const double* m2t_ref = ws.family_m2t.data() + j * nl;
      // Unlike q_ref this is not scaled by s^2, because FillTapered is given the spacing itself
      // and works with thicknesses in metres.
      for (std::size_t k = 0; k < nl; ++k) q[k] = group.omega_mu0 * earth.conductivity[k];
      // The reference may point to ws.tapered, which the next group overwrites, so it is good only
      // within this pass of the loop.
      const TaperedTerms<Cd>& tapered = GroupTaper(group, earth, m2t.data(), ws.tapered);
      const std::size_t rows = group.rows.size();
      const std::size_t count = static_cast<std::size_t>(tapered.count);
      const std::size_t tapered_scratch = detail::TaperedScratchSize(tapered.count, rows);
      // Growing the scratch is harmless to the gradient sums still to be read below, as those lie
      // in ws.grad.
      if (ws.kernel_scratch.size() < tapered_scratch) ws.kernel_scratch.resize(tapered_scratch);
      GroupValues(*this, group, tapered, earth, ws, ws.r_re.data() + j * n,
                  ws.r_im.data() + j * n, values);
      for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t c = group.rows[row];
        const AccuratePlan& plan = accurate[c];
        const Cd* acc = ws.set_grad[j] + row * sums;
        Cd* dc = d + c * params;
        // Where the half-space's closed form stands in, the samples carry R - Gamma1.
        const bool less_gamma1 = plan.subtract_half_space && tapered.count == 0;
        // The last of the sums is the slope in iq_0 with Gamma1's share taken out. Multiplying by
        // i q_ref turns a slope in iq into one along ln sigma, and q_ref fits because the kernel
        // ran in units of the spacing; logarithmic slopes do not depend on that scaling.
        dc[0] = (less_gamma1 ? acc[sums - 1] : acc[0]) * Cd(0.0, q_ref[0]);
        for (std::size_t k = 1; k < nl; ++k) dc[k] = acc[k] * Cd(0.0, q_ref[k]);
        for (std::size_t k = 0; k + 1 < nl; ++k) dc[nl + k] = acc[nl + k] * Cd(m2t_ref[k]);
        // Puts back the slope of Gamma1's closed form. It belongs to the first conductivity alone,
        // since Gamma1 depends on no other layer.
        if (less_gamma1 && earth.conductivity[0] != 0.0) {
          const detail::HalfSpaceReadings& h = HalfSpaceSlopes(c, earth.conductivity[0], ws);
          dc[0] += coils[c].orientation == Orientation::kHCP ? h.d_hcp : h.d_vcp;
        }
      }
      // From here on only the tapered terms are dealt with. Their rows have so far received the
      // slope of the full R, and the loops below add the rest.
      if (tapered.count == 0) continue;
      std::array<double, kMaxLayers> two_z{};
      for (std::size_t m = 0; m < count; ++m) two_z[m] = tapered.two_z[m].real();
      // The three stretches of length count belong to the coefficients c_m, to the depths 2 z_m
      // and to 2 b, in that order.
      const std::size_t per_coil = 3 * count;
      ws.tapered_sums.resize(group.half_space_rows * per_coil);
      detail::TaperedGradientSums(group.lam.data(), n, tapered.count, two_z.data(),
                                  tapered.two_b.real(), group.w.data(), group.half_space_rows,
                                  ws.kernel_scratch.data(), ws.tapered_sums.data());
      std::array<Cd, kMaxLayers> iq;
      std::array<Cd, kMaxLayers> m2tc;
      for (std::size_t k = 0; k < nl; ++k) {
        iq[k] = Cd(0.0, q[k]);
        m2tc[k] = k + 1 < nl ? m2t[k] : 0.0;
      }
      std::array<Dual, kMaxLayers> iq_d;
      std::array<Dual, kMaxLayers> m2t_d;
      const std::size_t per_row = 2 * count + 1;
      ws.tapered_partials.resize(group.half_space_rows * per_row);
      // The partials of the closed form do not depend on the parameter, so they are formed once
      // per row, ahead of the loop over parameters.
      for (std::size_t row = 0; row < group.half_space_rows; ++row) {
        TaperedClosedFormPartials(tapered, group.spacing, coils[group.rows[row]].orientation,
                                  ws.tapered_partials.data() + row * per_row);
      }
      TaperedTerms<Dual> td;
      for (std::size_t p = 0; p < params; ++p) {
        TangentsAlong(layers, static_cast<int>(p), iq.data(), m2tc.data(), iq_d.data(),
                      m2t_d.data());
        // Gives the tapered terms again, now with their tangents along parameter p, which are then
        // combined with the sums and partials for each coil.
        detail::FillTapered(layers, iq_d.data(), m2t_d.data(), group.spacing, td);
        for (std::size_t row = 0; row < group.half_space_rows; ++row) {
          const std::size_t c = group.rows[row];
          const double* ts = ws.tapered_sums.data() + row * per_coil;
          // dg/dc_m, dg/d(2 z_m) = -c_m lambda dg/dc_m,
          // dg/d(2 b) = sum_m c_m 2 T e^{-2 b lambda} e^{-2 z_m lambda}.
          const Cd* closed = ws.tapered_partials.data() + row * per_row;
          Cd d_two_b(0.0);
          Cd dg(0.0);
          // The partial in 2 b stands after the count partials in c_m and the count partials in 2
          // z_m.
          Cd d_closed = closed[2 * count] * td.two_b.d;
          for (std::size_t m = 0; m < count; ++m) {
            d_two_b += tapered.c[m] * ts[2 * count + m];
            dg += ts[m] * td.c[m].d - tapered.c[m] * ts[count + m] * td.two_z[m].d;
            d_closed += closed[m] * td.c[m].d + closed[count + m] * td.two_z[m].d;
          }
          dg += d_two_b * td.two_b.d;
          // The reading is sum w (R - g) plus the closed form of g, so the slope of the sampled g
          // is subtracted and that of its integral added. The entry already holds the slope of R,
          // hence the +=.
          d[c * params + p] += d_closed - dg;
        }
      }
    }
  }
}

// Differentiates the same sum that PlainEvaluate forms for the seed transform, so the start index,
// the weights and the closed form have to match it term by term. Slopes are first gathered per
// iq_k and m2t_k and scaled to logarithmic ones at the end.
void Forward::Impl::SeedDerivatives(const EarthView& earth, Workspace::Impl& ws, Cd* d) const {
  const int layers = static_cast<int>(earth.layers());
  const std::size_t nl = earth.layers();
  const std::size_t params = 2 * nl - 1;
  ws.grad.assign(2 * nl, Cd(0.0));
  Cd* acc = ws.grad.data();
  std::array<Cd, kMaxLayers> m2t{};
  for (std::size_t k = 0; k + 1 < nl; ++k) m2t[k] = Cd(-2.0 * earth.thickness[k]);
  detail::ReflectionGradient g;
  for (std::size_t c = 0; c < seed.size(); ++c) {
    const SeedPlan& p = seed[c];
    std::fill(acc, acc + 2 * nl, Cd(0.0));
    Cd* dc = d + c * params;
    std::fill(dc, dc + params, Cd(0.0));
    if (p.hcp) {
      // The closed form along ln sigma1: d RESIST / d ln sigma = -RESIST.
      const double rho = 1.0 / earth.conductivity[0];
      dc[0] = SeedHalfSpace(p.spacing, p.frequency, Dual(Cd(rho), Cd(-rho))).d;
      // Over a single layer R equals Gamma1, so the closed form is the whole HCP reading and no
      // samples are needed.
      if (layers == 1) continue;
    }
    // Q = 2 pi mu0 f / RESIST.
    std::array<Cd, kMaxLayers> iq{};
    for (std::size_t k = 0; k < nl; ++k) {
      // Divides by 1/sigma instead of multiplying by sigma, so that q rounds as it does in
      // PlainEvaluate.
      iq[k] = Cd(0.0, p.q_per_sigma / (1.0 / earth.conductivity[k]));
    }
    // The start index moves in whole steps as the earth changes; the derivative treats it as
    // fixed, at the value used for the reading itself.
    const int nstart = detail::SeedStartIndex(
        {p.hcp ? Orientation::kHCP : Orientation::kVCP, p.spacing, p.frequency, 0.0}, earth);
    const double ss2 = p.spacing * p.spacing;
    // Runs over the true filter length without padding: a VCP start of 9 means indices 8 to 37,
    // which is 30 terms.
    for (int j = nstart - 1; j < p.count; ++j) {
      const std::size_t jj = static_cast<std::size_t>(j);
      const double lam = p.lam[jj];
      const double lam2 = p.lam2[jj];
      detail::GradientOfReflection<true>(lam, lam2, layers, iq.data(), m2t.data(), g);
      // HCP: K = -(R - Gamma1) s^2 lambda^2; VCP: K = -R lambda s.
      const double w = p.hcp ? -p.weight[jj] * ss2 * lam2 : -p.weight[jj] * lam * p.spacing;
      // For HCP the closed form already holds Gamma1's slope, so the samples give only what is
      // left. Just iq_0 needs this, the other slopes being the same for R and R - Gamma1.
      acc[0] += w * (p.hcp ? g.d_iq0_less_gamma1 : g.d_iq[0]);
      for (std::size_t k = 1; k < nl; ++k) acc[k] += w * g.d_iq[k];
      for (std::size_t k = 0; k + 1 < nl; ++k) acc[nl + k] += w * g.d_m2t[k];
    }
    // Since iq_k is proportional to sigma_k and m2t_k to t_k, multiplying by each gives the slopes
    // along ln sigma_k and ln t_k.
    for (std::size_t k = 0; k < nl; ++k) dc[k] += acc[k] * iq[k];
    for (std::size_t k = 0; k + 1 < nl; ++k) dc[nl + k] += acc[nl + k] * m2t[k];
  }
}

// Writes one reading per coil, in coil order, for an earth that the caller has already validated.
// Non-finite results are passed on as they are; the callers test them with CheckResponses.
void Forward::Impl::PlainEvaluate(const EarthView& earth, Workspace::Impl& ws, Cd* out) const {
  const int layers = static_cast<int>(earth.layers());
  // Only the first `layers` entries are written and read: not cleared, as
  // this runs for every earth.
  std::array<double, kMaxLayers> q;
  std::array<double, kMaxLayers> m2t;
  // Holds pointers into q and m2t, so values written to these arrays later are what the kernel
  // sees. Only the seed branch uses it; the other builds its own from the scaled arrays.
  detail::PlainEarth pe{layers, q.data(), m2t.data()};
  if (transform == Transform::kSeed) {
    for (int k = 0; k < layers; ++k) {
      const std::size_t kk = static_cast<std::size_t>(k);
      m2t[kk] = k + 1 < layers ? -(2.0 * earth.thickness[kk]) : 0.0;
    }
    for (std::size_t c = 0; c < seed.size(); ++c) {
      const SeedPlan& p = seed[c];
      Cd sum(0.0);
      if (p.hcp) {
        // The HCP reading starts from the half-space and the filter adds the effect of the
        // layering. VCP has no such split: its sum starts at zero and runs even over a single
        // layer.
        sum = SeedHalfSpace(p.spacing, p.frequency, Cd(1.0 / earth.conductivity[0]));
        if (layers == 1) {
          out[c] = sum;
          continue;
        }
      }
      // Q = 2 pi mu0 f / RESIST, RESIST = 1/sigma.
      for (int k = 0; k < layers; ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        q[kk] = p.q_per_sigma / (1.0 / earth.conductivity[kk]);
      }
      const int start = detail::SeedStartIndex(
                            {p.hcp ? Orientation::kHCP : Orientation::kVCP, p.spacing,
                             p.frequency, 0.0},
                            earth) -
                        1;
      // The count from the start index is rounded up to whole pads: start 8 of 38 leaves 30
      // samples, which a pad of 8 would make 32.
      const std::size_t n = (static_cast<std::size_t>(p.count - start) + detail::kSamplePad - 1) /
                            detail::kSamplePad * detail::kSamplePad;
      const std::size_t s0 = static_cast<std::size_t>(start);
      sum += detail::SeedSum(p.lam.data() + s0, p.lam2.data() + s0, p.kernel_weight.data() + s0,
                             n, pe, p.hcp);
      out[c] = sum;
    }
    return;
  }
  ws.Samples(max_samples * max_family);
  ws.ClearHalfSpaces(half_spaces.size());
  const std::size_t nl = earth.layers();
  for (std::size_t k = 0; k + 1 < nl; ++k) m2t[k] = -2.0 * earth.thickness[k];
  // The closed forms that are sure to be wanted (no tapered terms in their
  // coils' groups) are formed first: a series' one long chain of products
  // then runs beside the vector kernels' work.
  if (!half_spaces.empty() && earth.conductivity[0] != 0.0) {
    // The result is dropped on purpose: HalfSpaceValues keeps it in the workspace, where
    // GroupValues finds it. The condition is the reverse of GroupTaper's, and nl < 2 is tested
    // first because m2t[0] is not set for a single layer.
    for (std::size_t c = 0; c < coils.size(); ++c) {
      const AccuratePlan& plan = accurate[c];
      if (plan.subtract_half_space &&
          (nl < 2 || -m2t[0] >= 2.0 * kShallowInterface * groups[plan.group].spacing)) {
        HalfSpaceValues(c, earth.conductivity[0], ws);
      }
    }
  }
  std::array<double, kMaxLayers> q_ref;
  ws.family_m2t.resize(max_family * nl);
  for (const std::vector<std::size_t>& family : families) {
    // The samples in units of the spacing (see Group).
    const double omega_mu0_s2 = groups[family.front()].omega_mu0_s2;
    const std::size_t n = unit_lam.size();
    for (std::size_t k = 0; k < nl; ++k) q_ref[k] = omega_mu0_s2 * earth.conductivity[k];
    for (std::size_t j = 0; j < family.size(); ++j) {
      double* tj = ws.family_m2t.data() + j * nl;
      // Thicknesses in units of the group's spacing, to match the sample points x = lambda s and
      // q_ref.
      for (std::size_t k = 0; k + 1 < nl; ++k) tj[k] = m2t[k] / groups[family[j]].spacing;
      tj[nl - 1] = 0.0;
    }
    const detail::PlainEarth pe_ref{layers, q_ref.data(), ws.family_m2t.data()};
    detail::ReflectionFamily(unit_lam.data(), unit_lam2.data(), n, pe_ref, family.size(),
                             ws.family_m2t.data(), ws.r_re.data(), ws.r_im.data(),
                             ws.g_re.data(), ws.g_im.data());
    for (std::size_t j = 0; j < family.size(); ++j) {
      const Group& group = groups[family[j]];
      const TaperedTerms<Cd>& tapered = GroupTaper(group, earth, m2t.data(), ws.tapered);
      // The samples of group j start at j * n. Each group writes only its own coils' entries of
      // out, so together the groups fill it once.
      GroupValues(*this, group, tapered, earth, ws, ws.r_re.data() + j * n,
                  ws.r_im.data() + j * n, out);
    }
  }
}

// C = gamma1 s = s sqrt(i omega mu0 sigma1); both orientations in one pass
// where the scale's coils want both.
const detail::HalfSpaceReadings& Forward::Impl::HalfSpaceValues(std::size_t c, double sigma1,
                                                                Workspace::Impl& ws) const {
  // Valid only for a coil whose plan takes out the half-space, as Create sets the index for no
  // other.
  const std::size_t k = accurate[c].half_space;
  detail::HalfSpaceReadings& h = ws.half_space[k];
  // The first coil of a scale pays for the evaluation and the others reuse it. The flag says
  // nothing about sigma1, so it holds for one earth only.
  if (h.values) return h;
  const detail::HalfSpaceScale& scale = half_spaces[k];
  const Cd gs = scale.gamma_scale * detail::Sqrt(Cd(0.0, sigma1));
  if (scale.hcp && scale.vcp) {
    detail::HalfSpaceBoth(gs, h.hcp, h.vcp);
  } else if (scale.hcp) {
    h.hcp = detail::HalfSpaceHcp(gs);
  } else {
    h.vcp = detail::HalfSpaceVcp(gs);
  }
  h.values = true;
  return h;
}

// The slopes along ln sigma1, kept like the values but under a flag of their own, so either can be
// formed first or alone. Coils of both orientations at one scale are again served by one
// evaluation.
const detail::HalfSpaceReadings& Forward::Impl::HalfSpaceSlopes(std::size_t c, double sigma1,
                                                                Workspace::Impl& ws) const {
  const std::size_t k = accurate[c].half_space;
  detail::HalfSpaceReadings& h = ws.half_space[k];
  if (h.slopes) return h;
  const detail::HalfSpaceScale& scale = half_spaces[k];
  const Cd gs = scale.gamma_scale * detail::Sqrt(Cd(0.0, sigma1));
  if (scale.hcp && scale.vcp) {
    detail::HalfSpaceSlopeBoth(gs, h.d_hcp, h.d_vcp);
  } else if (scale.hcp) {
    h.d_hcp = detail::HalfSpaceSlope(Orientation::kHCP, gs);
  } else {
    h.d_vcp = detail::HalfSpaceSlope(Orientation::kVCP, gs);
  }
  h.slopes = true;
  return h;
}

// Reports the first layer, counted from 1, that has no finite resistivity. The test for exactly
// zero is enough because ValidateEarth has already refused negative and non-finite conductivities.
std::optional<Error> Forward::Impl::CheckSeedEarth(const EarthView& earth) const {
  for (std::size_t k = 0; k < earth.layers(); ++k) {
    if (earth.conductivity[k] == 0.0) {
      return Error{"layer " + std::to_string(k + 1) +
                   ": conductivity 0 S/m cannot be used with the seed transform (it works "
                   "with resistivities; use accurate)"};
    }
  }
  return std::nullopt;
}

namespace detail {

// Names the first coil whose reading has an infinite or NaN part. Callers run it before Fill, so a
// failed run leaves the output as it was.
std::optional<Error> CheckResponses(std::span<const Coil> coils, std::span<const Cd> hs) {
  for (std::size_t c = 0; c < coils.size(); ++c) {
    if (!std::isfinite(hs[c].real()) || !std::isfinite(hs[c].imag())) {
      return Error{"coil " + CoilName(coils[c]) + ": the transform gave no finite value"};
    }
  }
  return std::nullopt;
}

// In-phase and quadrature are in parts per thousand: a ratio of 0.002 + 0.015i gives 2 and 15. The
// spans are indexed by coil, so hs and out need at least as many entries as coils.
void Fill(std::span<const Coil> coils, std::span<const Cd> hs, std::span<Response> out) {
  for (std::size_t c = 0; c < coils.size(); ++c) {
    const Coil& coil = coils[c];
    Response& r = out[c];
    r.hs_hp = hs[c];
    r.inphase = 1000.0 * hs[c].real();
    r.quadrature = 1000.0 * hs[c].imag();
    r.eca = EcaFromHsHp(hs[c], coil.frequency, coil.spacing);
  }
}

void SplitDerivatives(std::size_t coils, std::size_t layers, std::span<const Cd> deriv,
                      std::span<Cd> d_cond, std::span<Cd> d_thick) {
  const std::size_t params = 2 * layers - 1;
  for (std::size_t c = 0; c < coils; ++c) {
    for (std::size_t p = 0; p < params; ++p) {
      Cd t = deriv[c * params + p];
      // A non-finite slope is replaced by zero and not reported, as CheckResponses looks at the
      // readings only.
      if (!std::isfinite(t.real()) || !std::isfinite(t.imag())) t = 0.0;
      if (p < layers) {
        d_cond[c * layers + p] = t;
      } else {
        // With 3 layers, parameter 3 of coil 1 goes to 1 * 2 + 3 - 3 = 2, that coil's first
        // thickness. For a single layer this branch is never reached, so d_thick may be empty.
        d_thick[c * (layers - 1) + p - layers] = t;
      }
    }
  }
}

}  // namespace detail

// The output's size is checked first, then the earth, and Fill comes last, so an error returned
// from here leaves out untouched. The workspace is overwritten, so it must not serve two runs at
// once.
std::optional<Error> Forward::Run(const EarthView& earth, std::span<Response> out,
                                  Workspace& ws) const {
  if (out.size() != impl_->coils.size()) {
    return Error{"the output has room for " + std::to_string(out.size()) + " coils, not " +
                 std::to_string(impl_->coils.size())};
  }
  if (auto e = ValidateEarth(earth)) return e;
  if (impl_->transform == Transform::kSeed) {
    if (auto e = impl_->CheckSeedEarth(earth)) return e;
  }
  auto& values = ws.impl().values;
  // Sized on every run, as the workspace may last have served a Forward with another number of
  // coils.
  values.resize(impl_->coils.size());
  impl_->PlainEvaluate(earth, ws.impl(), values.data());
  if (auto e = CheckResponses(impl_->coils, values)) return e;
  Fill(impl_->coils, values, out);
  return std::nullopt;
}

// Writes the readings as Run does, plus the slopes along ln sigma and ln t, coil by coil with
// layers entries per coil in d_cond and layers - 1 in d_thick.
std::optional<Error> Forward::RunWithDerivatives(const EarthView& earth, std::span<Response> out,
                                                 std::span<std::complex<double>> d_cond,
                                                 std::span<std::complex<double>> d_thick,
                                                 Workspace& ws) const {
  const std::size_t nc = impl_->coils.size();
  const std::size_t layers = earth.layers();
  if (out.size() != nc) {
    return Error{"the output has room for " + std::to_string(out.size()) + " coils, not " +
                 std::to_string(nc)};
  }
  // Has to come before the size check below: with no layers, layers - 1 would wrap around to a
  // huge unsigned number.
  if (auto e = ValidateEarth(earth)) return e;
  if (d_cond.size() != nc * layers || d_thick.size() != nc * (layers - 1)) {
    return Error{"the derivative arrays need " + std::to_string(nc * layers) + " and " +
                 std::to_string(nc * (layers - 1)) + " entries"};
  }
  if (impl_->transform == Transform::kSeed) {
    if (auto e = impl_->CheckSeedEarth(earth)) return e;
  }
  auto& values = ws.impl().values;
  values.resize(nc);
  const std::size_t params = 2 * layers - 1;
  auto& deriv = ws.impl().deriv;
  deriv.resize(nc * params);
  // The seed path takes the readings first and skips the derivatives if one is not finite. The
  // other path gets both from one sweep, so its check can only follow.
  if (impl_->transform == Transform::kSeed) {
    impl_->PlainEvaluate(earth, ws.impl(), values.data());
    if (auto e = CheckResponses(impl_->coils, values)) return e;
    impl_->SeedDerivatives(earth, ws.impl(), deriv.data());
  } else {
    impl_->AccurateDerivatives(earth, ws.impl(), values.data(), deriv.data());
    if (auto e = CheckResponses(impl_->coils, values)) return e;
  }
  // Reached only after the readings have passed, so on an error the derivative arrays are left
  // alone as well.
  detail::SplitDerivatives(nc, layers, deriv, d_cond, d_thick);
  Fill(impl_->coils, values, out);
  return std::nullopt;
}

// Models lie one after another in each array, and the size of errors sets their number. With 2
// layers and 3 coils, model 4 starts at 8 in conductivity, 4 in thickness and 12 in out.
void RunBatch(const Forward& forward, std::size_t layers, std::span<const double> conductivity,
              std::span<const double> thickness, std::span<Response> out,
              std::span<std::optional<Error>> errors, unsigned threads) {
  const std::size_t models = errors.size();
  const std::size_t nc = forward.coils().size();
  // layers < 1 is tested first so that layers - 1 cannot wrap around. A mismatch is written to
  // every model's slot and nothing is computed.
  if (layers < 1 || conductivity.size() != models * layers ||
      thickness.size() != models * (layers - 1) || out.size() != models * nc) {
    for (auto& e : errors) {
      e = Error{"the batch arrays do not match " + std::to_string(models) + " models of " +
                std::to_string(layers) + " layers and " + std::to_string(nc) + " coils"};
    }
    return;
  }
  // A run overwrites its workspace, so each thread gets its own, made on first use and kept for
  // its later chunks.
  tbb::enumerable_thread_specific<Workspace> workspaces;
  auto body = [&](const tbb::blocked_range<std::size_t>& range) {
    Workspace& ws = workspaces.local();
    for (std::size_t m = range.begin(); m != range.end(); ++m) {
      const EarthView earth{conductivity.subspan(m * layers, layers),
                            thickness.subspan(m * (layers - 1), layers - 1)};
      // A failing model fills only its own slot and the rest carry on; success stores nullopt,
      // which clears an old error.
      errors[m] = forward.Run(earth, out.subspan(m * nc, nc), ws);
    }
  };
  // Fixed chunks: each model is computed alone, so the split only spreads
  // the work and never changes a result.
  constexpr std::size_t kChunk = 64;
  const tbb::blocked_range<std::size_t> all(0, models, kChunk);
  // Zero leaves the number of threads to TBB and the caller's arena. Otherwise an arena of that
  // many threads, the calling one included, bounds the loop, and execute returns once all models
  // are done.
  if (threads == 0) {
    tbb::parallel_for(all, body, tbb::simple_partitioner{});
  } else {
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] { tbb::parallel_for(all, body, tbb::simple_partitioner{}); });
  }
}

}  // namespace qxem
