// qxem invert --lateral over a field: readings that qxem forward made over
// a two-dimensional earth, noise added, inverted with spatial neighbours;
// lines that are never coupled; what a field cannot be inverted from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

std::string Text(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// The survey qxem forward makes of models.csv, its ECa readings (the
// columns without a suffix) each with 2 % Gaussian noise, the other columns
// as they are.
std::string NoisySurvey(const TempDir& dir, const std::string& models, unsigned seed) {
  dir.Write("models.csv", models);
  const Outcome f = RunQxem({"forward", dir.Path("models.csv"), "-o", dir.Path("clean.csv")});
  EXPECT_EQ(f.status, 0) << f.err;
  const Csv clean = ReadCsv(dir.Read("clean.csv"));
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::size_t> keep;
  for (std::size_t k = 0; k < clean.names.size(); ++k) {
    const std::string& n = clean.names[k];
    const bool coil = n.rfind("HCP", 0) == 0 || n.rfind("VCP", 0) == 0;
    if (!coil || n.find('_') == std::string::npos) keep.push_back(k);
  }
  std::string out;
  for (std::size_t j = 0; j < keep.size(); ++j) out += (j ? "," : "") + clean.names[keep[j]];
  out += "\n";
  for (const auto& row : clean.rows) {
    for (std::size_t j = 0; j < keep.size(); ++j) {
      const std::string& n = clean.names[keep[j]];
      std::string cell = row[keep[j]];
      if (n.rfind("HCP", 0) == 0 || n.rfind("VCP", 0) == 0) {
        cell = Text(std::strtod(cell.c_str(), nullptr) * (1.0 + 0.02 * gauss(rng)));
      }
      out += (j ? "," : "") + cell;
    }
    out += "\n";
  }
  return out;
}

// A conductive channel, its fill 60 mS/m over 5 mS/m bedrock, 1 m deep on
// the plain and 6 m at its axis, which crosses a 30 x 30 grid of stations 2 m
// apart at a slant.
std::string ChannelModels(std::vector<double>& depth) {
  std::string m = "x,y,layer1,layer2,depth1\n";
  for (int j = 0; j < 30; ++j) {
    for (int i = 0; i < 30; ++i) {
      const double x = 2.0 * i, y = 2.0 * j;
      const double across = x - 30.0 - 0.3 * (y - 30.0);
      depth.push_back(1.0 + 5.0 * std::exp(-across * across / (2.0 * 8.0 * 8.0)));
      m += Text(x) + "," + Text(y) + ",60,5," + Text(depth.back()) + "\n";
    }
  }
  return m;
}

// The RMS log error of depth1 over the channel (true depth over 2 m).
double ChannelDepthError(const Csv& result, const std::vector<double>& depth) {
  double sum = 0.0;
  int n = 0;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    if (depth[i] <= 2.0) continue;
    const double e = std::log(result.At(i, "depth1") / depth[i]);
    sum += e * e;
    ++n;
  }
  return std::sqrt(sum / n);
}

TEST(InvertField, SpatialCouplingRecoversTheChannelAndTilesDoNotShow) {
  TempDir dir;
  std::vector<double> depth;
  dir.Write("survey.csv", NoisySurvey(dir, ChannelModels(depth), 21));
  const Outcome alone = RunQxem({"invert", dir.Path("survey.csv"), "-o", dir.Path("alone.csv")});
  ASSERT_EQ(alone.status, 0) << alone.err;
  // x and y make spatial neighbours the default.
  const Outcome field = RunQxem({"invert", dir.Path("survey.csv"), "--lateral", "1", "-o", dir.Path("field.csv")});
  ASSERT_EQ(field.status, 0) << field.err;
  const Outcome tiled = RunQxem({"invert", dir.Path("survey.csv"), "--lateral", "1", "--neighbours", "spatial",
                                 "--tile", "64", "-j", "3", "-o", dir.Path("tiled.csv")});
  ASSERT_EQ(tiled.status, 0) << tiled.err;
  const Outcome profile = RunQxem({"invert", dir.Path("survey.csv"), "--lateral", "1", "--neighbours", "file",
                                   "-o", dir.Path("profile.csv")});
  ASSERT_EQ(profile.status, 0) << profile.err;

  const Csv a = ReadCsv(dir.Read("alone.csv")), f = ReadCsv(dir.Read("field.csv")), t = ReadCsv(dir.Read("tiled.csv"));
  const Csv p = ReadCsv(dir.Read("profile.csv"));
  ASSERT_EQ(a.rows.size(), depth.size());
  ASSERT_EQ(f.rows.size(), depth.size());
  ASSERT_EQ(t.rows.size(), depth.size());
  const double e_alone = ChannelDepthError(a, depth), e_field = ChannelDepthError(f, depth);
  const double e_profile = ChannelDepthError(p, depth);
  EXPECT_LT(e_field, 0.7 * e_alone) << "alone " << e_alone << ", field " << e_field;
  std::printf("channel depth RMS log error: alone %.4f, profile %.4f, field %.4f\n", e_alone, e_profile, e_field);
  EXPECT_LT(e_field, e_profile) << "profile " << e_profile << ", field " << e_field;
  // Tiles of 64 stations (with their halos) give the one tile's models
  // within a tenth of each parameter's 1-sigma range.
  for (std::size_t i = 0; i < depth.size(); ++i) {
    for (const char* name : {"layer1", "layer2", "depth1"}) {
      const std::string n = name;
      const double sd = 0.5 * std::log(f.At(i, n + "_hi") / f.At(i, n + "_lo"));
      EXPECT_NEAR(std::log(t.At(i, n) / f.At(i, n)), 0.0, 0.1 * sd) << "station " << i << " " << n;
    }
  }
}

// Two lines 0.5 m apart over different earths: with a line column they are
// never tied, in spatial order or in file order.
TEST(InvertField, StationsOfDifferentLinesAreNeverCoupled) {
  TempDir dir;
  std::string models = "line,x,y,layer1,layer2,depth1\n";
  for (int line = 0; line < 2; ++line) {
    for (int i = 0; i < 12; ++i) {
      models += std::to_string(line + 1) + "," + Text(i) + "," + Text(0.5 * line) +
                (line ? ",10,150,2\n" : ",40,8,6\n");
    }
  }
  const std::string survey = NoisySurvey(dir, models, 5);
  dir.Write("survey.csv", survey);
  // Each line in a file of its own.
  std::vector<std::string> lines = Split(survey, '\n');
  std::string first = lines[0] + "\n", second = lines[0] + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    (lines[i][0] == '1' ? first : second) += lines[i] + "\n";
  }
  dir.Write("first.csv", first);
  dir.Write("second.csv", second);
  for (const char* neighbours : {"file", "spatial"}) {
    const std::vector<std::string> common = {"--lateral", "3", "--neighbours", neighbours};
    auto run = [&](const std::string& in, const std::string& out) {
      std::vector<std::string> args = {"invert", dir.Path(in), "-o", dir.Path(out)};
      args.insert(args.end(), common.begin(), common.end());
      const Outcome o = RunQxem(args);
      EXPECT_EQ(o.status, 0) << o.err;
      return ReadCsv(dir.Read(out));
    };
    const Csv both = run("survey.csv", "both.csv"), one = run("first.csv", "one.csv"), two = run("second.csv", "two.csv");
    ASSERT_EQ(both.rows.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i) {
      const Csv& alone = i < 12 ? one : two;
      const std::size_t k = i % 12;
      for (const char* name : {"layer1", "layer2", "depth1"}) {
        const std::string n = name;
        if (std::string(neighbours) == "file") {
          // A new line is a new profile: the same windows, the same numbers.
          EXPECT_EQ(both.rows[i][both.Column(n)], alone.rows[k][alone.Column(n)]) << i << " " << n;
        } else {
          // One joint fit of two untied parts: within its tolerance.
          const double sd = 0.5 * std::log(alone.At(k, n + "_hi") / alone.At(k, n + "_lo"));
          EXPECT_NEAR(std::log(both.At(i, n) / alone.At(k, n)), 0.0, 0.05 * sd) << i << " " << n;
        }
      }
    }
  }
}

TEST(InvertField, WhatAFieldCannotBeInvertedFrom) {
  TempDir dir;
  dir.Write("models.csv", "x,y,layer1,layer2,depth1\n0,0,20,100,3\n1,0,20,100,3\n2,0,20,100,3\n");
  ASSERT_EQ(RunQxem({"forward", dir.Path("models.csv"), "-o", dir.Path("survey.csv")}).status, 0);
  const std::string survey = dir.Read("survey.csv");
  std::string no_y = survey, bad_x = survey;
  no_y.replace(no_y.find("x,y"), 3, "x,q");
  bad_x.replace(bad_x.find("\n1,0,"), 5, "\nabc,0,");
  dir.Write("no_y.csv", no_y);
  dir.Write("bad_x.csv", bad_x);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"invert", dir.Path("no_y.csv"), "--lateral", "1", "--neighbours", "spatial"},
       "qxem invert: --neighbours spatial: the survey has no x and y (or easting and northing) columns in metres\n"},
      {{"invert", dir.Path("bad_x.csv"), "--lateral", "1"},
       dir.Path("bad_x.csv") + ":3: x: \"abc\" is not a position in metres\n"},
      {{"invert", dir.Path("survey.csv"), "--neighbours", "spatial"},
       "qxem invert: --neighbours and --max-edge go with --lateral\n"},
      {{"invert", dir.Path("survey.csv"), "--lateral", "1", "--max-edge", "0"},
       "qxem invert: --max-edge: M must be a length in metres above 0\n"},
      {{"invert", dir.Path("survey.csv"), "--lateral", "1", "--neighbours", "file", "--max-edge", "4"},
       "qxem invert: --max-edge goes with spatial neighbours\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunQxem(c.args);
    EXPECT_EQ(o.status, 2) << c.args[1];
    EXPECT_EQ(o.err, c.message);
  }
}

}  // namespace
}  // namespace qxem::e2e
