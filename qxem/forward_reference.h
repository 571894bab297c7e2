// The test-only reference for Forward::RunWithDerivatives: the same
// values, and derivatives by dual numbers through the plain recursion, one
// parameter at a time. Slow; the fast path is tested against it.
#pragma once

#include <complex>
#include <optional>
#include <span>

#include "qxem/earth.h"
#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/response.h"

namespace qxem::detail {

// As forward.RunWithDerivatives(earth, out, d_cond, d_thick, ws).
std::optional<Error> ReferenceRunWithDerivatives(const Forward& forward, const EarthView& earth,
                                                 std::span<Response> out,
                                                 std::span<std::complex<double>> d_cond,
                                                 std::span<std::complex<double>> d_thick);

}  // namespace qxem::detail
