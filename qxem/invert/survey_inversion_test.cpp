/*
 * The tests put SurveyInversion through its refusals and its results. One test feeds it option
 * sets that clash or leave their range, and compares the whole fault text under two sets of option
 * names. Another calls the two validators directly, to show which of them looks at the survey's
 * columns. The last inverts synthetic stations through Push and Finish, then runs the same
 * stations through BlockyInversion, SmoothInversion or LateralProfile and asks for equal numbers.
 * The helpers build the forward model and the stations, and compare two station results.
 */
#include "qxem/invert/survey_inversion.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qxem/coil.h"
#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

// A failed Create is thrown because gtest's fatal assertions need a function returning void; the
// exception fails the calling test with the message. The explicit move is needed since *f is a
// part of f, which a plain return would copy.
Forward MakeForward() {
  auto f = Forward::Create(Qx71Coils(), Transform::kSeed);
  if (!f) throw std::runtime_error(f.error().message);
  return std::move(*f);
}

std::vector<Station> Stations(const Forward& forward, std::size_t n) {
  // The seed is fixed and one generator is handed on from station to station, so a draw for one
  // station carries on from the last instead of starting the sequence again.
  std::mt19937_64 rng(11);
  std::vector<Station> out;
  for (std::size_t i = 0; i < n; ++i) {
    LayeredModel m{{0.01 + 0.001 * static_cast<double>(i), 0.05}, {2.0 + 0.2 * static_cast<double>(i)}};
    out.push_back(synthetic::MakeStation(forward, m, {}, rng));
  }
  return out;
}

// Compares for exact equality, with no tolerance, so both sides must do the same arithmetic in the
// same order. A failed ASSERT here leaves this helper but not the test that called it, so the
// remaining stations are still compared.
void ExpectSame(const StationResult& a, const StationResult& b) {
  ASSERT_EQ(a.error.has_value(), b.error.has_value());
  // Both sides failed or both succeeded by now. For two failures the message is what counts, and
  // the model fields are not looked at.
  if (a.error) {
    EXPECT_EQ(a.error->message, b.error->message);
    return;
  }
  EXPECT_EQ(a.model.conductivity, b.model.conductivity);
  EXPECT_EQ(a.model.thickness, b.model.thickness);
  EXPECT_EQ(a.chi2, b.chi2);
  EXPECT_EQ(a.doi, b.doi);
  // The sizes are asserted before the loop, which indexes both vectors by the length of the first.
  ASSERT_EQ(a.cond_sigma.size(), b.cond_sigma.size());
  for (std::size_t k = 0; k < a.cond_sigma.size(); ++k) {
    EXPECT_EQ(a.cond_sigma[k].lo, b.cond_sigma[k].lo);
    EXPECT_EQ(a.cond_sigma[k].hi, b.cond_sigma[k].hi);
  }
}

// Every rule of which options go together, and the ranges, in the face's
// own names for the options.
TEST(SurveyInversion, RefusesOptionsThatDoNotGoTogetherNamingThem) {
  const Forward forward = MakeForward();
  SurveyNames cli;
  // The first element spells out std::pair and so fixes the type of the list; the braces after it
  // convert to that type. The pointers let the loop write into cli, although each pair is itself a
  // copy.
  for (auto [name, option] : {std::pair{&cli.depths, "--depths"}, {&cli.alpha, "--alpha"}, {&cli.smooth, "--smooth"},
                              {&cli.lateral, "--lateral"}, {&cli.neighbours, "--neighbours"},
                              {&cli.max_edge, "--max-edge"}, {&cli.posterior, "--posterior"},
                              {&cli.time_lapse, "--time-lapse"}, {&cli.gamma, "--gamma"}, {&cli.layers, "--layers"},
                              {&cli.starts, "--starts"}, {&cli.seed, "--seed"}, {&cli.reference, "--reference"},
                              {&cli.height_option, "--height"}}) {
    *name = option;
  }
  // This one is a whole prefix with its own colon and blank, unlike the bare names above. It shows
  // in the last case, where the default text starts straight at "depths are not increasing".
  cli.depths_fault = "--depths: ";
  struct Case {
    SurveyOptions options;
    const char* message;  // with the default names
    const char* cli;      // with the command's
  };
  // Starts from default options and applies one case's changes, so a row shows just the fields
  // that bring about its fault.
  auto with = [](auto set) {
    SurveyOptions o;
    set(o);
    return o;
  };
  // Rows also set what their fault depends on: max_edge = 3 comes with lateral and file
  // neighbours, so that the kind of neighbours is what is refused, and the time_lapse row with
  // posterior has times and station keys, leaving the posterior as the conflict. Several values
  // sit just past a limit: 6 layers of 5, 1001 starts of 1000, 99 draws of at least 100. A new row
  // needs both texts in full.
  const Case cases[] = {
      {with([](SurveyOptions& o) { o.lateral = 2e6; }), "lateral: 2e+06 is outside 0 to 1e+06, the range the fit is computed right in",
       "--lateral: 2e+06 is outside 0 to 1e+06, the range the fit is computed right in"},
      {with([](SurveyOptions& o) { o.kind = ModelKind::kSmooth; o.alpha = -1; }),
       "alpha: -1 is outside 0 to 1e+10, the range the fit is computed right in",
       "--alpha: -1 is outside 0 to 1e+10, the range the fit is computed right in"},
      {with([](SurveyOptions& o) { o.alpha = 1; }), "depths and alpha go with smooth", "--depths and --alpha go with --smooth"},
      {with([](SurveyOptions& o) { o.posterior = 100; o.lateral = 1; }),
       "posterior samples blocky models of each station alone: not with smooth or lateral",
       "--posterior samples blocky models of each station alone: not with --smooth or --lateral"},
      {with([](SurveyOptions& o) { o.neighbours = Neighbours::kFile; }), "neighbours and max_edge go with lateral",
       "--neighbours and --max-edge go with --lateral"},
      {with([](SurveyOptions& o) { o.lateral = 1; o.neighbours = Neighbours::kFile; o.max_edge = 3; }),
       "max_edge goes with spatial neighbours", "--max-edge goes with spatial neighbours"},
      {with([](SurveyOptions& o) { o.lateral = 1; o.positions = true; o.max_edge = 0; }),
       "max_edge: M must be a length in metres above 0", "--max-edge: M must be a length in metres above 0"},
      {with([](SurveyOptions& o) { o.lateral = 1; o.neighbours = Neighbours::kSpatial; }),
       "neighbours spatial: the survey has no x and y (or easting and northing) columns in metres",
       "neighbours spatial: the survey has no x and y (or easting and northing) columns in metres"},
      {with([](SurveyOptions& o) { o.lateral = 1; o.station_heights = true; }),
       "lateral couples stations of one coil height; this survey's height column gives each its own (invert "
       "without lateral, or give the height by height=)",
       "--lateral couples stations of one coil height; this survey's height column gives each its own (invert "
       "without --lateral, or give the height by --height)"},
      {with([](SurveyOptions& o) { o.gamma_given = true; }), "gamma goes with time_lapse", "--gamma goes with --time-lapse"},
      {with([](SurveyOptions& o) { o.time_lapse = true; o.positions = true; }),
       "time_lapse: the survey has no time column to tell its dates apart",
       "--time-lapse: the survey has no time column to tell its dates apart"},
      {with([](SurveyOptions& o) { o.time_lapse = true; o.times = true; o.station_keys = true; o.posterior = 100; }),
       "time_lapse fits the dates together: not with posterior", "--time-lapse fits the dates together: not with --posterior"},
      {with([](SurveyOptions& o) { o.layers = 6; }), "layers: 6, expected 1 to 5", "--layers: 6, expected 1 to 5"},
      {with([](SurveyOptions& o) { o.starts = 1001; }), "starts: 1001 is not a count from 1 to 1000",
       "--starts: 1001 is not a count from 1 to 1000"},
      {with([](SurveyOptions& o) { o.posterior = 99; }), "posterior: 99 is not a count of draws from 100 to 1000000",
       "--posterior: 99 is not a count of draws from 100 to 1000000"},
      {with([](SurveyOptions& o) { o.seed = 3; }), "seed goes with posterior", "--seed goes with --posterior"},
      {with([](SurveyOptions& o) { o.reference_first = true; }), "reference goes with time_lapse",
       "--reference goes with --time-lapse"},
      {with([](SurveyOptions& o) { o.time_lapse = true; o.gamma = 2e6; }), "gamma: G must be 0 to 1e+06",
       "--gamma: G must be 0 to 1e+06"},
      {with([](SurveyOptions& o) { o.posterior = 100; o.station_heights = true; }),
       "posterior samples stations of one coil height; this survey's height column gives each its own (sample "
       "without it, or give the height by height=)",
       "--posterior samples stations of one coil height; this survey's height column gives each its own (sample "
       "without it, or give the height by --height)"},
      {with([](SurveyOptions& o) { o.kind = ModelKind::kSmooth; o.depths = {3, 2}; }),
       "depths are not increasing at depth 2", "--depths: depths are not increasing at depth 2"},
  };
  // Each row is created twice, with the default names and with the command's. Acceptance is a
  // fatal failure because error() is read next; the streamed text tells which row it was.
  for (const Case& c : cases) {
    auto plain = SurveyInversion::Create(forward, c.options);
    ASSERT_FALSE(plain) << c.message;
    EXPECT_EQ(plain.error().message, c.message);
    auto named = SurveyInversion::Create(forward, c.options, cli);
    ASSERT_FALSE(named) << c.cli;
    EXPECT_EQ(named.error().message, c.cli);
  }
}

// The options alone are checked before a survey is read; what they need of
// the survey once its columns are known.
TEST(SurveyInversion, ChecksTheSurveysColumnsApart) {
  // These options have two faults against the columns, no positions and a height per station, yet
  // none among themselves. Both validators return a fault or nothing, so EXPECT_FALSE means
  // accepted.
  SurveyOptions o;
  o.lateral = 1.0;
  o.neighbours = Neighbours::kSpatial;
  o.station_heights = true;
  EXPECT_FALSE(ValidateSurveyOptions(o));
  ASSERT_TRUE(ValidateSurveyColumns(o));
  EXPECT_EQ(ValidateSurveyColumns(o)->message,
            "neighbours spatial: the survey has no x and y (or easting and northing) columns in metres");
  // With positions present the first fault is gone and the second comes to light, which pins the
  // order: positions are reported before heights.
  o.positions = true;
  ASSERT_TRUE(ValidateSurveyColumns(o));
  // The first 45 characters run up to and including the blank after the semicolon; the advice that
  // follows is left to the table of the test above.
  EXPECT_EQ(ValidateSurveyColumns(o)->message.substr(0, 45), "lateral couples stations of one coil height; ");
  o.station_heights = false;
  EXPECT_FALSE(ValidateSurveyColumns(o));
}

// Through the one entry, every kind gives what its own inversion gives.
TEST(SurveyInversion, GivesTheResultsOfEachKindsOwnInversion) {
  const Forward forward = MakeForward();
  const std::vector<Station> stations = Stations(forward, 5);
  Workspace ws;
  // Runs all stations through one SurveyInversion. Push returns the results ready so far and
  // Finish hands over those held back, so both must be gathered to have the full set, whichever
  // kind the options choose.
  auto run = [&](const SurveyOptions& options) {
    auto inversion = SurveyInversion::Create(forward, options);
    if (!inversion) throw std::runtime_error(inversion.error().message);
    std::vector<SurveyStation> in(stations.size());
    for (std::size_t i = 0; i < stations.size(); ++i) {
      in[i].readings = stations[i];
      // The caller numbers the stations; the index comes back on the result and is how order is
      // checked below.
      in[i].index = i;
    }
    std::vector<SurveyResult> out = inversion->Push(in);
    EXPECT_FALSE(inversion->Finish([&](SurveyResult&& r) { out.push_back(std::move(r)); }));
    // Results must come out in the order the stations went in. This loop cannot notice missing
    // ones at the end, so each block below asserts the count as well.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].index, i);
    return out;
  };
  {
    // A blocky fit is what default options give. Both sides are set to one thread.
    SurveyOptions o;
    o.threads = 1;
    const std::vector<SurveyResult> got = run(o);
    BlockyOptions b;
    b.threads = 1;
    auto blocky = BlockyInversion::Create(forward, b);
    ASSERT_TRUE(blocky);
    ASSERT_EQ(got.size(), stations.size());
    for (std::size_t i = 0; i < stations.size(); ++i) ExpectSame(got[i].result, blocky->Invert(stations[i], ws));
  }
  {
    SurveyOptions o;
    o.kind = ModelKind::kSmooth;
    o.alpha = 3.0;
    // The depths are left unset here but passed explicitly to SmoothInversion below, so equal
    // results also show that the survey entry falls back on DefaultSmoothDepths for these coils.
    const std::vector<SurveyResult> got = run(o);
    SmoothOptions so;
    so.alpha = 3.0;
    so.depths = DefaultSmoothDepths(forward.coils());
    auto smooth = SmoothInversion::Create(forward, so);
    ASSERT_TRUE(smooth);
    ASSERT_EQ(got.size(), stations.size());
    for (std::size_t i = 0; i < stations.size(); ++i) {
      // SmoothInversion fits selected readings, not a raw station. The ECa kind and the default
      // error model given here have to match what SurveyOptions defaults to, or the exact
      // comparison fails.
      auto readings = SelectReadings(stations[i], forward.coils().size(), FitKind::kEca, ErrorModel{});
      ASSERT_TRUE(readings);
      ExpectSame(got[i].result, smooth->Fit(*readings, ws).result);
    }
  }
  {
    // The lateral option of 1.0 corresponds to beta in LateralOptions, while alpha stays at its
    // default on both sides.
    SurveyOptions o;
    o.kind = ModelKind::kSmooth;
    o.lateral = 1.0;
    const std::vector<SurveyResult> got = run(o);
    LateralOptions lo;
    lo.beta = 1.0;
    lo.smooth.depths = DefaultSmoothDepths(forward.coils());
    LateralProfile profile(forward, lo);
    // Coupled stations cannot be fitted one by one for comparison, so the whole line goes into one
    // profile, in the same order as in run.
    for (const Station& s : stations) profile.Push(SelectReadings(s, forward.coils().size(), FitKind::kEca, {}));
    // Finish must come before Pop: it closes the line, after which the one Pop is expected to
    // yield every station, as the size check confirms.
    profile.Finish();
    const std::vector<StationResult> want = profile.Pop();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ExpectSame(got[i].result, want[i]);
  }
}

}  // namespace
}  // namespace qxem::invert
