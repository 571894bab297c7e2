#include "qxem/invert/time_lapse.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace qxem::invert {
namespace {

// Stations 7 and 3 at dates given out of order, 3 missing date 1, and a
// station seen once: each tied to its next date, the first date found.
TEST(TimeLapse, ConsecutiveDatesOfEachStationAreTied) {
  const std::vector<std::int64_t> station = {7, 3, 7, 3, 7, 9};
  const std::vector<std::int64_t> date = {2, 0, 0, 2, 1, 1};
  const std::vector<Edge> edges = TemporalEdges(station, date, 0.5);
  std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> got;
  for (const Edge& e : edges) got.emplace_back(e.a, e.b, e.weight);
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> expected = {
      {0, 4, 0.5}, {1, 3, 0.5}, {2, 4, 0.5}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(FirstDates(station, date), (std::vector<std::uint32_t>{2, 1, 2, 1, 2, 5}));
}

// The same nodes with the first date as the reference: station 7's dates
// 1 and 2 both tied to its date 0, not date 2 to date 1.
TEST(TimeLapse, WithTheFirstDateAsReferenceEachLaterDateIsTiedToIt) {
  const std::vector<std::int64_t> station = {7, 3, 7, 3, 7, 9};
  const std::vector<std::int64_t> date = {2, 0, 0, 2, 1, 1};
  std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> got;
  for (const Edge& e : TemporalEdges(station, date, 0.5, true)) got.emplace_back(e.a, e.b, e.weight);
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> expected = {
      {0, 2, 0.5}, {1, 3, 0.5}, {2, 4, 0.5}};
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qxem::invert
