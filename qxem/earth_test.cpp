/*
 * Checks the earth validator from both sides: sound earths must give no error, and each faulty one
 * must give its exact message. A helper turns plain vectors into a view, and a table pairs bad
 * input with the expected text, so a change of wording in the validator has to be repeated here.
 */
#include "qxem/earth.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qxem {
namespace {

// Takes the vectors by value so that they own the numbers while the view's spans point at them;
// the error returned holds its own string.
std::optional<Error> Check(std::vector<double> sigma, std::vector<double> thick) {
  return ValidateEarth({sigma, thick});
}

TEST(ValidateEarth, AcceptsValidEarths) {
  EXPECT_FALSE(Check({0.01}, {}).has_value());
  // Zero conductivity passes, since only a negative or non-finite one is refused.
  EXPECT_FALSE(Check({0.0, 0.0, 5.0}, {1e-6, 1e9}).has_value());
  EXPECT_FALSE(Check(std::vector<double>(kMaxLayers, 0.1), std::vector<double>(kMaxLayers - 1, 1.0))
                   .has_value());
}

TEST(ValidateEarth, NamesTheLayerAndTheFault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::vector<double> sigma;
    std::vector<double> thick;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{}, {}, "the earth has 0 layers; it needs 1 to 64"},
      {std::vector<double>(65, 0.1), std::vector<double>(64, 1.0),
       "the earth has 65 layers; it needs 1 to 64"},
      {{0.1, 0.2}, {}, "the earth has 2 layers but 0 thicknesses; it needs 1"},
      {{0.1}, {1.0}, "the earth has 1 layer but 1 thicknesses; it needs 0"},
      {{0.1, -0.5}, {1.0}, "layer 2: conductivity -0.5 S/m is negative"},
      {{0.1, 0.1, nan}, {1.0, 1.0}, "layer 3: conductivity is not a finite number"},
      {{inf}, {}, "layer 1: conductivity is not a finite number"},
      {{0.1, 0.1}, {0.0}, "layer 1: thickness 0 m is not positive"},
      {{0.1, 0.1, 0.1}, {1.0, -2.0}, "layer 2: thickness -2 m is not positive"},
      {{0.1, 0.1}, {inf}, "layer 1: thickness is not a finite number"},
      {{0.1, 0.1, 0.1}, {nan, 1.0}, "layer 1: thickness is not a finite number"},
  };
  for (const Row& row : rows) {
    const auto e = Check(row.sigma, row.thick);
    // ASSERT ends the test here, before an empty optional would be dereferenced.
    ASSERT_TRUE(e.has_value()) << row.message;
    EXPECT_EQ(e->message, row.message);
  }
}

}  // namespace
}  // namespace qxem
