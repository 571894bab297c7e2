/*
 * Checks the selected inverse against a dense inverse on random grid matrices. Each matrix is
 * factorised, and the two inverses are compared at every stored entry of the matrix. One seeded
 * generator runs through all sizes, so their order determines the values.
 */
#include "qxem/invert/selected_inverse.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <Eigen/Dense>

namespace qxem::invert {
namespace {

// A grid graph's Laplacian plus a random positive diagonal: a sparse
// symmetric positive definite matrix with fill under any ordering.
Eigen::SparseMatrix<double> GridMatrix(int nx, int ny, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.1, 2.0);
  std::vector<Eigen::Triplet<double>> t;
  const auto at = [nx](int x, int y) { return y * nx + x; };
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) {
      double diag = u(rng);
      for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
        if (x + dx < nx && y + dy < ny) {
          const double w = u(rng);
          // Both triangles are stored: the factorisation reads the lower one, but the dense
          // inverse needs the full matrix.
          t.emplace_back(at(x + dx, y + dy), at(x, y), -w);
          t.emplace_back(at(x, y), at(x + dx, y + dy), -w);
        }
      }
      for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{-1, 0},
                                  std::pair{0, -1}, std::pair{-1, -1}}) {
        // Each neighbour adds 2.0, no less than its weight's magnitude, so the diagonal exceeds
        // the row's off-diagonal sum by at least the initial draw, which keeps the matrix positive
        // definite.
        if (x + dx >= 0 && y + dy >= 0 && x + dx < nx && y + dy < ny) diag += 2.0;
      }
      t.emplace_back(at(x, y), at(x, y), diag);
    }
  }
  Eigen::SparseMatrix<double> m(nx * ny, nx * ny);
  m.setFromTriplets(t.begin(), t.end());
  return m;
}

TEST(SelectedInverse, MatchesTheDenseInverseOnThePattern) {
  std::mt19937_64 rng(3);
  // From a single unknown with no off-diagonal entry, through a chain, to a grid of 143 unknowns.
  for (const auto& [nx, ny] : {std::pair{1, 1}, std::pair{7, 1}, std::pair{6, 5}, std::pair{13, 11}}) {
    const Eigen::SparseMatrix<double> a = GridMatrix(nx, ny, rng);
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower> ldlt(a);
    ASSERT_EQ(ldlt.info(), Eigen::Success);
    const SelectedInverse z(ldlt);
    const Eigen::MatrixXd dense = Eigen::MatrixXd(a).inverse();
    for (int k = 0; k < a.outerSize(); ++k) {
      for (Eigen::SparseMatrix<double>::InnerIterator it(a, k); it; ++it) {
        // The largest diagonal entry bounds every entry of a positive definite inverse, so it sets
        // the tolerance's scale.
        EXPECT_NEAR(z(it.row(), it.col()), dense(it.row(), it.col()), 1e-12 * dense.diagonal().maxCoeff())
            << nx << "x" << ny << " at " << it.row() << "," << it.col();
      }
    }
  }
}

}  // namespace
}  // namespace qxem::invert
