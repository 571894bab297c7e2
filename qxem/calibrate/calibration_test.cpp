#include "qxem/calibrate/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qxem::calibrate {
namespace {

const Coil kHcp{Orientation::kHCP, 10.0, 6400.0, 0.0};

// Half-spaces of known conductivity under the line: the true ECa of a
// coil at low induction number is close to the conductivity, and the
// engine's own number is what the fit is held to.
std::vector<LineStation> Line(const std::vector<double>& cond, double gain, double offset,
                              std::vector<double>* truth = nullptr) {
  std::vector<LineStation> line;
  for (double c : cond) {
    LineStation s;
    s.earth.conductivity_mS_per_m = {c};
    s.read_mS_per_m = {std::nan("")};
    line.push_back(s);
  }
  // The readings follow from the true ECa: read = (truth - offset) / gain.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const double t = (*ReferenceEca(std::vector<Coil>{kHcp}, line[i].earth, std::nullopt))[0];
    if (truth) truth->push_back(t);
    line[i].read_mS_per_m = {(t - offset) / gain};
  }
  return line;
}

TEST(Calibrate, ExactReadingsGiveTheirLineBackWithUnitChiSquaredErrors) {
  std::vector<double> truth;
  const auto line = Line({5.0, 12.0, 20.0, 35.0, 60.0}, 0.8, 3.0, &truth);
  const auto c = Calibrate(std::vector<Coil>{kHcp}, line, Options{});
  ASSERT_TRUE(c) << c.error().message;
  const CoilCalibration& f = c->coils[0];
  EXPECT_NEAR(f.a, 0.8, 1e-12);
  EXPECT_NEAR(f.b_mS_per_m, 3.0, 1e-10);
  EXPECT_NEAR(*f.r2, 1.0, 1e-12);
  EXPECT_EQ(f.stations, 5u);
  // The errors of an exact fit are the readings' own, propagated: the
  // weighted least-squares covariance a^2 (X^T W X)^-1, W = 1 / sigma^2,
  // sigma = 0.02 read + 0.1 mS/m.
  double s0 = 0, s1 = 0, s2 = 0;
  for (const LineStation& s : line) {
    const double r = s.read_mS_per_m[0], sigma = 0.02 * r + 0.1, w = 1.0 / (sigma * sigma);
    s0 += w;
    s1 += w * r;
    s2 += w * r * r;
  }
  const double det = s0 * s2 - s1 * s1;
  EXPECT_NEAR(f.a_se, 0.8 * std::sqrt(s0 / det), 1e-9);
  EXPECT_NEAR(f.b_se_mS_per_m, 0.8 * std::sqrt(s2 / det), 1e-9);
}

TEST(Calibrate, ScatterBeyondTheErrorsWidensTheStandardErrors) {
  auto line = Line({5.0, 12.0, 20.0, 35.0, 60.0}, 1.0, 0.0);
  const auto exact = Calibrate(std::vector<Coil>{kHcp}, line, Options{});
  line[1].read_mS_per_m[0] += 3.0;
  line[3].read_mS_per_m[0] -= 3.0;
  const auto scattered = Calibrate(std::vector<Coil>{kHcp}, line, Options{});
  ASSERT_TRUE(scattered);
  EXPECT_GT(scattered->coils[0].a_se, 3.0 * exact->coils[0].a_se);
  EXPECT_LT(*scattered->coils[0].r2, 0.99);
}

TEST(Calibrate, AGivenErrorWeighsItsReading) {
  // One reading far off the line but with a huge error barely moves it.
  auto line = Line({5.0, 12.0, 20.0, 35.0}, 1.0, 0.0);
  line[2].read_mS_per_m[0] += 10.0;
  line[0].err_mS_per_m = {std::numeric_limits<double>::quiet_NaN()};
  for (std::size_t i = 1; i < line.size(); ++i) line[i].err_mS_per_m = {i == 2 ? 1e4 : std::nan("")};
  const auto c = Calibrate(std::vector<Coil>{kHcp}, line, Options{});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_NEAR(c->coils[0].a, 1.0, 1e-6);
}

TEST(Calibrate, RefusesALineThatCannotFitAGain) {
  struct Case {
    std::vector<double> cond;
    bool offset_only;
    const char* message;
  };
  const std::vector<Case> cases{
      {{20.0}, false, "HCP10f6400h0: 1 station with a reading and a reference; 2 are needed to fit a and b"},
      {{}, true, "HCP10f6400h0: 0 stations with a reading and a reference; 1 is needed to fit b"},
      {{20.0, 20.0, 20.0}, false,
       "HCP10f6400h0: the readings do not vary over the line, so a gain cannot be fitted (--offset-only fits b "
       "alone)"},
  };
  for (const Case& c : cases) {
    const auto line = c.cond.empty() ? std::vector<LineStation>{} : Line(c.cond, 1.0, 0.0);
    const auto r = Calibrate(std::vector<Coil>{kHcp}, line, Options{{}, c.offset_only});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // One station is enough for the offset alone; R^2 has nothing to explain.
  const auto one = Calibrate(std::vector<Coil>{kHcp}, Line({20.0}, 1.0, 2.0), Options{{}, true});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_NEAR(one->coils[0].b_mS_per_m, 2.0, 1e-12);
  EXPECT_FALSE(one->coils[0].r2);
}

TEST(Calibrate, NamesTheCoilsTheReferenceIsTooShallowFor) {
  auto line = Line({5.0, 12.0}, 1.0, 0.0);
  line[0].earth.reach_m = 20.0;
  line[1].earth.reach_m = 12.0;
  const Coil shallow{Orientation::kHCP, 2.0, 30000.0, 0.0};
  for (LineStation& s : line) s.read_mS_per_m.push_back(s.read_mS_per_m[0]);
  const auto c = Calibrate(std::vector<Coil>{kHcp, shallow}, line, Options{});
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->shallow);
  EXPECT_EQ(c->shallow->reach_m, 12.0);
  EXPECT_EQ(c->shallow->coils, std::vector<std::size_t>{0});
  EXPECT_NEAR(c->shallow->depth_m[0], 15.89, 0.01);
}

TEST(ApplyToReading, IsTheLineAndScalesTheError) {
  EXPECT_EQ(ApplyToReading(1.25, -2.0, 10.0), 10.5);
  EXPECT_EQ(ApplyToError(1.25, 0.4), 0.5);
}

}  // namespace
}  // namespace qxem::calibrate
