// Surveys of the same stations at several dates inverted together: the
// nodes of the joint fit are (station, date) pairs, and besides the lateral
// ties within each date each station's consecutive dates are tied, so that
// the objective gains gamma * sum ((ln p(t) - ln p(t+1)) / 0.1)^2 and noise
// does not show up as change; or, with the first date as the reference,
// each later date is tied to the station's first date instead, so that the
// objective gains gamma * sum ((ln p(t) - ln p(first)) / 0.1)^2 over t > first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qxem/expected.h"
#include "qxem/invert/neighbours.h"

namespace qxem::invert {

// station and date: a number per node telling stations and dates apart,
// dates in their order. Each node is tied to the node of its station at the
// next date there is (nodes of one station and date, to each other in
// order), with the given weight; with `reference_first`, each node to the
// node of its station at its first date (FirstDates) instead. Edges a < b,
// sorted by (a, b).
std::vector<Edge> TemporalEdges(std::span<const std::int64_t> station, std::span<const std::int64_t> date,
                                double weight, bool reference_first = false);

// For each node, the node of its station at its first date (the first of
// them in order when there are several).
std::vector<std::uint32_t> FirstDates(std::span<const std::int64_t> station, std::span<const std::int64_t> date);

// A survey's rows as the nodes of a time-lapse fit.
struct TimeLapseNodes {
  std::span<const std::int64_t> station, date;  // a number per node, as above
  std::span<const std::int64_t> lines;          // a line per node, or empty: one line
  // Positions, or empty: the tiles are then cut by station number.
  std::span<const Place> places;
  // The lateral ties within each date and line: the spatial neighbours
  // (which need places) or each node and the next of its date and line in
  // order; `lateral` and `temporal` are the ties' weights relative to the
  // fit's unit weight, 0 for none.
  bool spatial = false;
  double lateral = 0.0, temporal = 0.0;
  bool reference_first = false;  // temporal ties to the first date, not the next
  double max_edge_m = 0.0;  // spatial: 0 for the default
  TileOptions tiles;
};

// The tiles of a time-lapse fit, whose ties never join two dates but by a
// temporal tie of one station.
Expected<std::vector<Tile>> PlanTimeLapse(const TimeLapseNodes& nodes);

}  // namespace qxem::invert
