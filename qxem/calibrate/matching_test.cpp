/*
 * Checks both ways of matching on stations small enough to work out by hand, including missing,
 * repeated and equally near ones.
 */
#include "qxem/calibrate/matching.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qxem::calibrate {
namespace {

TEST(MatchByName, FindsEachNameOrSaysItIsMissing) {
  const std::vector<std::string> survey{"A", "B", "C"}, reference{"C", "Z", "A"};
  const auto m = MatchByName(reference, survey);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::optional<std::size_t>>{2, std::nullopt, 0}));
  const std::vector<std::string> twice{"A", "B", "A"};
  EXPECT_EQ(MatchByName(std::vector<std::string>{"A"}, twice).error().message,
            "station \"A\" is on more than one row of the survey");
  EXPECT_TRUE(MatchByName(std::vector<std::string>{"B"}, twice));  // a name nobody asks for may repeat
}

TEST(MatchByPosition, TakesTheNearestWithinTheDistance) {
  const std::vector<double> sx{0.0, 5.0, 10.0}, sy{0.0, 0.0, 0.0};
  // With a limit of 3: (4, 0.5) is 1.12 from station 1; 7.5 is 2.5 from stations 1 and 2; 20 is 10
  // from the nearest, so unmatched; 2.5 is 2.5 from stations 0 and 1.
  const std::vector<double> rx{4.0, 7.5, 20.0, 2.5}, ry{0.5, 0.0, 0.0, 0.0};
  const auto m = MatchByPosition(rx, ry, sx, sy, 3.0);
  // 7.5 and 2.5 are equally near two stations: the first of them.
  EXPECT_EQ(m, (std::vector<std::optional<std::size_t>>{1, 1, std::nullopt, 0}));
}

}  // namespace
}  // namespace qxem::calibrate
