#include "qxem/invert/posterior.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "qxem/coil.h"
#include "qxem/invert/blocky.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/residuals.h"
#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

const Forward& Qx71() {
  static const Forward forward = std::move(*Forward::Create(Qx71Coils(), Transform::kAccurate));
  return forward;
}

// The recovery study's earths: 1 to 300 mS/m, layers 1 to 20 m thick for
// two layers and 1 to 15 m for three, here also the prior.
PosteriorOptions StudyOptions(std::size_t layers, std::size_t draws) {
  PosteriorOptions o;
  o.layers = layers;
  o.bounds = Bounds{1e-3, 0.3, 1.0, layers == 2 ? 20.0 : 15.0};
  o.errors = ErrorModel{0.02, 0.0, 0.0};
  o.draws = draws;
  return o;
}

Station StationOver(const LayeredModel& m, const ErrorModel& errors, std::mt19937_64& rng) {
  synthetic::NoiseOptions noise;
  noise.errors = errors;
  return synthetic::MakeStation(Qx71(), m, noise, rng);
}

TEST(PosteriorCreate, RejectsOptionsThatCannotBeUsed) {
  struct Case {
    const char* what;
    PosteriorOptions opt;
  };
  std::vector<Case> cases;
  PosteriorOptions o;
  o.layers = 0;
  cases.push_back({"no layer", o});
  o = PosteriorOptions{};
  o.draws = kMinPosteriorDraws - 1;
  cases.push_back({"too few draws", o});
  o.draws = kMaxPosteriorDraws + 1;
  cases.push_back({"too many draws", o});
  o = PosteriorOptions{};
  o.bounds.cond_min = 0.0;
  cases.push_back({"zero conductivity bound", o});
  for (const Case& c : cases) EXPECT_FALSE(PosteriorSampling::Create(Qx71(), c.opt)) << c.what;
}

TEST(PosteriorSample, AStationWithoutFiniteReadingsGetsAReason) {
  auto s = PosteriorSampling::Create(Qx71(), StudyOptions(2, 1000));
  ASSERT_TRUE(s);
  Station st;
  st.eca.assign(6, NAN);
  Workspace ws;
  const PosteriorResult r = s->Sample(st, 0, ws);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "no finite reading to fit");
}

// Within the default bounds (up to 10 S/m) each earth runs on the cheap
// transform that holds for it: a resistive station's chains, which never
// keep an earth above 1 S/m, draw exactly what they draw on the narrow
// transform alone, and a conductive station's what they draw on the wide
// one alone.
TEST(PosteriorSample, EachEarthRunsOnTheTransformThatHoldsForIt) {
  struct Case {
    LayeredModel earth;
    Transform alone;
  };
  for (const Case& c : {Case{{{0.01, 0.05}, {3.0}}, Transform::kPosteriorEca},
                        Case{{{3.0, 2.0}, {3.0}}, Transform::kPosteriorEcaWide}}) {
    PosteriorOptions o;
    o.layers = 2;
    o.errors = ErrorModel{0.02, 0.0, 0.0};
    o.draws = 2000;
    o.threads = 1;
    std::mt19937_64 rng(7);
    const Station st = StationOver(c.earth, o.errors, rng);
    const Forward alone = std::move(*Forward::Create(Qx71Coils(), c.alone));
    auto mixed = PosteriorSampling::Create(Qx71(), o);
    auto single = PosteriorSampling::Create(alone, o);
    ASSERT_TRUE(mixed && single);
    Workspace ws;
    const PosteriorResult a = mixed->Sample(st, 0, ws, true);
    const PosteriorResult b = single->Sample(st, 0, ws, true);
    ASSERT_FALSE(a.error || b.error);
    EXPECT_EQ(a.samples, b.samples) << c.earth.conductivity[0];
  }
}

TEST(PosteriorSample, TheStationAndTheSeedAloneDecideTheDraws) {
  auto s = PosteriorSampling::Create(Qx71(), StudyOptions(3, 2000));
  ASSERT_TRUE(s);
  std::mt19937_64 rng(4);
  const Station st = StationOver(synthetic::RandomEarth(rng, 3, s->options().bounds), s->options().errors, rng);
  Workspace ws;
  const PosteriorResult a = s->Sample(st, 17, ws, true);
  PosteriorResult b;
  std::thread other([&] {
    Workspace own;
    b = s->Sample(st, 17, own, true);
  });
  other.join();
  const PosteriorResult c = s->Sample(st, 18, ws, true);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_EQ(a.conductivity[1].p50, b.conductivity[1].p50);
  EXPECT_EQ(a.rhat, b.rhat);
  EXPECT_NE(a.samples, c.samples);
  EXPECT_EQ(a.samples.size(), 2000u * 5u);
  EXPECT_NE(StationSeed(1, 17), StationSeed(2, 17));
}

TEST(PosteriorSample, TheSamplesGiveTheQuantiles) {
  auto s = PosteriorSampling::Create(Qx71(), StudyOptions(2, 1001));
  ASSERT_TRUE(s);
  std::mt19937_64 rng(6);
  const Station st = StationOver(LayeredModel{{0.02, 0.1}, {4.0}}, s->options().errors, rng);
  Workspace ws;
  const PosteriorResult r = s->Sample(st, 0, ws, true);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.samples.size(), 1001u * 3u);
  std::vector<double> depth;
  for (std::size_t i = 0; i < 1001; ++i) depth.push_back(r.samples[i * 3 + 2]);
  std::sort(depth.begin(), depth.end());
  EXPECT_EQ(r.depth[0].p50, depth[500]);  // (1001 - 1) / 2
  EXPECT_LE(r.depth[0].p05, r.depth[0].p50);
  EXPECT_LE(r.depth[0].p50, r.depth[0].p95);
  for (double v : r.samples) EXPECT_TRUE(std::isfinite(v) && v > 0.0);
}

// Where the readings determine every parameter well, the posterior is
// nearly Gaussian, with the covariance (J^T J)^-1 of the linearised fit at
// its mode: the sampled 5-95 % interval of each log parameter must be
// 2 x 1.645 of its standard deviation within 10 %. Half a per cent of noise
// on the six readings, for one layer and for two.
TEST(PosteriorSample, ANearlyGaussianPosteriorHasTheLaplaceWidths) {
  struct Case {
    LayeredModel earth;
  };
  for (const Case& c : {Case{LayeredModel{{0.03}, {}}}, Case{LayeredModel{{0.05, 0.01}, {3.0}}}}) {
    const std::size_t layers = c.earth.conductivity.size(), n = 2 * layers - 1;
    PosteriorOptions o = StudyOptions(layers, 20000);
    o.errors = ErrorModel{0.005, 0.0, 0.0};
    auto s = PosteriorSampling::Create(Qx71(), o);
    ASSERT_TRUE(s);
    std::mt19937_64 rng(21);
    const Station st = StationOver(c.earth, o.errors, rng);
    Workspace ws;
    const PosteriorResult r = s->Sample(st, 0, ws);
    ASSERT_FALSE(r.error);
    // The Laplace covariance at the posterior median, in ln conductivity
    // and ln thickness; for two layers ln depth1 is ln thickness1.
    Eigen::VectorXd p(static_cast<Eigen::Index>(n)), res;
    Eigen::MatrixXd j;
    for (std::size_t k = 0; k < layers; ++k) p[static_cast<Eigen::Index>(k)] = std::log(r.conductivity[k].p50);
    if (layers == 2) p[2] = std::log(r.depth[0].p50);
    const std::vector<FittedReading> readings =
        SelectReadings(st, Qx71().coils().size(), FitKind::kEca, o.errors).value();
    Residuals residuals(Qx71(), readings, layers, ws);
    ASSERT_TRUE(residuals(p, res, j));
    const Eigen::MatrixXd cov = (j.transpose() * j).inverse();
    for (std::size_t k = 0; k < n; ++k) {
      const Quantiles& q = k < layers ? r.conductivity[k] : r.depth[k - layers];
      const double sampled = std::log(q.p95) - std::log(q.p05);
      const double laplace = 2.0 * 1.6449 * std::sqrt(cov(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k)));
      EXPECT_NEAR(sampled / laplace, 1.0, 0.10) << layers << " layers, parameter " << k;
    }
  }
}

// On earths drawn from the prior, the truth lies inside the 5-95 %
// interval at 90 % of the stations when the posterior is right. The share
// over every interval must lie within share_tolerance of 90 % and each
// parameter's within parameter_tolerance: for two layers 120 stations of
// three parameters, 360 intervals, whose count inside has a standard
// deviation of about 1.6 % (binomial, less the correlation within a
// station), so 90 +- 5 % holds for a right posterior and fails for one a
// third too narrow or too wide. For three layers 200 stations of five
// parameters and 4,000 draws, 87 % inside (the study's 20,000 draws give
// 87-91 %): 90 +- 6 % holds and fails for intervals as narrow as chains
// started from the best models alone gave (80 % inside).
TEST(PosteriorCalibration, TruthsFallInsideTheirIntervalsNineTimesInTen) {
  struct Case {
    std::size_t layers, stations;
    double share_tolerance, parameter_tolerance;
  };
  for (const Case& c : {Case{2, 120, 0.05, 0.08}, Case{3, 200, 0.06, 0.10}}) {
    auto s = PosteriorSampling::Create(Qx71(), StudyOptions(c.layers, 4000));
    ASSERT_TRUE(s);
    Workspace ws;
    const std::size_t n = 2 * c.layers - 1;
    std::size_t inside = 0, intervals = 0;
    std::vector<std::size_t> per_parameter(n);
    for (std::size_t i = 0; i < c.stations; ++i) {
      std::mt19937_64 rng(StationSeed(99, i));
      const LayeredModel truth = synthetic::RandomEarth(rng, c.layers, s->options().bounds);
      const PosteriorResult r = s->Sample(StationOver(truth, s->options().errors, rng), i, ws);
      ASSERT_FALSE(r.error);
      double depth = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double t = k < c.layers ? truth.conductivity[k] : depth += truth.thickness[k - c.layers];
        const Quantiles& q = k < c.layers ? r.conductivity[k] : r.depth[k - c.layers];
        const bool in = t >= q.p05 && t <= q.p95;
        inside += in;
        per_parameter[k] += in;
        ++intervals;
      }
    }
    const double share = static_cast<double>(inside) / static_cast<double>(intervals);
    EXPECT_NEAR(share, 0.90, c.share_tolerance) << c.layers << " layers";
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(static_cast<double>(per_parameter[k]) / static_cast<double>(c.stations), 0.90,
                  c.parameter_tolerance)
          << c.layers << " layers, parameter " << k;
    }
  }
}

// Where six readings cannot determine three layers, the posterior median
// is nearer the truth than the best fit: the mean error in log10 over every
// conductivity and depth of 60 stations.
TEST(PosteriorCalibration, ThreeLayerPosteriorMedianBeatsTheBestFit) {
  const PosteriorOptions po = StudyOptions(3, 4000);
  auto s = PosteriorSampling::Create(Qx71(), po);
  BlockyOptions bo;
  bo.layers = 3;
  bo.bounds = po.bounds;
  bo.errors = po.errors;
  bo.equivalence = false;
  bo.doi = false;
  auto fit = BlockyInversion::Create(Qx71(), bo);
  ASSERT_TRUE(s && fit);
  Workspace ws;
  double err_post = 0.0, err_fit = 0.0;
  for (std::size_t i = 0; i < 60; ++i) {
    std::mt19937_64 rng(StationSeed(7, i));
    const LayeredModel truth = synthetic::RandomEarth(rng, 3, po.bounds);
    const Station st = StationOver(truth, po.errors, rng);
    const PosteriorResult r = s->Sample(st, i, ws);
    const StationResult f = fit->Invert(st, ws);
    ASSERT_FALSE(r.error || f.error);
    double d_true = 0.0, d_fit = 0.0;
    for (std::size_t k = 0; k < 5; ++k) {
      double t, e, p;
      if (k < 3) {
        t = truth.conductivity[k];
        e = f.model.conductivity[k];
        p = r.conductivity[k].p50;
      } else {
        t = d_true += truth.thickness[k - 3];
        e = d_fit += f.model.thickness[k - 3];
        p = r.depth[k - 3].p50;
      }
      err_post += std::abs(std::log10(p / t));
      err_fit += std::abs(std::log10(e / t));
    }
  }
  EXPECT_LT(err_post, 0.85 * err_fit);
}

}  // namespace
}  // namespace qxem::invert
