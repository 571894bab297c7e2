/*
 * Checks the layer lookup of ConductivityAt at, just above and between the interfaces, and the
 * inputs that have no answer.
 */
#include "qxem/maps/layered_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qxem::maps {
namespace {

TEST(ConductivityAt, TheLayerThatHoldsTheDepth) {
  const std::vector<double> sigma{20, 5, 100}, bottoms{1.5, 4.0};
  struct Case {
    double depth;
    double expected;
  };
  // nextafter gives the largest double below 1.5, still in the first layer, while 1.5 itself is in
  // the second. 250 lies below the last bottom and gets the half-space.
  const Case cases[] = {{0.0, 20}, {1.0, 20}, {std::nextafter(1.5, 0.0), 20}, {1.5, 5},
                        {3.9, 5},  {4.0, 100}, {250.0, 100}};
  for (const Case& c : cases) EXPECT_EQ(ConductivityAt(sigma, bottoms, c.depth), c.expected) << c.depth;
  // A model of one layer has no bottoms and holds at every depth.
  EXPECT_EQ(ConductivityAt(std::vector<double>{42}, std::vector<double>{}, 9.0), 42);
}

TEST(ConductivityAt, NoneAboveTheSurfaceOrWithoutAModel) {
  const std::vector<double> sigma{20, 5}, bottoms{1.5};
  EXPECT_TRUE(std::isnan(ConductivityAt(sigma, bottoms, -0.1)));
  EXPECT_TRUE(std::isnan(ConductivityAt(sigma, bottoms, std::nan(""))));
  EXPECT_TRUE(std::isnan(ConductivityAt(std::vector<double>{}, std::vector<double>{}, 1.0)));
}

}  // namespace
}  // namespace qxem::maps
