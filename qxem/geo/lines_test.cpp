#include "qxem/geo/lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qxem::geo {
namespace {

struct Point {
  double x, y;
};

// Three lines: east along y = 0, a right-angle turn north and back west
// along y = 10, then a jump of 60 m and on west along y = 10 again, with
// stations every 2 m and a little position noise.
std::vector<Point> ThreeLines() {
  std::vector<Point> p;
  const double jitter[] = {0.0, 0.05, -0.04, 0.03, -0.05};
  int k = 0;
  for (int i = 0; i <= 20; ++i) p.push_back({2.0 * i, jitter[k++ % 5]});        // line 1: 0..40 east
  for (int i = 0; i <= 20; ++i) p.push_back({40.0 - 2.0 * i, 10.0 + jitter[k++ % 5]});  // line 2: west
  for (int i = 0; i <= 10; ++i) p.push_back({-60.0 - 2.0 * i, 10.0 + jitter[k++ % 5]});  // line 3 after a gap
  return p;
}

TEST(LineSplitter, ThreeLinesWithTurnsAndAGap) {
  LineRules rules;
  rules.turn_deg = 45.0;
  rules.gap_m = 10.0 * 2.0;  // ten times the median spacing
  rules.min_step_m = 1.0;
  LineSplitter split(rules);
  const auto points = ThreeLines();
  std::vector<std::int64_t> lines;
  std::vector<double> distance;
  for (const Point& q : points) {
    const auto place = split.Next(q.x, q.y);
    lines.push_back(place.line);
    distance.push_back(place.distance_m);
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::int64_t want = i <= 20 ? 1 : i <= 41 ? 2 : 3;
    EXPECT_EQ(lines[i], want) << "station " << i;
  }
  EXPECT_EQ(distance[0], 0.0);
  EXPECT_NEAR(distance[20], 40.0, 0.1);
  EXPECT_EQ(distance[21], 0.0);  // the corner station starts line 2
  EXPECT_NEAR(distance[41], 40.0, 0.1);
  EXPECT_EQ(distance[42], 0.0);
  EXPECT_NEAR(distance[52], 20.0, 0.1);
}

TEST(LineSplitter, GentleWanderAndStandingStillStayOnOneLine) {
  LineRules rules;
  rules.gap_m = 20.0;
  rules.min_step_m = 1.0;
  LineSplitter split(rules);
  std::int64_t last = 0;
  // East with a 20-degree wiggle, then ten positions within a few cm.
  for (int i = 0; i < 30; ++i) last = split.Next(2.0 * i, (i % 2) * 0.7).line;
  for (int i = 0; i < 10; ++i) last = split.Next(58.0 + 0.02 * (i % 3), 0.01 * (i % 2)).line;
  EXPECT_EQ(last, 1);
}

TEST(LineSplitter, StationWithoutPositionStaysOnTheLine) {
  LineSplitter split(LineRules{});
  split.Next(0, 0);
  split.Next(1, 0);
  const auto none = split.Next(NAN, NAN);
  EXPECT_EQ(none.line, 1);
  EXPECT_TRUE(std::isnan(none.distance_m));
  EXPECT_EQ(split.Next(2, 0).distance_m, 2.0);
}

TEST(LineSplitter, TurnThresholdIsTheOption) {
  // A 60-degree bend: a new line at 45, the same line at 75.
  for (const auto& [turn, lines] : {std::pair{45.0, 2}, std::pair{75.0, 1}}) {
    LineRules rules;
    rules.turn_deg = turn;
    LineSplitter split(rules);
    std::int64_t last = 0;
    for (int i = 0; i < 5; ++i) last = split.Next(i, 0).line;
    for (int i = 1; i < 5; ++i) last = split.Next(4 + 0.5 * i, std::sqrt(3.0) / 2 * i).line;
    EXPECT_EQ(last, lines) << turn;
  }
}

}  // namespace
}  // namespace qxem::geo
