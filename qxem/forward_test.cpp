#include "qxem/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "qxem/derivatives.h"
#include "qxem/forward_reference.h"
#include "qxem/kernels.h"
#include "qxem/reference_quadrature.h"

namespace qxem {
namespace {

using Cd = std::complex<double>;

struct Model {
  std::vector<double> sigma;
  std::vector<double> thick;
  EarthView view() const { return {sigma, thick}; }
};

Forward Make(const std::vector<Coil>& coils, Transform t = Transform::kAccurate) {
  auto f = Forward::Create(coils, t);
  EXPECT_TRUE(f.ok()) << f.error().message;
  return std::move(*f);
}

std::vector<Cd> HsHp(const Forward& f, const Model& m) {
  Workspace ws;
  std::vector<Response> out(f.coils().size());
  const auto e = f.Run(m.view(), out, ws);
  EXPECT_FALSE(e.has_value()) << e->message;
  std::vector<Cd> hs;
  for (const Response& r : out) hs.push_back(r.hs_hp);
  return hs;
}

double RelativeError(Cd got, Cd want) { return std::abs(got - want) / std::abs(want); }

// C = gamma s for a half-space of conductivity sigma.
Cd GammaS(double sigma, const Coil& c) {
  return std::sqrt(Cd(0.0, 2.0 * 3.14159265358979323846 * c.frequency * kMu0 * sigma)) *
         c.spacing;
}

// The closed forms against the independent quadrature, from low to high
// induction number (|C| from 0.003 to 60; the series and the closed
// expression both appear).
TEST(HalfSpace, ClosedFormsMatchTheIntegrals) {
  for (const Orientation o : {Orientation::kHCP, Orientation::kVCP}) {
    for (const double sigma : {1e-5, 1e-3, 0.05, 1.0, 10.0}) {
      const Coil coil{o, 10.0, 4000.0, 0.0};
      const Cd c = GammaS(sigma, coil);
      const Cd closed = o == Orientation::kHCP ? detail::HalfSpaceHcp(c) : detail::HalfSpaceVcp(c);
      const std::vector<double> s{sigma};
      const Cd ref = reference::HsHp(coil, {s, {}});
      EXPECT_LT(RelativeError(closed, ref), 1e-9) << CoilName(coil) << " sigma " << sigma;
    }
  }
}

TEST(HalfSpace, LowInductionNumberLimit) {
  // Hs/Hp -> C^2/4 = i omega mu0 sigma s^2 / 4, so ECa -> sigma.
  const Forward f = Make({{Orientation::kHCP, 1.0, 1000.0, 0.0},
                          {Orientation::kVCP, 1.0, 1000.0, 0.0},
                          {Orientation::kPRP, 1.0, 1000.0, 0.0}});
  Workspace ws;
  std::vector<Response> out(3);
  // The next term is of relative order |C| (here 3e-4).
  const std::vector<double> s{1e-4};
  ASSERT_FALSE(f.Run({s, {}}, out, ws).has_value());
  for (const Response& r : out) {
    EXPECT_NEAR(r.eca, 1e-4, 1e-7);
    EXPECT_DOUBLE_EQ(r.quadrature, 1000.0 * r.hs_hp.imag());
    EXPECT_DOUBLE_EQ(r.inphase, 1000.0 * r.hs_hp.real());
  }
  // The series and the closed expression meet without a step at |C| = 2.
  const double pi = 3.14159265358979323846;
  for (const double phase : {pi / 4, pi / 3}) {
    const Cd below = std::polar(std::nextafter(2.0, 0.0), phase);
    const Cd above = std::polar(2.0, phase);
    EXPECT_LT(RelativeError(detail::HalfSpaceHcp(below), detail::HalfSpaceHcp(above)), 1e-13);
    EXPECT_LT(RelativeError(detail::HalfSpaceVcp(below), detail::HalfSpaceVcp(above)), 1e-13);
  }
}

// The series stops once its terms no longer count: against all of its
// terms, and the slope along ln sigma against the forms' dual numbers, over
// |C| from tiny to well past the switch to the closed expression.
TEST(HalfSpace, ShortenedSeriesAndSlope) {
  const double pi = 3.14159265358979323846;
  for (const double m : {1e-6, 0.01, 0.3, 1.0, 1.7, std::nextafter(2.0, 0.0), 2.0, 5.0, 40.0}) {
    for (const double phase : {pi / 4, pi / 3, 0.1}) {
      const Cd c = std::polar(m, phase);
      if (m < 2.0) {
        const auto& s = detail::Series();
        const int all = detail::HalfSpaceSeries::kTerms;
        EXPECT_LT(RelativeError(detail::HalfSpaceHcp(c), detail::SeriesSum(s.hcp, c, all)), 1e-15)
            << m;
        EXPECT_LT(RelativeError(detail::HalfSpaceVcp(c), detail::SeriesSum(s.vcp, c, all)), 1e-15)
            << m;
      }
      // d C / d ln sigma = C/2.
      const detail::Dual cd(c, 0.5 * c);
      EXPECT_LT(RelativeError(detail::HalfSpaceSlope(Orientation::kHCP, c),
                              detail::HalfSpaceHcp(cd).d),
                1e-12)
          << m << " " << phase;
      EXPECT_LT(RelativeError(detail::HalfSpaceSlope(Orientation::kVCP, c),
                              detail::HalfSpaceVcp(cd).d),
                1e-12)
          << m << " " << phase;
    }
  }
}

// Both orientations' closed forms and slopes at one C, in one pass, are
// each orientation's alone, to the bit: in the series, at its switch to the
// closed expression and past it, and at C = 0.
TEST(HalfSpace, BothOrientationsAtOnceAreEachAlone) {
  const double pi = 3.14159265358979323846;
  for (const double m : {0.0, 1e-6, 0.3, 1.0, 1.7, std::nextafter(2.0, 0.0), 2.0, 5.0, 40.0}) {
    for (const double phase : {pi / 4, pi / 3, 0.1}) {
      const Cd c = std::polar(m, phase);
      Cd hcp;
      Cd vcp;
      detail::HalfSpaceBoth(c, hcp, vcp);
      EXPECT_EQ(hcp, detail::HalfSpaceHcp(c)) << m << " " << phase;
      EXPECT_EQ(vcp, detail::HalfSpaceVcp(c)) << m << " " << phase;
      detail::HalfSpaceSlopeBoth(c, hcp, vcp);
      EXPECT_EQ(hcp, detail::HalfSpaceSlope(Orientation::kHCP, c)) << m << " " << phase;
      EXPECT_EQ(vcp, detail::HalfSpaceSlope(Orientation::kVCP, c)) << m << " " << phase;
    }
  }
}

std::vector<Coil> AllKinds() {
  return {{Orientation::kHCP, 4.0, 9000.0, 0.0}, {Orientation::kVCP, 4.0, 9000.0, 0.0},
          {Orientation::kPRP, 4.0, 9000.0, 0.0}, {Orientation::kHCP, 1.0, 30000.0, 0.7},
          {Orientation::kVCP, 1.0, 30000.0, 0.7}, {Orientation::kPRP, 1.0, 30000.0, 0.7}};
}

TEST(Limits, VanishingConductivityGivesNoResponse) {
  const Forward f = Make(AllKinds());
  for (const Cd hs : HsHp(f, {{0.0, 0.0, 0.0}, {1.0, 2.0}})) {
    EXPECT_EQ(hs, Cd(0.0, 0.0));
  }
  // Linear in sigma as sigma -> 0, up to terms of relative order |C|.
  const auto small = HsHp(f, {{1e-9, 2e-9}, {3.0}});
  const auto smaller = HsHp(f, {{1e-10, 2e-10}, {3.0}});
  for (std::size_t c = 0; c < small.size(); ++c) {
    EXPECT_GT(small[c].imag(), 0.0);
    EXPECT_NEAR(std::abs(small[c] / smaller[c]), 10.0, 1e-3);
    EXPECT_LT(std::abs(small[c]), 1e-8);
  }
}

TEST(Limits, ThinLayerAndEqualLayers) {
  const Forward f = Make(AllKinds());
  const auto base = HsHp(f, {{0.02, 0.3}, {2.0}});
  const auto thin = HsHp(f, {{0.02, 5.0, 0.3}, {2.0, 1e-9}});
  const auto half = HsHp(f, {{0.05}, {}});
  const auto cut = HsHp(f, {{0.05, 0.05, 0.05, 0.05}, {0.3, 2.0, 7.0}});
  for (std::size_t c = 0; c < base.size(); ++c) {
    EXPECT_LT(RelativeError(thin[c], base[c]), 1e-7) << CoilName(f.coils()[c]);
    EXPECT_LT(RelativeError(cut[c], half[c]), 1e-12) << CoilName(f.coils()[c]);
  }
}

TEST(Limits, HeightLowersTheResponse) {
  for (const Orientation o : {Orientation::kHCP, Orientation::kVCP, Orientation::kPRP}) {
    double last = std::numeric_limits<double>::infinity();
    for (const double h : {0.0, 0.1, 0.5, 1.0, 3.0}) {
      const Forward f = Make({{o, 2.0, 10000.0, h}});
      const double q = HsHp(f, {{0.01, 0.1}, {1.5}})[0].imag();
      EXPECT_GT(q, 0.0);
      EXPECT_LT(q, last) << OrientationName(o) << " h " << h;
      last = q;
    }
  }
}

TEST(Limits, ExtremeValuesStayFinite) {
  const Forward f = Make(AllKinds());
  const Model models[] = {
      {{10.0, 1e-5}, {1e300}},        {{1e-300, 1e300}, {1e-300}}, {{1e6, 0.0}, {1e-6}},
      {{0.0, 1e-30}, {1e5}},          {{5.0, 5.0, 5.0}, {1e-12, 1e12}},
  };
  Workspace ws;
  for (const Model& m : models) {
    std::vector<Response> out(f.coils().size());
    const auto e = f.Run(m.view(), out, ws);
    if (e) continue;  // a refusal is allowed, a non-finite number is not
    for (const Response& r : out) {
      EXPECT_TRUE(std::isfinite(r.hs_hp.real()) && std::isfinite(r.hs_hp.imag()));
      EXPECT_TRUE(std::isfinite(r.eca));
    }
  }
}

TEST(Run, InvalidEarthLeavesTheOutputAlone) {
  const Forward f = Make(AllKinds());
  Workspace ws;
  std::vector<Response> out(f.coils().size(), Response{{3.0, 3.0}, 3.0, 3.0, 3.0});
  const std::vector<double> s{0.1, -1.0};
  const std::vector<double> t{1.0};
  const auto e = f.Run({s, t}, out, ws);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "layer 2: conductivity -1 S/m is negative");
  EXPECT_EQ(out[2].eca, 3.0);
  std::vector<Response> small(2);
  EXPECT_EQ(f.Run({s, t}, small, ws)->message, "the output has room for 2 coils, not 6");
}

TEST(Create, RejectsBadCoilsNamingThem) {
  EXPECT_EQ(Forward::Create(std::vector<Coil>{{Orientation::kHCP, 0.0, 10.0, 0.0}},
                            Transform::kAccurate)
                .error()
                .message,
            "coil HCP0f10h0: spacing 0 m is not positive");
  EXPECT_EQ(Forward::Create(std::vector<Coil>{}, Transform::kAccurate).error().message,
            "the coil set is empty");
  EXPECT_EQ(ParseTransform("seed").value(), Transform::kSeed);
  EXPECT_EQ(TransformName(Transform::kAccurate), "accurate");
  EXPECT_EQ(ParseTransform("fast").error().message, "transform \"fast\" is not accurate or seed");
}

// Random earths for the batch and derivative tests.
std::vector<double> RandomBatch(std::mt19937_64& rng, std::size_t models, std::size_t layers,
                                std::vector<double>& thick) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> sigma(models * layers);
  thick.assign(models * (layers - 1), 0.0);
  for (double& s : sigma) s = 1e-4 * std::pow(1e4, u(rng));
  for (double& t : thick) t = 0.1 * std::pow(1e3, u(rng));
  return sigma;
}

// Coils of one f s^2 share their samples' roots (the QX-71's three pairs
// do), and coils of one s sqrt(f) at zero height their half-space's closed
// forms; each must read bit for bit as it does alone, values and
// derivatives, in both transforms that share them, shallow top layers (the
// tapered terms, here for some coils of a shared half-space and not for
// others), a bare top layer and a top layer past the series too.
TEST(Run, CoilsSharingTheirRootsReadAsAlone) {
  const std::vector<std::vector<Coil>> coil_sets = {
      {{Orientation::kHCP, 10.0, 6400.0, 0.0},
       {Orientation::kVCP, 20.0, 1600.0, 0.0},
       {Orientation::kPRP, 40.0, 400.0, 0.5},
       {Orientation::kHCP, 5.0, 25600.0, 0.3}},
      // One C for the first, third and fifth; one for HCP alone, one for VCP alone.
      {{Orientation::kHCP, 10.0, 6400.0, 0.0},
       {Orientation::kPRP, 10.0, 6400.0, 0.0},
       {Orientation::kVCP, 20.0, 1600.0, 0.0},
       {Orientation::kHCP, 7.0, 3000.0, 0.0},
       {Orientation::kHCP, 40.0, 400.0, 0.0},
       {Orientation::kVCP, 5.0, 2000.0, 0.0}}};
  const std::vector<Model> models = {{{0.05, 0.2, 0.01}, {3.0, 12.0}},
                                     {{0.3, 0.002}, {0.05}},
                                     {{0.01, 0.0, 1.0, 0.1}, {0.1, 4.0, 30.0}},
                                     {{0.02, 0.1}, {0.5}},
                                     {{0.0, 0.04}, {2.0}},
                                     {{2.0, 0.01}, {6.0}},
                                     {{0.03}, {}}};
  for (const std::vector<Coil>& coils : coil_sets) {
    for (const Transform t : {Transform::kAccurate, Transform::kSearchEca}) {
      const Forward together = Make(coils, t);
      for (const Model& m : models) {
        const std::size_t l = m.sigma.size();
        Workspace ws;
        std::vector<Response> out(coils.size());
        std::vector<Cd> dc(coils.size() * l);
        std::vector<Cd> dt(coils.size() * (l - 1));
        ASSERT_FALSE(together.RunWithDerivatives(m.view(), out, dc, dt, ws).has_value());
        std::vector<Response> plain(coils.size());
        ASSERT_FALSE(together.Run(m.view(), plain, ws).has_value());
        for (std::size_t c = 0; c < coils.size(); ++c) {
          const Forward alone = Make({coils[c]}, t);
          std::vector<Response> one(1);
          std::vector<Cd> dc1(l);
          std::vector<Cd> dt1(l - 1);
          ASSERT_FALSE(alone.RunWithDerivatives(m.view(), one, dc1, dt1, ws).has_value());
          EXPECT_EQ(out[c].hs_hp, one[0].hs_hp) << CoilName(coils[c]);
          EXPECT_EQ(plain[c].hs_hp, one[0].hs_hp) << CoilName(coils[c]);
          for (std::size_t k = 0; k < l; ++k) {
            EXPECT_EQ(dc[c * l + k], dc1[k]) << CoilName(coils[c]) << " sigma " << k;
          }
          for (std::size_t k = 0; k + 1 < l; ++k) {
            EXPECT_EQ(dt[c * (l - 1) + k], dt1[k]) << CoilName(coils[c]) << " t " << k;
          }
        }
      }
    }
  }
}

TEST(RunBatch, SameBitsForAnyThreadCountAndSplit) {
  for (const Transform tr : {Transform::kAccurate, Transform::kSeed}) {
    const Forward f = Make(tr == Transform::kSeed ? Qx71Coils() : AllKinds(), tr);
    const std::size_t nc = f.coils().size();
    std::mt19937_64 rng(5);
    const std::size_t models = 300;
    const std::size_t layers = 3;
    std::vector<double> thick;
    std::vector<double> sigma = RandomBatch(rng, models, layers, thick);
    sigma[7 * layers + 1] = -1.0;  // one bad model
    std::vector<Response> a(models * nc);
    std::vector<std::optional<Error>> ea(models);
    RunBatch(f, layers, sigma, thick, a, ea, 1);
    std::vector<Response> b(models * nc);
    std::vector<std::optional<Error>> eb(models);
    RunBatch(f, layers, sigma, thick, b, eb, 4);
    // In two uneven parts, all cores.
    std::vector<Response> c(models * nc);
    std::vector<std::optional<Error>> ec(models);
    const std::size_t split = 77;
    RunBatch(f, layers, std::span(sigma).first(split * layers),
             std::span(thick).first(split * (layers - 1)), std::span(c).first(split * nc),
             std::span(ec).first(split));
    RunBatch(f, layers, std::span(sigma).subspan(split * layers),
             std::span(thick).subspan(split * (layers - 1)), std::span(c).subspan(split * nc),
             std::span(ec).subspan(split));
    Workspace ws;
    for (std::size_t m = 0; m < models; ++m) {
      ASSERT_EQ(ea[m].has_value(), m == 7);
      ASSERT_EQ(eb[m].has_value(), m == 7);
      ASSERT_EQ(ec[m].has_value(), m == 7);
      if (m == 7) {
        EXPECT_EQ(ea[m]->message, "layer 2: conductivity -1 S/m is negative");
        continue;
      }
      std::vector<Response> one(nc);
      ASSERT_FALSE(f.Run({std::span(sigma).subspan(m * layers, layers),
                          std::span(thick).subspan(m * (layers - 1), layers - 1)},
                         one, ws));
      for (std::size_t k = 0; k < nc; ++k) {
        const std::size_t i = m * nc + k;
        EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(Response)), 0);
        EXPECT_EQ(std::memcmp(&a[i], &c[i], sizeof(Response)), 0);
        EXPECT_EQ(std::memcmp(&a[i], &one[k], sizeof(Response)), 0);
      }
    }
  }
}

TEST(RunBatch, MismatchedArraysAreReported) {
  const Forward f = Make(Qx71Coils());
  std::vector<double> sigma(5);
  std::vector<double> thick(2);
  std::vector<Response> out(12);
  std::vector<std::optional<Error>> errors(2);
  RunBatch(f, 3, sigma, thick, out, errors);
  ASSERT_TRUE(errors[0].has_value());
  EXPECT_EQ(errors[0]->message, "the batch arrays do not match 2 models of 3 layers and 6 coils");
}

// The derivatives against central differences in ln sigma and ln t.
TEST(Derivatives, MatchFiniteDifferences) {
  std::mt19937_64 rng(11);
  for (const Transform tr : {Transform::kAccurate, Transform::kSeed}) {
    const Forward f = Make(tr == Transform::kSeed ? Qx71Coils() : AllKinds(), tr);
    const std::size_t nc = f.coils().size();
    for (const std::size_t layers : {1U, 2U, 4U, 3U}) {
      std::vector<double> thick;
      std::vector<double> sigma = RandomBatch(rng, 1, layers, thick);
      // The last earth has a thin conductive skin (the tapered subtraction
      // at zero height).
      if (layers == 3) {
        sigma = {2.0, 1e-3, 0.05};
        thick = {0.05, 3.0};
      }
      // The seed's closed form carries the program's rounding, whose noise
      // over resistive ground would swamp the differences.
      if (tr == Transform::kSeed) {
        for (double& s : sigma) s = std::max(s, 0.01);
      }
      Workspace ws;
      std::vector<Response> out(nc);
      std::vector<Cd> dc(nc * layers);
      std::vector<Cd> dt(nc * (layers - 1));
      ASSERT_FALSE(f.RunWithDerivatives({sigma, thick}, out, dc, dt, ws).has_value());
      auto at = [&](std::vector<double> s, std::vector<double> t) {
        std::vector<Response> o(nc);
        EXPECT_FALSE(f.Run({s, t}, o, ws).has_value());
        return o;
      };
      const double step = 1e-5;
      for (std::size_t p = 0; p < 2 * layers - 1; ++p) {
        std::vector<double> sp = sigma, sm = sigma, tp = thick, tm = thick;
        if (p < layers) {
          sp[p] *= std::exp(step);
          sm[p] *= std::exp(-step);
        } else {
          tp[p - layers] *= std::exp(step);
          tm[p - layers] *= std::exp(-step);
        }
        const auto plus = at(sp, tp);
        const auto minus = at(sm, tm);
        for (std::size_t c = 0; c < nc; ++c) {
          const Cd fd = (plus[c].hs_hp - minus[c].hs_hp) / (2 * step);
          const Cd d = p < layers ? dc[c * layers + p] : dt[c * (layers - 1) + p - layers];
          EXPECT_LE(std::abs(d - fd), 1e-6 * std::abs(out[c].hs_hp) + 1e-5 * std::abs(fd))
              << TransformName(tr) << " " << CoilName(f.coils()[c]) << " param " << p << " of "
              << layers << " d " << d << " fd " << fd;
        }
      }
    }
  }
}

// The gradient path against the one-parameter-at-a-time dual numbers, over
// 1 to 20 random layers, thin conductive skins (the tapered terms), very
// thin, very thick and non-conducting layers, both transforms, every coil
// kind at zero and non-zero height. The values are Run's, bit for bit. The two round
// differently where the top layer's half-space and the layers' correction
// cancel, so entries are measured against the larger of the derivative, the
// reading and the top layer's half-space reading; tiny entries against the
// coil's largest derivative.
TEST(Derivatives, GradientMatchesOneParameterDuals) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const Transform tr : {Transform::kAccurate, Transform::kSeed}) {
    const Forward f = Make(tr == Transform::kSeed ? Qx71Coils() : AllKinds(), tr);
    const std::size_t nc = f.coils().size();
    std::vector<Model> earths;
    for (std::size_t layers = 1; layers <= 20; ++layers) {
      Model m;
      m.sigma = RandomBatch(rng, 1, layers, m.thick);
      earths.push_back(m);
    }
    for (const std::size_t layers : {2U, 3U, 7U}) {
      Model m;
      m.sigma = RandomBatch(rng, 1, layers, m.thick);
      m.sigma[0] = 1.0 + 4.0 * u(rng);
      m.thick[0] = 0.005 + 0.01 * u(rng);
      earths.push_back(m);
    }
    earths.push_back({{3.0, 0.3, 1e-3, 0.5}, {0.01, 0.004, 2.0}});
    // Layers very thin and very thick, and (accurate) of no conductivity,
    // the top one too.
    earths.push_back({{0.05, 2.0, 0.01}, {1e-4, 1e-6}});
    earths.push_back({{0.02, 0.5}, {500.0}});
    earths.push_back({{0.3, 0.01, 1.0, 0.1, 0.02}, {2e3, 1e-5, 0.3, 40.0}});
    Model deep = earths[19];
    deep.thick[3] = 1e-5;
    deep.thick[9] = 3e3;
    earths.push_back(deep);
    if (tr == Transform::kAccurate) {
      earths.push_back({{0.2, 0.0, 0.05}, {0.5, 1.0}});
      earths.push_back({{0.0, 0.3, 0.0, 0.02, 1.0}, {1.0, 0.5, 3.0, 10.0}});
      earths.push_back({{0.0, 0.5}, {0.3}});
      deep.sigma[0] = 0.0;
      deep.sigma[12] = 0.0;
      earths.push_back(deep);
    }
    Workspace ws;
    for (const Model& m : earths) {
      const std::size_t layers = m.sigma.size();
      std::vector<Response> out(nc);
      std::vector<Response> ref_out(nc);
      std::vector<Cd> dc(nc * layers), dt(nc * (layers - 1));
      std::vector<Cd> ref_dc(dc.size()), ref_dt(dt.size());
      ASSERT_FALSE(f.RunWithDerivatives(m.view(), out, dc, dt, ws).has_value());
      ASSERT_FALSE(
          detail::ReferenceRunWithDerivatives(f, m.view(), ref_out, ref_dc, ref_dt).has_value());
      const std::vector<Cd> top = HsHp(f, {{m.sigma[0]}, {}});
      for (std::size_t c = 0; c < nc; ++c) {
        EXPECT_EQ(out[c].hs_hp, ref_out[c].hs_hp);
        std::vector<Cd> got(dc.begin() + static_cast<std::ptrdiff_t>(c * layers),
                            dc.begin() + static_cast<std::ptrdiff_t>((c + 1) * layers));
        std::vector<Cd> want(ref_dc.begin() + static_cast<std::ptrdiff_t>(c * layers),
                             ref_dc.begin() + static_cast<std::ptrdiff_t>((c + 1) * layers));
        for (std::size_t k = 0; k + 1 < layers; ++k) {
          got.push_back(dt[c * (layers - 1) + k]);
          want.push_back(ref_dt[c * (layers - 1) + k]);
        }
        double scale = 0.0;
        for (const Cd w : want) scale = std::max(scale, std::abs(w));
        ASSERT_GT(scale, 0.0);
        for (std::size_t p = 0; p < got.size(); ++p) {
          const double tol = std::max(
              {std::abs(want[p]), 1e-3 * scale, std::abs(out[c].hs_hp), std::abs(top[c])});
          EXPECT_LE(std::abs(got[p] - want[p]), 1e-12 * tol)
              << TransformName(tr) << " " << CoilName(f.coils()[c]) << " param " << p << " of "
              << layers << " layers: " << got[p] << " vs " << want[p];
        }
      }
    }
  }
}

TEST(Derivatives, ZeroConductivityHasZeroDerivative) {
  const Forward f = Make(AllKinds());
  Workspace ws;
  std::vector<Response> out(6);
  std::vector<Cd> dc(12);
  std::vector<Cd> dt(6);
  const std::vector<double> s{0.0, 0.1};
  const std::vector<double> t{1.0};
  ASSERT_FALSE(f.RunWithDerivatives({s, t}, out, dc, dt, ws).has_value());
  for (std::size_t c = 0; c < 6; ++c) {
    EXPECT_EQ(dc[c * 2], Cd(0.0));
    EXPECT_NE(dc[c * 2 + 1], Cd(0.0));
  }
}

}  // namespace
}  // namespace qxem
