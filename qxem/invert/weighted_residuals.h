// The weighted residuals of a station's readings over an earth, and their
// derivatives, in the flat row-major layout of the smooth and lateral fits.
#pragma once

#include <optional>
#include <span>

#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/invert/problem.h"

namespace qxem::invert {

// The weighted residuals (predicted - observed) / sd of the readings over an
// earth and, unless jacobian is empty, their derivatives divided by sd, row
// major, a row per reading: first over the ln conductivity of each layer,
// then (with_thickness) over the ln thickness of each layer above the
// half-space. residuals has a place per reading, jacobian rows * columns.
// Nothing is allocated once the workspace has grown to the problem's size.
std::optional<Error> WeightedResiduals(const Forward& forward,
                                       std::span<const FittedReading> readings,
                                       const EarthView& earth, bool with_thickness,
                                       std::span<double> residuals, std::span<double> jacobian,
                                       Workspace& ws);

}  // namespace qxem::invert
