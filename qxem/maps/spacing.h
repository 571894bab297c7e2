// How far apart the stations of a survey are: the distance from each
// station to its nearest other station, and the median of those, which
// sets the defaults of the gridding's reach and the exported columns' width.
#pragma once

#include <span>
#include <vector>

namespace qxem::maps {

// For each station, the distance to the nearest other station at a
// different position (stations at one position count once); NaN when
// there is none.
std::vector<double> NearestDistances(std::span<const double> x_m, std::span<const double> y_m);

// The median of NearestDistances (the mean of the middle two for an even
// count), or NaN when no two stations are apart.
double MedianSpacing(std::span<const double> x_m, std::span<const double> y_m);

}  // namespace qxem::maps
