#include "qxem/quadrature_nodes.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace qxem::detail {

namespace {

// Gauss-Legendre points and weights on [-1, 1] by Newton's method on P_n.
std::vector<std::pair<double, double>> GaussLegendre(int n) {
  std::vector<std::pair<double, double>> pw;
  for (int i = 1; i <= n; ++i) {
    double z = std::cos(std::numbers::pi * (i - 0.25) / (n + 0.5));
    double dp = 0.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0;
      double p1 = z;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (z * p1 - p0) / (z * z - 1.0);
      const double dz = p1 / dp;
      z -= dz;
      if (std::abs(dz) < 1e-16) break;
    }
    pw.emplace_back(z, 2.0 / ((1.0 - z * z) * dp * dp));
  }
  return pw;
}

// The layout: below the first breakpoint pi the kernel's structure sits on
// a logarithmic scale (skin depths and layer depths anywhere from far
// below to far above the spacing), so Gauss-Legendre panels in ln x; above
// it, one Gauss-Legendre panel per half period [n pi, (n + 1) pi], and the
// partial sums over whole half periods are extrapolated by repeated
// averaging (Euler's transform of the alternating tail).
constexpr double kLowestX = 1e-9;
constexpr double kCoarseTop = 1e-6;
constexpr int kCoarsePanelsPerDecade = 1;
constexpr int kCoarsePoints = 3;
constexpr int kPanelsPerDecade = 3;
constexpr int kLowPoints = 8;
constexpr int kHalfPeriods = 24;
constexpr int kPeriodPoints = 8;
constexpr int kAveragingOrder = 10;

void AddLogPanels(QuadratureNodes& q, double a, double b, int panels, int points) {
  const auto gl = GaussLegendre(points);
  const double la = std::log(a);
  const double h = (std::log(b) - la) / panels;
  for (int p = 0; p < panels; ++p) {
    const double mid = la + (p + 0.5) * h;
    for (const auto& [z, w] : gl) {
      const double x = std::exp(mid + 0.5 * h * z);
      q.x.push_back(x);
      q.w.push_back(0.5 * h * w * x);  // dx = x d(ln x)
    }
  }
}

QuadratureNodes Build() {
  QuadratureNodes q;
  const double pi = std::numbers::pi;
  AddLogPanels(q, kLowestX, kCoarseTop, static_cast<int>(std::lround(std::log10(kCoarseTop / kLowestX))) * kCoarsePanelsPerDecade, kCoarsePoints);
  const int low_panels =
      static_cast<int>(std::ceil(std::log10(pi / kCoarseTop) * kPanelsPerDecade));
  AddLogPanels(q, kCoarseTop, pi, low_panels, kLowPoints);
  // Averaging weights of the last kAveragingOrder + 1 partial sums,
  // binomial(m, j) / 2^m; a half period k enters every partial sum from S_k.
  std::vector<double> beta(kAveragingOrder + 1);
  for (int j = 0; j <= kAveragingOrder; ++j) {
    beta[static_cast<std::size_t>(j)] =
        std::exp(std::lgamma(kAveragingOrder + 1.0) - std::lgamma(j + 1.0) -
                 std::lgamma(kAveragingOrder - j + 1.0) - kAveragingOrder * std::log(2.0));
  }
  const auto gl = GaussLegendre(kPeriodPoints);
  for (int k = 1; k <= kHalfPeriods; ++k) {
    double factor = 0.0;
    for (int j = 0; j <= kAveragingOrder; ++j) {
      if (kHalfPeriods - kAveragingOrder + j >= k) factor += beta[static_cast<std::size_t>(j)];
    }
    const double a = k * pi;
    for (const auto& [z, w] : gl) {
      q.x.push_back(a + 0.5 * pi * (z + 1.0));
      q.w.push_back(0.5 * pi * w * factor);
    }
  }
  for (const double x : q.x) {
    q.j0.push_back(std::cyl_bessel_j(0.0, x));
    q.j1.push_back(std::cyl_bessel_j(1.0, x));
  }
  return q;
}

}  // namespace

const QuadratureNodes& AccurateNodes() {
  static const QuadratureNodes nodes = Build();
  return nodes;
}

}  // namespace qxem::detail
