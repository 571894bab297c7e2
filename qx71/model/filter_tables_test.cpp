#include "model/filter_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

namespace qx {
namespace {

struct Filter {
  const char* name;
  double (*coefficient)(std::int32_t);
  std::int32_t count;  // samples a sum may use
  double shift;
};

const Filter kJ0{"WJ0", WJ0, 51, kShiftJ0};
const Filter kJ1{"WJ1", WJ1, 38, kShiftJ1};

// (1/s) sum W(j) K(lambda_j) with the abscissae moved by `offset` indices,
// lambda_j = exp(A - (j - 1 + offset) ln(10)/10) / s.
double Transform(const Filter& filter, const std::function<double(double)>& kernel, double s,
                 std::int32_t offset = 0) {
  double sum{0.0};
  for (std::int32_t j{1}; j <= filter.count; ++j) {
    const double lambda{
        std::exp(filter.shift - static_cast<double>(j - 1 + offset) * std::log(10.0) / 10.0) / s};
    sum += filter.coefficient(j) * kernel(lambda);
  }
  return sum / s;
}

// integral of lambda^2 e^(-a lambda) J0(lambda s) = (2a^2 - s^2) / (a^2 + s^2)^(5/2).
double ExactJ0(double a, double s) {
  return (2.0 * a * a - s * s) / std::pow(a * a + s * s, 2.5);
}
// integral of lambda e^(-a lambda) J1(lambda s) = s / (a^2 + s^2)^(3/2).
double ExactJ1(double a, double s) { return s / std::pow(a * a + s * s, 1.5); }

TEST(FilterTables, CoefficientsAddUp) {
  double sum0{0.0};
  for (std::int32_t j{1}; j <= 51; ++j) {
    sum0 += WJ0(j);
  }
  double sum1{0.0};
  for (std::int32_t j{1}; j <= 39; ++j) {
    sum1 += WJ1(j);
  }
  EXPECT_NEAR(sum0, 0.94377279, 1e-12);
  EXPECT_NEAR(sum1, 0.99845669, 1e-12);
}

// The two tables share one block: WJ1(j) is block entry 51 + j.
TEST(FilterTables, TableEndsSitInTheBlock) {
  struct Row {
    double got;
    double block_entry;
    double value;
  };
  const Row rows[] = {
      {WJ0(1), kFilterBlock[0], -0.00001787},
      {WJ0(51), kFilterBlock[50], 0.01454755},
      {WJ1(1), kFilterBlock[51], -0.00001323},
      {WJ1(38), kFilterBlock[88], 0.00094868},
      {WJ1(39), kFilterBlock[89], 0.0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.got, row.block_entry);
    EXPECT_EQ(row.got, row.value);
  }
}

// s = 10 m, a = 2 m. Moving the abscissae by one index either way visibly
// breaks both transforms, so these figures pin the pairing of coefficient and
// wavenumber.
TEST(FilterTables, KernelExamplesPinTheAbscissae) {
  const double s{10.0};
  const double a{2.0};
  const auto square = [a](double l) { return l * l * std::exp(-a * l); };
  const auto linear = [a](double l) { return l * std::exp(-a * l); };
  struct Row {
    const Filter* filter;
    std::function<double(double)> kernel;
    std::int32_t offset;
    double expected;
    double tolerance;
  };
  const Row rows[] = {
      {&kJ0, square, 0, -8.3315E-4, 0.00005E-4},
      {&kJ0, square, 1, -5.620E-4, 0.0005E-4},
      {&kJ0, square, -1, -1.1860E-3, 0.00005E-3},
      {&kJ1, linear, 0, 9.4279E-3, 0.00005E-3},
      {&kJ1, linear, 1, 7.651E-3, 0.0005E-3},
      {&kJ1, linear, -1, 1.1479E-2, 0.00005E-2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.filter->name << " offset " << row.offset);
    EXPECT_NEAR(Transform(*row.filter, row.kernel, s, row.offset), row.expected, row.tolerance);
  }
  EXPECT_NEAR(ExactJ0(a, s), -8.3407E-4, 0.00005E-4);
  EXPECT_NEAR(ExactJ1(a, s), 9.4287E-3, 0.00005E-3);
}

// Over the coil spacings and depths of interest each filter stays close to
// the analytic transform for kernels shaped like the coil response's.
TEST(FilterTables, AccurateForCoilLikeKernels) {
  for (const double s : {10.0, 20.0, 40.0}) {
    for (const double a : {1.0, 2.0, 5.0, 10.0, 20.0}) {
      SCOPED_TRACE(testing::Message() << "s " << s << " a " << a);
      const double j0{Transform(kJ0, [a](double l) { return l * l * std::exp(-a * l); }, s)};
      const double j1{Transform(kJ1, [a](double l) { return l * std::exp(-a * l); }, s)};
      EXPECT_LT(std::fabs(j0 / ExactJ0(a, s) - 1.0), 0.007);
      EXPECT_LT(std::fabs(j1 / ExactJ1(a, s) - 1.0), 0.0008);
    }
  }
}

}  // namespace
}  // namespace qx
