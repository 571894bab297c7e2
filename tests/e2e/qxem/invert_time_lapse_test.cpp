// qxem invert --time-lapse: surveys that qxem forward made of the same
// stations at two dates, with 2 % noise, inverted together.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// 100 stations on a grid 2 m apart at dates 0 and 1, 20 mS/m over
// layer2_0 at the first date and layer2_1 at the second, 3 m deep; the
// survey keeps station, time, x, y and the ECa readings with 2 % noise.
void TwoDates(const TempDir& dir, double layer2_0, double layer2_1, unsigned seed) {
  std::string models = "station,time,x,y,layer1,layer2,depth1\n";
  for (int t = 0; t < 2; ++t) {
    for (int s = 0; s < 100; ++s) {
      models += "s" + std::to_string(s) + "," + std::to_string(t) + "," + std::to_string(2 * (s % 10)) + "," +
                std::to_string(2 * (s / 10)) + ",20," + std::to_string(t ? layer2_1 : layer2_0) + ",3\n";
    }
  }
  dir.Write("models.csv", models);
  const Outcome f = RunQxem({"forward", dir.Path("models.csv"), "-o", dir.Path("clean.csv")});
  ASSERT_EQ(f.status, 0) << f.err;
  const Csv clean = ReadCsv(dir.Read("clean.csv"));
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::size_t> keep;
  for (std::size_t k = 0; k < clean.names.size(); ++k) {
    const std::string& n = clean.names[k];
    if (k < 4 || ((n.rfind("HCP", 0) == 0 || n.rfind("VCP", 0) == 0) && n.find('_') == std::string::npos)) {
      keep.push_back(k);
    }
  }
  std::string out;
  for (std::size_t j = 0; j < keep.size(); ++j) out += (j ? "," : "") + clean.names[keep[j]];
  out += "\n";
  for (const auto& row : clean.rows) {
    for (std::size_t j = 0; j < keep.size(); ++j) {
      std::string cell = row[keep[j]];
      if (keep[j] >= 4) {
        char b[32];
        std::snprintf(b, sizeof b, "%.17g", std::strtod(cell.c_str(), nullptr) * (1.0 + 0.02 * gauss(rng)));
        cell = b;
      }
      out += (j ? "," : "") + cell;
    }
    out += "\n";
  }
  dir.Write("survey.csv", out);
}

// The second layer dries by 30 %: the change comes back within 5 points
// at every station, the first date's change is 0, and the first layer,
// unchanged, stays within a few per cent.
TEST(InvertTimeLapse, ADryingLayerIsRecovered) {
  TempDir dir;
  TwoDates(dir, 100.0, 70.0, 3);
  const Outcome o = RunQxem({"invert", "--time-lapse", dir.Path("survey.csv"), "-o", dir.Path("out.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  const Csv r = ReadCsv(dir.Read("out.csv"));
  ASSERT_EQ(r.rows.size(), 200u);
  double mean = 0.0;
  for (std::size_t i = 0; i < 200; ++i) {
    if (i < 100) {
      EXPECT_EQ(r.At(i, "layer2_change_pct"), 0.0) << i;
      continue;
    }
    EXPECT_NEAR(r.At(i, "layer2_change_pct"), -30.0, 5.0) << i;
    EXPECT_NEAR(r.At(i, "layer1_change_pct"), 0.0, 10.0) << i;
    mean += r.At(i, "layer2_change_pct") / 100.0;
  }
  EXPECT_NEAR(mean, -30.0, 2.5);
}

// An earth that does not change: the change stays within twice its
// standard deviation (from the two dates' 1-sigma ranges) at 95 % of the
// stations; with --gamma 0 the dates are the separate inversions.
TEST(InvertTimeLapse, AnUnchangedEarthShowsNoiseAndGammaZeroIsSeparate) {
  TempDir dir;
  TwoDates(dir, 100.0, 100.0, 8);
  const Outcome o = RunQxem({"invert", "--time-lapse", dir.Path("survey.csv"), "-o", dir.Path("out.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  const Csv r = ReadCsv(dir.Read("out.csv"));
  ASSERT_EQ(r.rows.size(), 200u);
  int within = 0;
  for (std::size_t i = 100; i < 200; ++i) {
    bool all = true;
    for (const char* name : {"layer1", "layer2"}) {
      const std::string n = name;
      auto sd = [&](std::size_t row) { return 0.5 * std::log(r.At(row, n + "_hi") / r.At(row, n + "_lo")); };
      const double change = std::log1p(r.At(i, n + "_change_pct") / 100.0);
      all = all && std::abs(change) <= 2.0 * std::hypot(sd(i), sd(i - 100));
    }
    within += all;
  }
  EXPECT_GE(within, 95);

  const Outcome zero = RunQxem({"invert", "--time-lapse", "--gamma", "0", dir.Path("survey.csv"), "-o", dir.Path("zero.csv")});
  ASSERT_EQ(zero.status, 0) << zero.err;
  const Outcome separate = RunQxem({"invert", dir.Path("survey.csv"), "-o", dir.Path("separate.csv")});
  ASSERT_EQ(separate.status, 0) << separate.err;
  const Csv z = ReadCsv(dir.Read("zero.csv")), s = ReadCsv(dir.Read("separate.csv"));
  // The same models within the joint fit's tolerance: a hundredth of each
  // parameter's 1-sigma range.
  for (std::size_t i = 0; i < 200; ++i) {
    for (const char* name : {"layer1", "layer2", "depth1"}) {
      const std::string n = name;
      const double sd = 0.5 * std::log(s.At(i, n + "_hi") / s.At(i, n + "_lo"));
      EXPECT_NEAR(std::log(z.At(i, n) / s.At(i, n)), 0.0, 0.01 * sd) << i << " " << n;
    }
  }
}

TEST(InvertTimeLapse, WhatItNeeds) {
  TempDir dir;
  TwoDates(dir, 100.0, 70.0, 1);
  const std::vector<std::string> lines = Split(dir.Read("survey.csv"), '\n');
  std::string no_time, no_station;
  for (const std::string& l : lines) {
    if (l.empty()) continue;
    const std::vector<std::string> c = Split(l, ',');
    for (std::size_t k = 0; k < c.size(); ++k) {
      if (k != 1) no_time += (no_time.empty() || no_time.back() == '\n' ? "" : ",") + c[k];
      if (k != 0 && k != 2 && k != 3) no_station += (no_station.empty() || no_station.back() == '\n' ? "" : ",") + c[k];
    }
    no_time += "\n";
    no_station += "\n";
  }
  dir.Write("no_time.csv", no_time);
  dir.Write("no_station.csv", no_station);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"invert", "--time-lapse", dir.Path("no_time.csv")},
       "qxem invert: --time-lapse: the survey has no time column to tell its dates apart\n"},
      {{"invert", "--time-lapse", dir.Path("no_station.csv")},
       "qxem invert: --time-lapse: the survey has no station column (nor x and y) to match its dates' stations by\n"},
      {{"invert", "--gamma", "1", dir.Path("survey.csv")}, "qxem invert: --gamma goes with --time-lapse\n"},
      {{"invert", "--time-lapse", "--gamma", "-1", dir.Path("survey.csv")}, "qxem invert: --gamma: G must be 0 to 1e+06\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunQxem(c.args);
    EXPECT_EQ(o.status, 2) << c.args[2];
    EXPECT_EQ(o.err, c.message);
  }
}

}  // namespace
}  // namespace qxem::e2e
