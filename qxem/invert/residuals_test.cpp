/*
 * Holds Residuals against independent references on synthetic stations. Its Jacobian is compared
 * with central differences, its values with the row-major WeightedResiduals, and its choice
 * between two engines with instances that use just one of them. The first two comparisons run for
 * every case of the parameterised suite, and the generators have fixed seeds, so a failure can be
 * repeated.
 */
#include "qxem/invert/residuals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "qxem/coil.h"
#include "qxem/invert/synthetic.h"
#include "qxem/invert/weighted_residuals.h"

namespace qxem::invert {
namespace {

// One setup of the suite; the number of layers also shifts the random seed, so cases differ in
// their earths.
struct JacobianCase {
  const char* name;
  std::size_t layers;
  FitKind fit;
  double height;  // of every coil
};

class JacobianTest : public ::testing::TestWithParam<JacobianCase> {};

// Central differences in each log parameter against the engine's
// derivatives, on random earths over the whole default bounds.
TEST_P(JacobianTest, MatchesFiniteDifferences) {
  const JacobianCase c = GetParam();
  std::vector<Coil> coils = Qx71Coils();
  // One more coil than the standard set, so readings are selected with coils.size() and not a
  // fixed count.
  coils.push_back(*ParseCoil("PRP1.1f30000"));
  for (Coil& coil : coils) coil.height = c.height;
  auto forward = Forward::Create(coils, Transform::kAccurate);
  ASSERT_TRUE(forward) << forward.error().message;
  std::mt19937_64 rng(1234 + c.layers);
  Workspace ws;
  for (int trial = 0; trial < 8; ++trial) {
    const LayeredModel truth = synthetic::RandomEarth(rng, c.layers, Bounds{});
    synthetic::NoiseOptions noise;
    const Station station = synthetic::MakeStation(*forward, truth, noise, rng);
    auto readings = SelectReadings(station, coils.size(), c.fit, ErrorModel{});
    ASSERT_TRUE(readings);
    // Residuals keeps a view of the readings, so they have to stay alive and unmoved while it is
    // used.
    Residuals res(*forward, *readings, c.layers, ws);
    // Drawn apart from truth, so the derivatives are checked away from the fit, where the
    // residuals are not just noise.
    const LayeredModel at = synthetic::RandomEarth(rng, c.layers, Bounds{});
    const Eigen::VectorXd p = ParametersFromModel(at);
    Eigen::VectorXd r, r_plus, r_minus;
    Eigen::MatrixXd j, unused;
    ASSERT_TRUE(res(p, r, j));
    Eigen::VectorXd r_only;
    ASSERT_TRUE(res(p, r_only));
    for (Eigen::Index i = 0; i < r.size(); ++i) {
      EXPECT_NEAR(r[i], r_only[i], 1e-10 * (1.0 + std::abs(r[i]))) << "with and without derivatives";
    }
    // A step in the log, so about 0.001 % of a conductivity or thickness. The truncation error
    // goes with h squared, 1e-10, and rounding with 2e-16 / h, about 2e-11, both well below the
    // tolerance.
    const double h = 1e-5;
    for (Eigen::Index k = 0; k < p.size(); ++k) {
      Eigen::VectorXd pp = p, pm = p;
      pp[k] += h;
      pm[k] -= h;
      ASSERT_TRUE(res(pp, r_plus));
      ASSERT_TRUE(res(pm, r_minus));
      const Eigen::VectorXd fd = (r_plus - r_minus) / (2 * h);
      // The tolerance follows the largest entry of the column, as small entries carry the rounding
      // of the large ones. A largest entry of 10 allows 2.001e-4; the floor of 1e-3 allows 1.2e-7.
      const double scale = std::max(1e-3, j.col(k).cwiseAbs().maxCoeff());
      for (Eigen::Index i = 0; i < r.size(); ++i) {
        EXPECT_NEAR(j(i, k), fd[i], 2e-5 * scale + 1e-7)
            << c.name << " trial " << trial << " reading " << i << " parameter " << k;
      }
    }
  }
}

// WeightedResiduals, the row-major form the smooth and lateral fits use,
// is Residuals' convention, (predicted - observed) / sd: a reading one sd
// higher lowers its residual by one. Without the thicknesses its Jacobian
// is the first columns.
TEST_P(JacobianTest, WeightedResidualsAreTheResiduals) {
  const JacobianCase c = GetParam();
  std::vector<Coil> coils = Qx71Coils();
  for (Coil& coil : coils) coil.height = c.height;
  auto forward = Forward::Create(coils, Transform::kAccurate);
  ASSERT_TRUE(forward) << forward.error().message;
  std::mt19937_64 rng(99 + c.layers);
  Workspace ws;
  for (int trial = 0; trial < 4; ++trial) {
    const LayeredModel truth = synthetic::RandomEarth(rng, c.layers, Bounds{});
    const Station station = synthetic::MakeStation(*forward, truth, synthetic::NoiseOptions{}, rng);
    auto readings = SelectReadings(station, coils.size(), c.fit, ErrorModel{});
    ASSERT_TRUE(readings);
    // With l = 3 there are 5 parameters; with l = 1 there is one, and both forms of the Jacobian
    // have the same single column.
    const std::size_t n = readings->size(), l = c.layers, np = 2 * l - 1;
    const Eigen::VectorXd p = ParametersFromModel(synthetic::RandomEarth(rng, c.layers, Bounds{}));
    const LayeredModel at = ModelFromParameters(p, l);
    const EarthView earth{at.conductivity, at.thickness};
    Residuals res(*forward, *readings, l, ws);
    Eigen::VectorXd r;
    Eigen::MatrixXd j;
    ASSERT_TRUE(res(p, r, j));
    std::vector<double> wr(n), wj(n * np), cr(n), cj(n * l);
    // Returns an error or nothing, so false is success here, the reverse of Residuals.
    ASSERT_FALSE(WeightedResiduals(*forward, *readings, earth, true, wr, wj, ws));
    ASSERT_FALSE(WeightedResiduals(*forward, *readings, earth, false, cr, cj, ws));
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = static_cast<Eigen::Index>(i);
      EXPECT_NEAR(wr[i], r[row], 1e-13 * (1.0 + std::abs(r[row]))) << c.name << " reading " << i;
      // Exact equality: leaving out the thicknesses must not change the residuals at all, while
      // the comparison with Residuals allows for rounding.
      EXPECT_EQ(cr[i], wr[i]) << c.name << " reading " << i;
      for (std::size_t k = 0; k < np; ++k) {
        const double jk = j(row, static_cast<Eigen::Index>(k));
        EXPECT_NEAR(wj[i * np + k], jk, 1e-13 * (1.0 + std::abs(jk))) << c.name << " " << i << "," << k;
        if (k < l) {
          // The row strides differ: for l = 3, row 2 starts at entry 6 of cj and at entry 10 of
          // wj.
          EXPECT_EQ(cj[i * l + k], wj[i * np + k]) << c.name << " " << i << "," << k;
        }
      }
    }
    // A copy, since wr belongs to the original readings. The empty span below asks for residuals
    // without a Jacobian.
    std::vector<FittedReading> higher = *readings;
    for (FittedReading& f : higher) f.observed += f.sigma;
    std::vector<double> hr(n);
    ASSERT_FALSE(WeightedResiduals(*forward, higher, earth, false, hr, {}, ws));
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(hr[i], wr[i] - 1.0, 1e-9 * (1.0 + std::abs(wr[i]))) << c.name << " reading " << i;
    }
  }
}

// From one layer, which has no thickness columns, to five, over each kind of fit named here and
// coils on and above the ground. The name becomes part of the test's name, so it must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Earths, JacobianTest,
    ::testing::Values(JacobianCase{"halfspace_eca", 1, FitKind::kEca, 0.0},
                      JacobianCase{"two_eca", 2, FitKind::kEca, 0.0},
                      JacobianCase{"three_quad", 3, FitKind::kQuad, 0.0},
                      JacobianCase{"four_quad_inph", 4, FitKind::kQuadInph, 1.0},
                      JacobianCase{"five_eca_raised", 5, FitKind::kEca, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parameters, RoundTripThroughLogs) {
  const LayeredModel m{{0.02, 0.3, 0.001}, {2.5, 7.0}};
  const LayeredModel back = ModelFromParameters(ParametersFromModel(m), 3);
  ASSERT_EQ(back.conductivity.size(), 3u);
  ASSERT_EQ(back.thickness.size(), 2u);
  // The log and exp may each round, so this allows a few units in the last place.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(back.conductivity[k], m.conductivity[k]);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(back.thickness[k], m.thickness[k]);
}

// With RunAbove, an earth with a layer above the limit runs on the second
// engine, residuals and Jacobian alike; an earth at the limit on the first.
TEST(Residuals, EarthsAboveTheLimitRunOnTheSecondEngine) {
  const Forward narrow = std::move(*Forward::Create(Qx71Coils(), Transform::kPosteriorEca));
  const Forward wide = std::move(*Forward::Create(Qx71Coils(), Transform::kPosteriorEcaWide));
  std::mt19937_64 rng(5);
  const Station station = synthetic::MakeStation(wide, LayeredModel{{0.05, 2.0}, {4.0}}, {}, rng);
  auto readings = SelectReadings(station, Qx71Coils().size(), FitKind::kEca, ErrorModel{});
  ASSERT_TRUE(readings);
  Workspace ws;
  Residuals mixed(narrow, *readings, 2, ws);
  mixed.RunAbove(1.0, wide);
  // The references never call RunAbove, so each stays on its one engine whatever the earth.
  Residuals only_narrow(narrow, *readings, 2, ws), only_wide(wide, *readings, 2, ws);
  struct Case {
    double conductivity;  // S/m, of the lower layer
    Residuals* same_as;
  };
  // The log of 1.0 is exactly 0 and comes back as exactly 1.0, so the first case sits right at the
  // limit and stays on the narrow engine; 1.5 goes to the wide one.
  for (const Case& c : {Case{1.0, &only_narrow}, Case{1.5, &only_wide}}) {
    Eigen::VectorXd p(3);
    p << std::log(0.05), std::log(c.conductivity), std::log(4.0);
    Eigen::VectorXd r, expected_r;
    Eigen::MatrixXd j, expected_j;
    ASSERT_TRUE(mixed(p, r, j) && (*c.same_as)(p, expected_r, expected_j));
    // Compared bit for bit, because the same engine gets the same earth; a tolerance could hide
    // the wrong engine.
    EXPECT_EQ(r, expected_r) << c.conductivity;
    EXPECT_EQ(j, expected_j) << c.conductivity;
    // The call without derivatives chooses its engine separately, so it is checked too.
    ASSERT_TRUE(mixed(p, r) && (*c.same_as)(p, expected_r));
    EXPECT_EQ(r, expected_r) << c.conductivity;
  }
}

}  // namespace
}  // namespace qxem::invert
