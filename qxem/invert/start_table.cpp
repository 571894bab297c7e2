/*
 * Takes a table coordinate from a cell centre or from index digits mirrored about the radix point.
 */
#include "qxem/invert/start_table.h"

namespace qxem::invert {

namespace {

// Example: i = 6 in base 2, digits 110, gives 0/2 + 1/4 + 1/8 = 0.375.
double RadicalInverse(std::size_t i, unsigned base) {
  double f = 1.0, r = 0.0;
  while (i > 0) {
    f /= base;
    r += f * static_cast<double>(i % base);
    i /= base;
  }
  return r;
}

}  // namespace

double TableCoordinate(std::size_t t, std::size_t k, std::size_t size, std::size_t parameters) {
  static constexpr unsigned kPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23};
  return parameters == 1 ? (static_cast<double>(t) + 0.5) / static_cast<double>(size)
                         : RadicalInverse(t + 1, kPrimes[k]);
}

}  // namespace qxem::invert
