// The depth of investigation of a coil set over a layered earth.
#pragma once

#include <span>

#include "qxem/forward.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/station.h"

namespace qxem::invert {

// F(z): how much the fitted readings change, in their standard deviations
// (root sum of squares over the readings), when the conductivity of all the
// ground below depth z rises by 10 %, as a fraction of their change when the
// whole earth's does. The depth of investigation is where F falls to 0.3:
// 70 % of what the readings see of the earth lies above it. For one coil at
// low induction number over a half-space this is the familiar cumulative
// response depth, 1.59 spacings for HCP and 0.76 for VCP. Searched between
// 0.02 times the smallest spacing and 5 times the largest (it is cut there);
// 0 when the model cannot be run.
double InvestigationDepth(const Forward& forward, std::span<const FittedReading> readings,
                          const LayeredModel& model, Workspace& ws);

}  // namespace qxem::invert
