/*
 * Puts small surveys through the whole cleaning run with only the temperature step, and compares
 * the written text, the log and the error messages. Corrections go through CleanInBlocks, so they
 * are also checked for small blocks and both thread settings; refusals use a single Clean.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qxem/clean/table_fixture.h"

namespace qxem::clean {
namespace {

using testing::CleanInBlocks;
using testing::Steps;

// At 10 degrees C the factor is 0.4470 + 1.4034 e^(-10/26.815) = 1.41354...;
// at 25 it is 0.99944..., nearly 1. ECa and its standard deviation scale;
// quadrature and in-phase do not.
TEST(TemperatureStep, OneTemperatureForTheSurvey) {
  const double f = 0.4470 + 1.4034 * std::exp(-10.0 / 26.815);
  EXPECT_NEAR(f, 1.41354, 1e-5);
  const auto c = CleanInBlocks("HCP10f6400h0,HCP10f6400h0_err,HCP10f6400h0_quad\n20,0.5,3\n,,4\n",
                               Steps({{"temperature", "10", {}}}));
  ASSERT_EQ(c.error, "");
  // With no positions in the survey the output gains only a line column, 1 for both stations, and
  // empty readings stay empty.
  EXPECT_EQ(c.text, "HCP10f6400h0,HCP10f6400h0_err,HCP10f6400h0_quad,line\n" + ShortestText(20 * f) + "," +
                        ShortestText(0.5 * f) + ",3,1\n,,4,1\n");
}

TEST(TemperatureStep, EachStationsOwnTemperature) {
  const auto c = CleanInBlocks("soil_t,HCP10f6400h0\n25,20\n5,20\n,20\n", Steps({{"temperature", "soil_t", {}}}));
  ASSERT_EQ(c.error, "");
  const double f25 = 0.4470 + 1.4034 * std::exp(-25.0 / 26.815);
  const double f5 = 0.4470 + 1.4034 * std::exp(-5.0 / 26.815);
  EXPECT_EQ(c.text, "soil_t,HCP10f6400h0,line\n25," + ShortestText(20 * f25) + ",1\n5," + ShortestText(20 * f5) +
                        ",1\n,,1\n");
  EXPECT_EQ(c.log.back(), "--temperature soil_t|4|HCP10f6400h0|20||no temperature");
}

TEST(TemperatureStep, RefusesWhatIsNotASoilTemperature) {
  EXPECT_EQ(testing::Clean("HCP10f6400h0\n1\n", Steps({{"temperature", "77", {}}})).error,
            "--temperature: 77 degrees C is not a soil temperature (-20 to 60)");
  EXPECT_EQ(testing::Clean("HCP10f6400h0\n1\n", Steps({{"temperature", "soil", {}}})).error,
            "--temperature: \"soil\" is neither a temperature in degrees C nor a column of the survey");
  // A bad value in a column is reported with its file line and column name, a bad argument with
  // the option alone.
  EXPECT_EQ(testing::Clean("t,HCP10f6400h0\n300,1\n", Steps({{"temperature", "t", {}}})).error,
            "survey.csv:2: t: 300 degrees C is not a soil temperature (-20 to 60)");
}

}  // namespace
}  // namespace qxem::clean
