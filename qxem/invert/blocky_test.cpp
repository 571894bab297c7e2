#include "qxem/invert/blocky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qxem/coil.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/residuals.h"
#include "qxem/invert/synthetic.h"

#include <tbb/parallel_for.h>

namespace qxem::invert {
namespace {

const Forward& Qx71() {
  static const Forward forward = std::move(*Forward::Create(Qx71Coils(), Transform::kAccurate));
  return forward;
}

double TotalChi2(const Station& station, const BlockyOptions& opt, const LayeredModel& m) {
  Workspace ws;
  const auto readings = *SelectReadings(station, Qx71().coils().size(), opt.fit, opt.errors);
  Residuals res(Qx71(), readings, m.conductivity.size(), ws);
  Eigen::VectorXd r;
  EXPECT_TRUE(res(ParametersFromModel(m), r));
  return r.squaredNorm();
}

TEST(BlockyCreate, RejectsOptionsThatCannotBeUsed) {
  struct Case {
    const char* what;
    BlockyOptions opt;
  };
  std::vector<Case> cases;
  BlockyOptions o;
  o.layers = 0;
  cases.push_back({"no layer", o});
  o.layers = kMaxBlockyLayers + 1;
  cases.push_back({"too many layers", o});
  o = BlockyOptions{};
  o.bounds.cond_min = 2.0;
  o.bounds.cond_max = 1.0;
  cases.push_back({"conductivity bounds reversed", o});
  o = BlockyOptions{};
  o.bounds.thick_min = 0.0;
  cases.push_back({"zero thickness bound", o});
  for (const Case& c : cases) {
    EXPECT_FALSE(BlockyInversion::Create(Qx71(), c.opt)) << c.what;
  }
}

TEST(BlockyInvert, AStationWithoutFiniteReadingsGetsAReasonAndNoModel) {
  BlockyOptions opt;
  opt.threads = 0;  // the start table on every core
  auto inv = BlockyInversion::Create(Qx71(), opt);
  ASSERT_TRUE(inv);
  Station s;
  s.eca.assign(6, NAN);
  s.eca[2] = INFINITY;
  Workspace ws;
  const StationResult r = inv->Invert(s, ws);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "no finite reading to fit");
  EXPECT_TRUE(r.model.conductivity.empty());
}

struct NoiseFreeCase {
  std::size_t layers;
  FitKind fit;
  bool unique;  // the readings determine the model
  int stations;
};

class NoiseFree : public ::testing::TestWithParam<NoiseFreeCase> {};

TEST_P(NoiseFree, ReadingsAreFittedToRoundOff) {
  const NoiseFreeCase c = GetParam();
  BlockyOptions opt;
  opt.layers = c.layers;
  opt.fit = c.fit;
  opt.equivalence = false;
  opt.doi = false;
  opt.threads = 0;  // the start table on every core
  auto inv = BlockyInversion::Create(Qx71(), opt);
  ASSERT_TRUE(inv);
  std::mt19937_64 rng(7 + c.layers);
  synthetic::NoiseOptions noise;
  noise.noisy = false;
  Workspace ws;
  for (int s = 0; s < c.stations; ++s) {
    const LayeredModel truth = synthetic::RandomEarth(rng, c.layers, 2e-3, 0.5, 1.0, 15.0);
    const StationResult r = inv->Invert(synthetic::MakeStation(Qx71(), truth, noise, rng), ws);
    ASSERT_FALSE(r.error);
    // The readings come from the engine's plain run and the fit from its run
    // with derivatives, which agree to about 1e-10 of a reading.
    EXPECT_LT(r.chi2, 1e-13) << "station " << s;
    EXPECT_LT(r.rms_pct, 1e-7);
    if (!c.unique) continue;
    for (std::size_t k = 0; k < c.layers; ++k) {
      EXPECT_NEAR(r.model.conductivity[k] / truth.conductivity[k], 1.0, 1e-6) << "layer " << k;
    }
    for (std::size_t k = 0; k + 1 < c.layers; ++k) {
      EXPECT_NEAR(r.model.thickness[k] / truth.thickness[k], 1.0, 1e-6) << "thickness " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Earths, NoiseFree,
                         ::testing::Values(NoiseFreeCase{1, FitKind::kEca, true, 3},
                                           NoiseFreeCase{2, FitKind::kEca, true, 1},
                                           NoiseFreeCase{2, FitKind::kQuadInph, true, 1},
                                           NoiseFreeCase{3, FitKind::kQuadInph, false, 1}));

struct NoisyCase {
  std::size_t layers;
  int stations;
};

class Noisy : public ::testing::TestWithParam<NoisyCase> {};

// Readings with Gaussian noise of their stated errors: no station is fitted
// worse than its true earth, the fit gains about one unit of chi-squared
// per parameter over the true earth (chi-squared with n degrees of freedom
// for a nearly linear problem), chi-squared per degree of freedom is near 1
// on average, and the true values of the well-determined parameters (the
// range of the equivalent models within a factor 1.5, away from the bounds:
// there the problem is close to linear) fall inside their 1-sigma ranges at
// about the Gaussian rate of 68 %. (Three layers are scored the same way by
// the recovery study, tools/invert_recovery.cpp: too slow for a test under
// the sanitisers.)
TEST_P(Noisy, TrueEarthsFallInsideTheirSigmaRanges) {
  const NoisyCase c = GetParam();
  BlockyOptions opt;
  opt.layers = c.layers;
  opt.fit = FitKind::kQuadInph;
  opt.doi = false;
  opt.threads = 0;  // the start table on every core
  auto inv = BlockyInversion::Create(Qx71(), opt);
  ASSERT_TRUE(inv);
  std::mt19937_64 rng(100 + c.layers);
  synthetic::NoiseOptions noise;
  Workspace ws;
  int determined = 0, inside = 0;
  double chi2_sum = 0.0, gain_sum = 0.0;
  const double n = static_cast<double>(2 * c.layers - 1), dof = 12.0 - n;
  for (int s = 0; s < c.stations; ++s) {
    const LayeredModel truth = synthetic::RandomEarth(rng, c.layers, 1e-3, 1.0, 1.0, 20.0);
    const Station station = synthetic::MakeStation(Qx71(), truth, noise, rng);
    const StationResult r = inv->Invert(station, ws);
    ASSERT_FALSE(r.error);
    const double total = r.chi2 * 12.0, at_truth = TotalChi2(station, opt, truth);
    EXPECT_LE(total, at_truth + 1e-6) << "station " << s;
    chi2_sum += total / dof;
    gain_sum += at_truth - total;
    auto score = [&](double t, const Range& range, const Range& equiv, double lo_bound, double hi_bound) {
      if (equiv.hi / equiv.lo > 1.5 || equiv.lo <= lo_bound || equiv.hi >= hi_bound) return;
      ++determined;
      if (t >= range.lo && t <= range.hi) ++inside;
    };
    double depth = 0.0;
    for (std::size_t k = 0; k < c.layers; ++k) {
      score(truth.conductivity[k], r.cond_sigma[k], r.cond_equiv[k], opt.bounds.cond_min, opt.bounds.cond_max);
      if (k + 1 < c.layers) {
        depth += truth.thickness[k];
        score(depth, r.depth_sigma[k], r.depth_equiv[k], 0.0, 1e9);
      }
    }
  }
  ASSERT_GE(determined, 6);
  // 68.3 % within 2.5 binomial standard deviations
  const double rate = static_cast<double>(inside) / determined;
  EXPECT_NEAR(rate, 0.683, 2.5 * std::sqrt(0.683 * 0.317 / determined)) << inside << " of " << determined;
  EXPECT_NEAR(gain_sum / c.stations, n, 3.0 * std::sqrt(2.0 * n / c.stations));
  EXPECT_NEAR(chi2_sum / c.stations, 1.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Earths, Noisy,
                         ::testing::Values(NoisyCase{1, 30}, NoisyCase{2, 12}),
                         [](const auto& info) { return std::to_string(info.param.layers) + "_layers"; });

// The equivalent models' ranges, found by pushing each parameter out to a
// total chi-squared 4 above the best, hold the true values about as often as
// the Gaussian rate for 2 standard deviations (95 %) where the problem is
// nearly linear: over random 2-layer earths of the six ECa readings, pooled
// over the three parameters, at least 94 %.
TEST(BlockyInvert, TrueEarthsFallInsideTheEquivalenceRanges) {
  BlockyOptions opt;
  opt.layers = 2;
  opt.doi = false;
  opt.threads = 0;
  auto inv = BlockyInversion::Create(Qx71(), opt);
  ASSERT_TRUE(inv);
  std::mt19937_64 rng(31);
  synthetic::NoiseOptions noise;
  Workspace ws;
  int scored = 0, inside = 0;
  auto score = [&](double t, const Range& equiv) {
    ++scored;
    if (t >= equiv.lo && t <= equiv.hi) ++inside;
  };
  for (int s = 0; s < 300; ++s) {
    const LayeredModel truth = synthetic::RandomEarth(rng, 2, 1e-3, 0.3, 1.0, 20.0);
    const StationResult r = inv->Invert(synthetic::MakeStation(Qx71(), truth, noise, rng), ws);
    ASSERT_FALSE(r.error);
    score(truth.conductivity[0], r.cond_equiv[0]);
    score(truth.conductivity[1], r.cond_equiv[1]);
    score(truth.thickness[0], r.depth_equiv[0]);
  }
  EXPECT_GE(static_cast<double>(inside) / scored, 0.94) << inside << " of " << scored;
}

// The bounds hold the model and its ranges, even for an earth beyond them.
TEST(BlockyInvert, AnEarthBeyondTheBoundsIsFittedOnThem) {
  BlockyOptions opt;
  opt.bounds = Bounds{0.005, 0.2, 0.5, 8.0};
  opt.threads = 0;  // the start table on every core
  auto inv = BlockyInversion::Create(Qx71(), opt);
  ASSERT_TRUE(inv);
  std::mt19937_64 rng(3);
  synthetic::NoiseOptions noise;
  const LayeredModel truth{{0.5, 0.02}, {4.0}};  // top layer above cond_max
  Workspace ws;
  const StationResult r = inv->Invert(synthetic::MakeStation(Qx71(), truth, noise, rng), ws);
  ASSERT_FALSE(r.error);
  EXPECT_DOUBLE_EQ(r.model.conductivity[0], 0.2);
  for (const auto* ranges : {&r.cond_sigma, &r.cond_equiv}) {
    for (const Range& range : *ranges) {
      EXPECT_GE(range.lo, opt.bounds.cond_min);
      EXPECT_LE(range.hi, opt.bounds.cond_max);
      EXPECT_LE(range.lo, range.hi);
    }
  }
  for (const auto* ranges : {&r.depth_sigma, &r.depth_equiv}) {
    for (const Range& range : *ranges) {
      EXPECT_GE(range.lo, opt.bounds.thick_min);
      EXPECT_LE(range.hi, opt.bounds.thick_max);
    }
  }
  EXPECT_GT(r.doi, 0.0);
}

// Narrow bounds put the best model on a face, an edge or a corner of the
// bounds' box: the default starts find it as surely as 200 starts do, to
// 1 % of chi-squared.
TEST(BlockyInvert, BestModelsOnTheBoundsAreFoundAsWithManyStarts) {
  struct Case {
    std::vector<Coil> coils;
    Station station;
    Bounds bounds;
    std::size_t layers;
  };
  std::vector<Case> cases;
  // A field station whose best model has its top layer as thick as the
  // bounds allow; the default starts once stopped 9 % above it.
  Station field;
  field.eca = {23.76e-3, 30.37e-3, 20.7e-3};
  cases.push_back({*ParseCoilList("HCP0.32,HCP0.71,HCP1.14", 30000.0), field, Bounds{1e-4, 1.0, 0.01, 3.0}, 2});
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 60; ++i) {
    const std::size_t layers = 1 + static_cast<std::size_t>(i % 3);
    const LayeredModel m = synthetic::RandomEarth(rng, layers, 0.001, 0.5, 0.3, 20.0);
    const Station s = synthetic::MakeStation(Qx71(), m, synthetic::NoiseOptions{}, rng);
    const double cond = std::exp(std::log(1e-3) + unit(rng) * std::log(300.0));
    const double thick = std::exp(std::log(0.05) + unit(rng) * std::log(400.0));
    const Bounds b{cond / (1.0 + 9.0 * unit(rng)), cond * (1.0 + 9.0 * unit(rng)), thick / (1.0 + 4.0 * unit(rng)),
                   thick * (1.0 + 4.0 * unit(rng))};
    cases.push_back({Qx71Coils(), s, b, layers});
  }
  // Three-layer stations of the bounds study (tools/blocky_bounds_sweep.cpp)
  // that the search once ended 1 % to 75 % above 200 starts on: the best
  // models lie on edges and corners of the box, with two to four parameters
  // on bounds, where no start of the table was near enough (the first
  // eight, seed 1); where the faces' own misfits ranked the best model's
  // face too low, or its scout's gradient led it off the face (the next
  // five); or where even the best model fits far worse than its errors and
  // the scouts' margin was too narrow for rival minima that far apart (the
  // next three); or where a face further down the ranking still promised
  // a better fit than the best found, and its descent had been stopped
  // near a worse minimum on the way (the next two); or where the best model
  // lies in a basin on another face that only 15 to 50 of the table's
  // starts reach (the next seven); or where two rival minima fit within a
  // tenth of a reading's chi-squared of each other and the search
  // transform ranked them the wrong way round (the last).
  const std::pair<unsigned long, std::size_t> hard[] = {
      {1, 1550}, {1, 2200}, {1, 2351}, {1, 3973}, {1, 4014}, {1, 4342}, {1, 4352}, {1, 4482},
      {1, 3039}, {1, 768},  {1, 1601}, {2, 4211}, {2, 1456}, {1, 2130}, {1, 2346}, {2, 103},
      {2, 2252}, {2, 2944}, {1, 982},  {2, 2306}, {1, 575},  {2, 5337}, {3, 4540}, {1, 2156},
      {3, 1903}, {4, 1108}};
  for (const auto& [seed, index] : hard) {
    std::mt19937_64 station_rng(seed * 1000003u + index);
    const LayeredModel m = synthetic::RandomEarth(station_rng, 3, 0.001, 0.5, 0.3, 20.0);
    const Station s = synthetic::MakeStation(Qx71(), m, synthetic::NoiseOptions{}, station_rng);
    const double cond = std::exp(std::log(1e-3) + unit(station_rng) * std::log(300.0));
    const double thick = std::exp(std::log(0.05) + unit(station_rng) * std::log(400.0));
    const Bounds b{cond / (1.0 + 9.0 * unit(station_rng)), cond * (1.0 + 9.0 * unit(station_rng)),
                   thick / (1.0 + 4.0 * unit(station_rng)), thick * (1.0 + 4.0 * unit(station_rng))};
    cases.push_back({Qx71Coils(), s, b, 3});
  }
  std::vector<std::pair<double, double>> chi2(cases.size());
  tbb::parallel_for(std::size_t{0}, cases.size(), [&](std::size_t i) {
    const Case& c = cases[i];
    const Forward forward = std::move(*Forward::Create(c.coils, Transform::kAccurate));
    BlockyOptions o;
    o.layers = c.layers;
    o.bounds = c.bounds;
    o.threads = 1;
    const BlockyInversion plain = std::move(*BlockyInversion::Create(forward, o));
    o.starts = 200;
    const BlockyInversion many = std::move(*BlockyInversion::Create(forward, o));
    Workspace ws;
    chi2[i] = {plain.Invert(c.station, ws).chi2, many.Invert(c.station, ws).chi2};
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_LE(chi2[i].first, 1.01 * chi2[i].second + 1e-9) << "case " << i << ", " << cases[i].layers << " layers";
  }
}

}  // namespace
}  // namespace qxem::invert
