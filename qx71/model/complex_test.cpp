#include "model/complex.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>

#include "io/api.h"
#include "platform/fake_host.h"

namespace qx {
namespace {

const double kNegZero{std::bit_cast<double>(std::uint64_t{0x8000000000000000})};

// Runs `body` on a fresh run with no real exception pending (the checks
// inside the exponential would see earlier ones); a failure report, also one
// for an exception `body` raised, becomes a test failure.
void OnRun(const std::function<void()>& body) {
  platform::FakeHost host;
  const auto status = platform::RunOnFake(host, [&] {
    io::RealClear();
    body();
    io::RealCheck();
  });
  EXPECT_FALSE(status.has_value()) << host.Stdout();
}

TEST(Complex, OperationsFollowTheirFormulas) {
  struct Row {
    const char* what;
    std::function<Complex()> op;
    Complex expected;
    double tolerance;  // 0: exact
  };
  const double pi{std::numbers::pi};
  const Row rows[] = {
      {"(1+2i)(3+4i)", [] { return Complex{1.0, 2.0} * Complex{3.0, 4.0}; }, {-5.0, 10.0}, 0.0},
      {"(-5+10i)/(3+4i)", [] { return Complex{-5.0, 10.0} / Complex{3.0, 4.0}; }, {1.0, 2.0}, 0.0},
      // The squares of a huge divisor stay finite.
      {"(1E300+1E300i)/1E300", [] { return Complex{1.0E300, 1.0E300} / Complex{1.0E300, 0.0}; },
       {1.0, 1.0}, 0.0},
      {"ln(-1+0i)", [] { return Log({-1.0, 0.0}); }, {0.0, pi}, 1e-15},
      {"ln(-1-0i)", [=] { return Log({-1.0, kNegZero}); }, {0.0, -pi}, 1e-15},
      {"ln(2i)", [] { return Log({0.0, 2.0}); }, {std::log(2.0), pi / 2.0}, 1e-15},
      {"exp(i pi)", [=] { return Exp({0.0, pi}); }, {-1.0, 0.0}, 1e-15},
      {"exp(ln 2)", [] { return Exp({std::log(2.0), 0.0}); }, {2.0, 0.0}, 1e-15},
      {"sqrt(3+4i)", [] { return Sqrt({3.0, 4.0}); }, {2.0, 1.0}, 1e-15},
      {"sqrt(2i)", [] { return Sqrt({0.0, 2.0}); }, {1.0, 1.0}, 1e-15},
      {"sqrt(-4+0i)", [] { return Sqrt({-4.0, 0.0}); }, {0.0, 2.0}, 1e-15},
      {"sqrt(-4-0i)", [=] { return Sqrt({-4.0, kNegZero}); }, {0.0, -2.0}, 1e-15},
      {"sqrt(0)", [] { return Sqrt({0.0, 0.0}); }, {0.0, 0.0}, 0.0},
      {"(1+i)^2", [] { return Pow({1.0, 1.0}, 2); }, {0.0, 2.0}, 1e-15},
      {"(1+i)^3", [] { return Pow({1.0, 1.0}, 3); }, {-2.0, 2.0}, 1e-15},
      {"0^3", [] { return Pow({0.0, 0.0}, 3); }, {0.0, 0.0}, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Complex got{};
    OnRun([&] { got = row.op(); });
    EXPECT_NEAR(got.re, row.expected.re, row.tolerance);
    EXPECT_NEAR(got.im, row.expected.im, row.tolerance);
  }
}

// An exponential that overflows is reported as the overflow, even where the
// rotation that follows would multiply the infinity by zero.
TEST(Complex, ExponentialFailures) {
  struct Row {
    Complex z;
    std::string report;
  };
  const Row rows[] = {
      {{710.0, 0.0}, "\r\n? Error: REAL math overflow\r\n  Error Code 2101\r\n"},
      {{22713.0, 0.0}, "\r\n? Error: EXP argument range\r\n  Error Code 2103\r\n"},
  };
  for (const Row& row : rows) {
    platform::FakeHost host;
    const auto status = platform::RunOnFake(host, [&] {
      io::RealClear();
      static_cast<void>(Exp(row.z));
    });
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(host.Stdout().substr(0, row.report.size()), row.report);
  }
}

}  // namespace
}  // namespace qx
