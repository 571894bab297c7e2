#include "qxem/invert/lateral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

using Readings = Expected<std::vector<FittedReading>>;

const Forward& Qx71() {
  static const Forward forward = std::move(Forward::Create(Qx71Coils(), Transform::kAccurate).value());
  return forward;
}

Readings EcaReadings(const LayeredModel& m, std::mt19937_64& rng) {
  synthetic::NoiseOptions noise;
  const Station s = synthetic::MakeStation(Qx71(), m, noise, rng);
  return SelectReadings(s, Qx71().coils().size(), FitKind::kEca, noise.errors);
}

// A coarse layering keeps the joint fits small.
LateralOptions SmoothKind(double beta) {
  LateralOptions o;
  o.kind = ModelKind::kSmooth;
  o.beta = beta;
  o.smooth.depths = {2.0, 6.0, 18.0};
  return o;
}

LateralOptions BlockyKind(double beta) {
  LateralOptions o;
  o.kind = ModelKind::kBlocky;
  o.beta = beta;
  o.layers = 2;
  return o;
}

// Starts for blocky stations as a single-station inversion would give
// them: near the truth, each a little off.
std::vector<StationResult> Starts(const std::vector<LayeredModel>& truth, std::mt19937_64& rng) {
  std::normal_distribution<double> off(0.0, 0.1);
  std::vector<StationResult> starts;
  for (const LayeredModel& m : truth) {
    StationResult s;
    s.model = m;
    for (double& v : s.model.conductivity) v *= std::exp(off(rng));
    for (double& v : s.model.thickness) v *= std::exp(off(rng));
    starts.push_back(s);
  }
  return starts;
}

// The log parameters of a result: conductivities, then thicknesses.
std::vector<double> LogParameters(const StationResult& r) {
  std::vector<double> p;
  for (double v : r.model.conductivity) p.push_back(std::log(v));
  for (double v : r.model.thickness) p.push_back(std::log(v));
  return p;
}

// Half the log width of each parameter's 1-sigma range, in the order of
// LogParameters (a thickness takes its depth's range: 2-layer models only).
std::vector<double> LogSigmas(const StationResult& r) {
  std::vector<double> sd;
  for (const Range& c : r.cond_sigma) sd.push_back(0.5 * std::log(c.hi / c.lo));
  for (std::size_t k = 0; k < r.model.thickness.size(); ++k) {
    sd.push_back(0.5 * std::log(r.depth_sigma[k].hi / r.depth_sigma[k].lo));
  }
  return sd;
}

// The RMS over parameters of each log parameter's standard deviation along
// the profile.
double Scatter(const std::vector<StationResult>& results, std::size_t parameters) {
  double total = 0.0;
  for (std::size_t j = 0; j < parameters; ++j) {
    double sum = 0.0, sum2 = 0.0;
    for (const StationResult& r : results) {
      const double v = LogParameters(r)[j];
      sum += v;
      sum2 += v * v;
    }
    const double n = static_cast<double>(results.size());
    total += sum2 / n - (sum / n) * (sum / n);
  }
  return std::sqrt(total / static_cast<double>(parameters));
}

TEST(ValidateLateralOptions, NamesWhatCannotBeUsed) {
  struct Case {
    const char* what;
    LateralOptions options;
    bool ok;
  };
  auto with = [](LateralOptions o, auto change) {
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"smooth", SmoothKind(1.0), true},
      {"blocky", BlockyKind(1.0), true},
      {"zero beta", SmoothKind(0.0), true},
      {"negative beta", SmoothKind(-1.0), false},
      {"bad smooth option", with(SmoothKind(1.0), [](LateralOptions& o) { o.smooth.depths = {2.0, 1.0}; }), false},
      {"no layers", with(BlockyKind(1.0), [](LateralOptions& o) { o.layers = 0; }), false},
      {"thickness bounds reversed", with(BlockyKind(1.0), [](LateralOptions& o) {
         o.bounds.thick_min = 10.0;
         o.bounds.thick_max = 1.0;
       }), false},
      {"window all overlap", with(SmoothKind(1.0), [](LateralOptions& o) {
         o.window = 8;
         o.overlap = 4;
       }), false},
      {"window of one", with(SmoothKind(1.0), [](LateralOptions& o) {
         o.window = 1;
         o.overlap = 0;
       }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(!ValidateLateralOptions(c.options), c.ok) << c.what;
}

// Noisy stations over one earth: coupling them pulls every parameter
// towards the profile's common value, for both kinds of model, and the
// ranges narrow as neighbours lend their readings.
TEST(LateralProfile, CouplingReducesTheScatterOverAConstantEarth) {
  const LayeredModel truth{{0.01, 0.1}, {6.0}};
  std::mt19937_64 rng(21);
  std::vector<Readings> readings;
  std::vector<LayeredModel> truths;
  for (int i = 0; i < 10; ++i) {
    readings.push_back(EcaReadings(truth, rng));
    truths.push_back(truth);
  }
  const std::vector<StationResult> starts = Starts(truths, rng);
  for (const bool blocky : {false, true}) {
    const auto kind = [&](double beta) { return blocky ? BlockyKind(beta) : SmoothKind(beta); };
    const std::vector<StationResult> alone = InvertLateral(Qx71(), readings, starts, kind(0.0));
    const std::vector<StationResult> tied = InvertLateral(Qx71(), readings, starts, kind(3.0));
    ASSERT_EQ(alone.size(), readings.size());
    ASSERT_EQ(tied.size(), readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
      ASSERT_FALSE(alone[i].error);
      ASSERT_FALSE(tied[i].error);
    }
    const std::size_t parameters = blocky ? 3 : 4;
    const double s0 = Scatter(alone, parameters), s1 = Scatter(tied, parameters);
    EXPECT_LT(s1, 0.5 * s0) << (blocky ? "blocky" : "smooth");
    // Pulled together, not pulled off: the profile's mean model stays where
    // the stations alone put it, to 6 % (the shallowest layer, the least
    // resolved, moves most as its outlying stations are pulled in).
    for (std::size_t j = 0; j < parameters; ++j) {
      double mean_alone = 0.0, mean_tied = 0.0;
      for (std::size_t i = 0; i < readings.size(); ++i) {
        mean_alone += LogParameters(alone[i])[j] / static_cast<double>(readings.size());
        mean_tied += LogParameters(tied[i])[j] / static_cast<double>(readings.size());
      }
      EXPECT_NEAR(mean_tied, mean_alone, 0.06) << j;
    }
    const std::size_t mid = readings.size() / 2;
    for (std::size_t k = 0; k < alone[mid].cond_sigma.size(); ++k) {
      const auto width = [&](const StationResult& r) {
        return std::log(r.cond_sigma[k].hi / r.cond_sigma[k].lo);
      };
      EXPECT_LT(width(tied[mid]), width(alone[mid])) << k;
      EXPECT_GT(width(tied[mid]), 0.0) << k;
    }
    EXPECT_GT(tied[mid].doi, 0.0);
  }
}

// Without coupling a smooth station ends where its own inversion did.
TEST(LateralProfile, WithoutCouplingEachSmoothStationIsItsOwnInversion) {
  std::mt19937_64 rng(4);
  std::vector<Readings> readings;
  for (int i = 0; i < 3; ++i) readings.push_back(EcaReadings(LayeredModel{{0.02, 0.005}, {4.0 + i}}, rng));
  const LateralOptions o = SmoothKind(0.0);
  const std::vector<StationResult> joint = InvertLateral(Qx71(), readings, {}, o);
  Workspace ws;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const StationResult own = InvertSmooth(Qx71(), *readings[i], o.smooth, ws);
    ASSERT_FALSE(joint[i].error);
    for (std::size_t k = 0; k < own.model.conductivity.size(); ++k) {
      EXPECT_NEAR(std::log(joint[i].model.conductivity[k] / own.model.conductivity[k]), 0.0, 0.02);
    }
    EXPECT_NEAR(joint[i].chi2, own.chi2, 0.02 * own.chi2 + 1e-3);
  }
}

// Windows that overlap by enough give the one-window solution: a profile
// whose earth changes along it, solved in windows of 14 with 5 stations
// solved twice at each seam, against one window of all of it. The cut at a
// window's edge dies away geometrically into the window; what is left must
// be small against each parameter's own 1-sigma range.
TEST(LateralProfile, WindowsAgreeWithOneWindow) {
  std::mt19937_64 rng(8);
  std::vector<Readings> readings;
  std::vector<LayeredModel> truths;
  for (int i = 0; i < 12; ++i) {
    const LayeredModel m{{0.01 * std::exp(0.05 * i), 0.08}, {5.0 + 0.2 * i}};
    readings.push_back(EcaReadings(m, rng));
    truths.push_back(m);
  }
  const std::vector<StationResult> starts = Starts(truths, rng);
  for (const bool blocky : {false, true}) {
    LateralOptions o = blocky ? BlockyKind(1.0) : SmoothKind(1.0);
    const std::vector<StationResult> whole = InvertLateral(Qx71(), readings, starts, o);
    o.window = 14;
    o.overlap = 5;
    std::vector<StationResult> first;
    for (const unsigned threads : {1u, 3u}) {
      o.threads = threads;
      LateralProfile profile(Qx71(), o);
      std::vector<StationResult> windowed;
      for (std::size_t i = 0; i < readings.size(); ++i) {
        profile.Push(readings[i], starts[i]);
        for (StationResult& r : profile.Pop()) windowed.push_back(std::move(r));
      }
      // One window at a time: results come as windows complete, not all
      // at the end.
      if (threads == 1) {
        EXPECT_GE(windowed.size(), 4u);
      }
      profile.Finish();
      for (StationResult& r : profile.Pop()) windowed.push_back(std::move(r));
      ASSERT_EQ(windowed.size(), whole.size());
      for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_FALSE(windowed[i].error);
        const std::vector<double> a = LogParameters(whole[i]), b = LogParameters(windowed[i]);
        const std::vector<double> sd = LogSigmas(whole[i]);
        for (std::size_t j = 0; j < a.size(); ++j) {
          EXPECT_NEAR(a[j], b[j], 0.1 * sd[j]) << (blocky ? "blocky" : "smooth") << " station " << i
                                               << " parameter " << j;
        }
        // However many windows are solved at once, the same windows give
        // the same numbers.
        if (threads > 1) {
          EXPECT_EQ(b, LogParameters(first[i])) << i;
        }
      }
      first = std::move(windowed);
    }
  }
}

// A station without readings has its error as its result and no part in
// the coupling: its neighbours are tied to each other, so the profile is
// solved as if it were not there.
TEST(LateralProfile, StationsWithoutReadingsAreBridged) {
  std::mt19937_64 rng(13);
  std::vector<Readings> readings;
  std::vector<LayeredModel> truths;
  for (int i = 0; i < 7; ++i) {
    const LayeredModel m{{0.02, 0.2}, {3.0 + 0.5 * i}};
    readings.push_back(EcaReadings(m, rng));
    truths.push_back(m);
  }
  std::vector<StationResult> starts = Starts(truths, rng);
  std::vector<Readings> gapped = readings;
  std::vector<StationResult> gapped_starts = starts;
  gapped.insert(gapped.begin() + 4, Readings(Error{"no finite reading to fit"}));
  gapped_starts.insert(gapped_starts.begin() + 4, StationResult{});
  // A blocky start that failed is passed on, as is one of the wrong shape.
  StationResult failed;
  failed.error = Error{"the start failed"};
  StationResult wrong;
  wrong.model = LayeredModel{{0.01, 0.02, 0.03}, {1.0, 2.0}};
  for (const bool blocky : {false, true}) {
    LateralOptions o = blocky ? BlockyKind(2.0) : SmoothKind(2.0);
    const std::vector<StationResult> plain = InvertLateral(Qx71(), readings, starts, o);
    const std::vector<StationResult> with_gap = InvertLateral(Qx71(), gapped, gapped_starts, o);
    ASSERT_EQ(with_gap.size(), plain.size() + 1);
    ASSERT_TRUE(with_gap[4].error);
    EXPECT_EQ(with_gap[4].error->message, "no finite reading to fit");
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const StationResult& g = with_gap[i < 4 ? i : i + 1];
      ASSERT_FALSE(g.error) << i;
      EXPECT_EQ(LogParameters(g), LogParameters(plain[i])) << i;
    }
    if (blocky) {
      std::vector<StationResult> bad_starts = starts;
      bad_starts[1] = failed;
      bad_starts[2] = wrong;
      const std::vector<StationResult> r = InvertLateral(Qx71(), readings, bad_starts, o);
      ASSERT_TRUE(r[1].error);
      EXPECT_EQ(r[1].error->message, "the start failed");
      EXPECT_TRUE(r[2].error);
      EXPECT_FALSE(r[3].error);
    }
  }
}

TEST(LateralProfile, AnEmptyProfileGivesNothing) {
  LateralProfile profile(Qx71(), SmoothKind(1.0));
  profile.Finish();
  EXPECT_TRUE(profile.Pop().empty());
}

}  // namespace
}  // namespace qxem::invert
