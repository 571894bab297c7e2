// The residuals of an inversion's inner loop allocate nothing once their
// workspace has grown to size: every operator new of this program counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/weighted_residuals.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// This operator new takes its memory from malloc, so free is its match;
// the compiler cannot see that from here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace qxem::invert {
namespace {

TEST(WeightedResiduals, AllocateNothingOnceWarm) {
  const auto coils = ParseCoilList("HCP10f6400h0,VCP10f6400h0,HCP20f1600h0,VCP40f400h0");
  ASSERT_TRUE(coils.ok());
  const auto forward = Forward::Create(*coils, Transform::kAccurate);
  ASSERT_TRUE(forward.ok());
  std::vector<FittedReading> readings;
  for (std::size_t c = 0; c < coils->size(); ++c) {
    readings.push_back({c, Quantity::kEca, 0.02 + 0.001 * static_cast<double>(c), 1e-3});
    readings.push_back({c, Quantity::kQuad, 5.0, 0.1});
  }
  const std::vector<double> sigma{0.02, 0.1, 0.005};
  const std::vector<double> thick{2.0, 6.0};
  const EarthView earth{sigma, thick};
  std::vector<double> r(readings.size());
  std::vector<double> j(readings.size() * 5);
  Workspace ws;
  for (const bool with_thickness : {true, false}) {
    const std::size_t columns = with_thickness ? 5 : 3;
    const std::span<double> jacobian(j.data(), readings.size() * columns);
    // The first calls grow the workspace; after them, nothing.
    ASSERT_FALSE(WeightedResiduals(*forward, readings, earth, with_thickness, r, jacobian, ws));
    ASSERT_FALSE(WeightedResiduals(*forward, readings, earth, with_thickness, r, {}, ws));
    const long before = allocations.load();
    for (int i = 0; i < 10; ++i) {
      ASSERT_FALSE(WeightedResiduals(*forward, readings, earth, with_thickness, r, jacobian, ws));
      ASSERT_FALSE(WeightedResiduals(*forward, readings, earth, with_thickness, r, {}, ws));
    }
    EXPECT_EQ(allocations.load() - before, 0) << (with_thickness ? "blocky" : "smooth");
  }
}

}  // namespace
}  // namespace qxem::invert
