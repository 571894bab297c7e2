#include "qxem/invert/smooth.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "qxem/invert/weighted_residuals.h"
#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Forward& Qx71() {
  static const Forward forward = std::move(Forward::Create(Qx71Coils(), Transform::kAccurate).value());
  return forward;
}

// The ECa readings of the six pairs over an earth, with seeded 2 % + 0.1 mS/m
// noise (or none).
std::vector<FittedReading> EcaReadings(const Forward& forward, const LayeredModel& m,
                                       std::mt19937_64& rng, bool noisy = true) {
  synthetic::NoiseOptions noise;
  noise.noisy = noisy;
  const Station s = synthetic::MakeStation(forward, m, noise, rng);
  return *SelectReadings(s, forward.coils().size(), FitKind::kEca, noise.errors);
}

double Roughness(const LayeredModel& m) {
  double s = 0.0;
  for (std::size_t k = 0; k + 1 < m.conductivity.size(); ++k) {
    const double d = std::log(m.conductivity[k + 1] / m.conductivity[k]);
    s += d * d;
  }
  return s;
}

// Depth of the layer boundary across which ln sigma changes most.
double SteepestDepth(const LayeredModel& m) {
  double best = -1.0, depth = 0.0, at = 0.0;
  for (std::size_t k = 0; k + 1 < m.conductivity.size(); ++k) {
    depth += m.thickness[k];
    const double d = std::abs(std::log(m.conductivity[k + 1] / m.conductivity[k]));
    if (d > best) {
      best = d;
      at = depth;
    }
  }
  return at;
}

TEST(DefaultSmoothDepths, LogarithmicFromAShallowTopToOneAndAHalfLargestSpacings) {
  const std::vector<double> d = DefaultSmoothDepths(Qx71Coils());
  ASSERT_EQ(d.size(), 19u);
  EXPECT_NEAR(d.front(), 0.5, 1e-12);  // 0.05 * 10 m
  EXPECT_NEAR(d.back(), 60.0, 1e-12);  // 1.5 * 40 m
  for (std::size_t k = 1; k + 1 < d.size(); ++k) {
    EXPECT_NEAR(d[k + 1] / d[k], d[1] / d[0], 1e-9) << k;
  }
  const std::vector<Coil> one{Coil{Orientation::kVCP, 2.0, 10000.0, 0.5}};
  EXPECT_EQ(DefaultSmoothDepths(one, 2), std::vector<double>{3.0});
  EXPECT_TRUE(DefaultSmoothDepths(one, 1).empty());
  EXPECT_EQ(DefaultSmoothDepths(one, 5).size(), 4u);
}

TEST(ValidateSmoothOptions, NamesWhatCannotBeUsed) {
  struct Case {
    const char* what;
    SmoothOptions options;
    bool ok;
  };
  auto with = [](auto change) {
    SmoothOptions o;
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"defaults", SmoothOptions{}, true},
      {"given depths", with([](SmoothOptions& o) { o.depths = {1.0, 2.0, 4.0}; }), true},
      {"zero alpha", with([](SmoothOptions& o) { o.alpha = 0.0; }), true},
      {"zero depth", with([](SmoothOptions& o) { o.depths = {0.0, 2.0}; }), false},
      {"nan depth", with([](SmoothOptions& o) { o.depths = {1.0, kNaN}; }), false},
      {"repeated depth", with([](SmoothOptions& o) { o.depths = {1.0, 2.0, 2.0}; }), false},
      {"decreasing", with([](SmoothOptions& o) { o.depths = {3.0, 2.0}; }), false},
      {"too many", with([](SmoothOptions& o) {
         for (std::size_t k = 0; k < kMaxLayers; ++k) o.depths.push_back(1.0 + k);
       }), false},
      {"negative alpha", with([](SmoothOptions& o) { o.alpha = -1.0; }), false},
      {"nan alpha", with([](SmoothOptions& o) { o.alpha = kNaN; }), false},
      {"zero target", with([](SmoothOptions& o) { o.target_chi2 = 0.0; }), false},
      {"bounds reversed", with([](SmoothOptions& o) {
         o.bounds.cond_min = 1.0;
         o.bounds.cond_max = 0.1;
       }), false},
      {"no iterations", with([](SmoothOptions& o) { o.max_iterations = 0; }), false},
  };
  Workspace ws;
  std::mt19937_64 rng(1);
  const auto readings = EcaReadings(Qx71(), LayeredModel{{0.02}, {}}, rng);
  for (const Case& c : cases) {
    EXPECT_EQ(!ValidateSmoothOptions(c.options), c.ok) << c.what;
    // An unusable option set is the station's error, not a model.
    if (!c.ok) {
      EXPECT_TRUE(InvertSmooth(Qx71(), readings, c.options, ws).error) << c.what;
    }
  }
  EXPECT_TRUE(InvertSmooth(Qx71(), {}, SmoothOptions{}, ws).error);
}

// A blocky earth seen through smooth layers: the steepest step of ln sigma
// lies at the interface. Fourteen layers on the default scale grow by a
// factor q = 1.5 per layer; the interface falls between two boundaries and
// the smoothing spreads the step over a few layers, so the steepest
// boundary must lie within one and a half layer steps of the true depth (a
// factor q^1.5 = 1.8). A conductive basement under a shallow cover and a
// resistive one under a deeper conductor, at depths the six readings
// resolve.
TEST(InvertSmooth, PutsTheContrastOfATwoLayerEarthAtItsDepth) {
  struct Case {
    double top, bottom, depth;
  };
  const Case cases[] = {{0.005, 0.1, 3.0}, {0.1, 0.005, 8.0}};
  SmoothOptions o;
  o.depths = DefaultSmoothDepths(Qx71Coils(), 14);
  const double tolerance = 1.5 * std::log(o.depths[1] / o.depths[0]);
  Workspace ws;
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    const LayeredModel truth{{c.top, c.bottom}, {c.depth}};
    const SmoothFit fit = FitSmooth(Qx71(), EcaReadings(Qx71(), truth, rng), o, ws);
    ASSERT_FALSE(fit.result.error) << fit.result.error->message;
    const double at = SteepestDepth(fit.result.model);
    EXPECT_LE(std::abs(std::log(at / c.depth)), tolerance)
        << c.top << " over " << c.bottom << " at " << c.depth << ": steepest at " << at;
    // The step goes the right way: top and bottom layers on their sides.
    const auto& s = fit.result.model.conductivity;
    EXPECT_EQ(s.front() < s.back(), c.top < c.bottom);
  }
}

// The discrepancy principle: alpha is chosen so that chi-squared per
// reading ends at its target, unless even the smoothest model fits better
// (a nearly uniform ground) or no model fits that well (then the aim is
// just above the least misfit found, which must be rare on readings with
// the noise their errors state).
TEST(InvertSmooth, ChoosesAlphaSoTheMisfitMeetsItsExpectedValue) {
  Workspace ws;
  std::mt19937_64 rng(11);
  const Bounds earths{0.002, 0.3, 1.0, 20.0};
  int met = 0, stations = 0;
  for (int i = 0; i < 8; ++i) {
    const LayeredModel truth = synthetic::RandomEarth(rng, 1 + i % 3, earths);
    const auto readings = EcaReadings(Qx71(), truth, rng);
    for (double target : {i % 2 ? 2.0 : 1.0}) {
      SmoothOptions o;
      o.depths = DefaultSmoothDepths(Qx71Coils(), 10);
      o.target_chi2 = target;
      const SmoothFit fit = FitSmooth(Qx71(), readings, o, ws);
      ASSERT_FALSE(fit.result.error);
      ++stations;
      if (fit.aimed_chi2 == target) {
        ++met;
      } else {
        EXPECT_GT(fit.aimed_chi2, target) << i;
      }
      if (fit.result.chi2 < fit.aimed_chi2 && Roughness(fit.result.model) < 1e-4) continue;
      EXPECT_NEAR(fit.result.chi2, fit.aimed_chi2, 0.05 * fit.aimed_chi2) << i << " " << target;
      EXPECT_GT(fit.alpha, 0.0);
    }
  }
  EXPECT_GE(met, stations * 3 / 4);
}

// The chosen alpha against a scan of fixed alphas, 60 a decade from 1e-4 to
// 1e5 and 0: the rule's misfit is chi2 per reading 1, or 5 % above the best
// fit found (the scan's or the inversion's own, whichever is better) when
// none fits that well; the answer meets it (to the 2 % the discrepancy
// principle is met to, and a little for the finish) and its alpha is at
// least the largest of the scan's that meets it with 1 % to spare, to the
// scan's step (or the model is uniform, the smoothest there is).
struct AlphaCase {
  std::string name;
  std::vector<Coil> coils;
  std::vector<FittedReading> readings;
  std::vector<double> depths;  // empty: the default
};

std::vector<FittedReading> FromEca(const std::vector<double>& eca_mS) {
  std::vector<FittedReading> r;
  for (std::size_t i = 0; i < eca_mS.size(); ++i) {
    const double v = eca_mS[i] * 1e-3;
    r.push_back({i, Quantity::kEca, v, 0.02 * v + 1e-4});
  }
  return r;
}

std::vector<AlphaCase> AlphaCases() {
  std::vector<AlphaCase> cases;
  // Field stations where the search once returned a nearly uniform earth
  // far worse than a fixed alpha gives, or stopped short of the target.
  cases.push_back({"cover crop", *ParseCoilList("VCP0.32,VCP0.71,VCP1.18,HCP0.32,HCP0.71,HCP1.18", 30000.0),
                   FromEca({21.799222, 19.48, 21.17, 22.4, 22.12, 25.21}), {0.5, 1.0}});
  cases.push_back({"three coils", *ParseCoilList("HCP0.32,HCP0.71,HCP1.14", 30000.0), FromEca({107.09, 58.74, 48.71}), {}});
  // Random earths of one to three layers; every other one with a reading
  // pushed 20 % off, which no layered earth explains and which makes Phi
  // take several minima.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 12; ++i) {
    const LayeredModel m = synthetic::RandomEarth(rng, 1 + i % 3, 0.001, 0.3, 0.5, 15.0);
    AlphaCase c{"random " + std::to_string(i), Qx71Coils(), EcaReadings(Qx71(), m, rng), {}};
    if (i % 2 == 1) c.readings[static_cast<std::size_t>(i) % 6].observed *= 1.2;
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(SmoothInversion, TheChosenAlphaMeetsTheRuleAtEveryStation) {
  const std::vector<AlphaCase> cases = AlphaCases();
  struct Outcome {
    SmoothFit chosen;
    std::vector<std::pair<double, double>> scan;  // alpha, chi2 per reading
  };
  std::vector<Outcome> outcomes(cases.size());
  tbb::parallel_for(std::size_t{0}, cases.size(), [&](std::size_t i) {
    const AlphaCase& c = cases[i];
    const Forward forward = std::move(Forward::Create(c.coils, Transform::kAccurate).value());
    SmoothOptions o;
    o.depths = c.depths.empty() ? DefaultSmoothDepths(c.coils) : c.depths;
    Workspace ws;
    outcomes[i].chosen = FitSmooth(forward, c.readings, o, ws);
    std::vector<double> alphas;
    for (int k = 5 * 60; k >= -4 * 60; --k) alphas.push_back(std::pow(10.0, k / 60.0));
    alphas.push_back(0.0);
    for (double a : alphas) {
      SmoothOptions fixed = o;
      fixed.alpha = a;
      outcomes[i].scan.emplace_back(a, FitSmooth(forward, c.readings, fixed, ws).result.chi2);
    }
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SmoothFit& chosen = outcomes[i].chosen;
    ASSERT_FALSE(chosen.result.error) << cases[i].name;
    double best = chosen.aimed_chi2 > 1.0 ? chosen.aimed_chi2 / 1.05 : INFINITY;
    for (const auto& [a, chi2] : outcomes[i].scan) best = std::min(best, chi2);
    const double level = best <= 1.0 ? 1.0 : 1.05 * best;
    double largest = 0.0;
    for (const auto& [a, chi2] : outcomes[i].scan) {
      if (chi2 <= 0.99 * level) {
        largest = a;
        break;
      }
    }
    EXPECT_LE(chosen.result.chi2, 1.025 * level) << cases[i].name;
    if (Roughness(chosen.result.model) > 1e-6) {
      EXPECT_GE(chosen.alpha, largest * std::pow(10.0, -1.0 / 60.0)) << cases[i].name << ": chi2 " << chosen.result.chi2 << ", level " << level;
    }
  }
}

TEST(InvertSmooth, NoiseFreeReadingsOfAHalfSpaceGiveTheHalfSpace) {
  Workspace ws;
  std::mt19937_64 rng(3);
  const auto readings = EcaReadings(Qx71(), LayeredModel{{0.03}, {}}, rng, false);
  const StationResult r = InvertSmooth(Qx71(), readings, SmoothOptions{}, ws);
  ASSERT_FALSE(r.error);
  EXPECT_LT(r.chi2, 1e-6);
  for (double s : r.model.conductivity) EXPECT_NEAR(s, 0.03, 1e-5);
}

// A fixed alpha is used as given, the result is a stationary point of
// chi2_total + alpha * roughness, and a bigger alpha gives a smoother model
// that fits worse.
TEST(InvertSmooth, HonoursAFixedAlpha) {
  Workspace ws;
  std::mt19937_64 rng(5);
  const LayeredModel truth{{0.004, 0.15}, {6.0}};
  const auto readings = EcaReadings(Qx71(), truth, rng);
  double last_rough = INFINITY, last_chi2 = 0.0;
  for (double alpha : {0.1, 3.0, 100.0}) {
    SmoothOptions o;
    o.depths = DefaultSmoothDepths(Qx71Coils(), 8);
    o.alpha = alpha;
    const SmoothFit fit = FitSmooth(Qx71(), readings, o, ws);
    ASSERT_FALSE(fit.result.error);
    EXPECT_EQ(fit.alpha, alpha);
    const LayeredModel& m = fit.result.model;
    const double rough = Roughness(m);
    EXPECT_LT(rough, last_rough) << alpha;
    EXPECT_GT(fit.result.chi2, last_chi2) << alpha;
    last_rough = rough;
    last_chi2 = fit.result.chi2;

    // Stationary: J^T r + alpha R^T R m = 0, r = (predicted - observed) / sd,
    // to a small share of either term.
    const std::size_t n = readings.size(), l = m.conductivity.size();
    std::vector<double> r(n), j(n * l);
    ASSERT_FALSE(WeightedResiduals(Qx71(), readings, EarthView{m.conductivity, m.thickness},
                                   false, r, j, ws));
    double scale = 0.0, worst = 0.0;
    for (std::size_t k = 0; k < l; ++k) {
      double jtr = 0.0;
      for (std::size_t i = 0; i < n; ++i) jtr += j[i * l + k] * r[i];
      const double lm = std::log(m.conductivity[k]);
      const double up = k + 1 < l ? std::log(m.conductivity[k + 1]) - lm : 0.0;
      const double down = k > 0 ? lm - std::log(m.conductivity[k - 1]) : 0.0;
      const double rough_grad = alpha * (down - up);  // (R^T R m)_k
      scale = std::max({scale, std::abs(jtr), std::abs(rough_grad)});
      worst = std::max(worst, std::abs(jtr + rough_grad));
    }
    EXPECT_LT(worst, 1e-2 * scale) << alpha;
  }
}

// The 1-sigma ranges come from the posterior covariance: quartering every
// variance (halving the errors) at four times the alpha leaves the model as
// it was and halves every log range.
TEST(InvertSmooth, RangesScaleWithTheErrors) {
  Workspace ws;
  std::mt19937_64 rng(9);
  const auto readings = EcaReadings(Qx71(), LayeredModel{{0.01, 0.08}, {5.0}}, rng);
  std::vector<FittedReading> halved = readings;
  for (FittedReading& f : halved) f.sigma /= 2.0;
  SmoothOptions o;
  o.alpha = 3.0;
  o.depths = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0};
  const StationResult a = InvertSmooth(Qx71(), readings, o, ws);
  o.alpha = 12.0;
  const StationResult b = InvertSmooth(Qx71(), halved, o, ws);
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  ASSERT_EQ(a.cond_sigma.size(), 7u);
  for (std::size_t k = 0; k < 7; ++k) {
    const double s = a.model.conductivity[k];
    EXPECT_NEAR(b.model.conductivity[k] / s, 1.0, 1e-4) << k;
    EXPECT_LT(a.cond_sigma[k].lo, s);
    EXPECT_GT(a.cond_sigma[k].hi, s);
    EXPECT_NEAR(std::log(a.cond_sigma[k].hi / a.cond_sigma[k].lo),
                2.0 * std::log(b.cond_sigma[k].hi / b.cond_sigma[k].lo), 1e-3) << k;
  }
  ASSERT_EQ(a.depth_sigma.size(), 6u);
  EXPECT_EQ(a.depth_sigma[3].lo, 8.0);
  EXPECT_EQ(a.depth_sigma[3].hi, 8.0);
  EXPECT_TRUE(a.cond_equiv.empty());
  EXPECT_GT(a.doi, 1.0);
  EXPECT_LT(a.doi, 100.0);
}

// Over an accurate forward model the answer is that model's own: its
// misfit is what the accurate readings of the reported model give, and the
// Gauss-Newton step on chi2_total + alpha * roughness at the reported
// alpha, chosen or given, from the accurate readings and Jacobian there,
// is under a tenth of each layer's own 1-sigma range.
TEST(SmoothInversion, TheAnswerIsAFitOfTheAccurateForwardModel) {
  struct Case {
    LayeredModel truth;
    std::optional<double> alpha;
  };
  const Case cases[] = {
      {{{0.005, 0.1}, {3.0}}, std::nullopt},
      {{{0.1, 0.005}, {8.0}}, std::nullopt},
      {{{0.02, 0.2, 0.01}, {2.0, 6.0}}, 5.0},
  };
  SmoothOptions o;
  o.depths = DefaultSmoothDepths(Qx71Coils(), 12);
  Workspace ws;
  std::mt19937_64 rng(13);
  for (const Case& c : cases) {
    o.alpha = c.alpha;
    const auto inversion = SmoothInversion::Create(Qx71(), o);
    ASSERT_TRUE(inversion);
    const auto readings = EcaReadings(Qx71(), c.truth, rng);
    const SmoothFit fit = inversion->Fit(readings, ws);
    ASSERT_FALSE(fit.result.error);
    const LayeredModel& m = fit.result.model;
    const auto n = static_cast<Eigen::Index>(readings.size());
    const auto l = static_cast<Eigen::Index>(m.conductivity.size());
    Eigen::VectorXd r(n);
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> j(n, l);
    ASSERT_FALSE(WeightedResiduals(Qx71(), readings, EarthView{m.conductivity, m.thickness},
                                   false, std::span<double>(r.data(), static_cast<std::size_t>(n)),
                                   std::span<double>(j.data(), static_cast<std::size_t>(n * l)), ws));
    EXPECT_NEAR(fit.result.chi2, r.squaredNorm() / static_cast<double>(n), 1e-9 * r.squaredNorm());
    // (J^T J + alpha R^T R) dm = -(J^T r + alpha R^T R m), R the first differences.
    Eigen::MatrixXd rough = Eigen::MatrixXd::Zero(l - 1, l);
    Eigen::VectorXd lm(l);
    for (Eigen::Index k = 0; k < l; ++k) lm(k) = std::log(m.conductivity[static_cast<std::size_t>(k)]);
    for (Eigen::Index k = 0; k + 1 < l; ++k) {
      rough(k, k) = -1.0;
      rough(k, k + 1) = 1.0;
    }
    const Eigen::MatrixXd h = j.transpose() * j + fit.alpha * rough.transpose() * rough;
    const Eigen::VectorXd g = j.transpose() * r + fit.alpha * rough.transpose() * (rough * lm);
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(h);
    const Eigen::VectorXd dm = ldlt.solve(-g);
    const Eigen::MatrixXd cov = ldlt.solve(Eigen::MatrixXd::Identity(l, l));
    for (Eigen::Index k = 0; k < l; ++k) {
      EXPECT_LT(std::abs(dm(k)), 0.1 * std::sqrt(cov(k, k))) << c.truth.conductivity[0] << " " << k;
    }
  }
}

}  // namespace
}  // namespace qxem::invert
