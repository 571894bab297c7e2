// Entries of the inverse of a sparse symmetric positive definite matrix on
// the pattern of its Cholesky factor, without forming the inverse: what a
// joint fit needs for the covariance of each station's parameters.
//
// With P A P^T = L D L^T (L unit lower triangular), Z = (P A P^T)^-1 obeys
// (Takahashi's equations), for j from the last column to the first and S_j
// the rows below the diagonal of column j of L:
//   Z_ij = - sum_{k in S_j} Z_ik L_kj        (i in S_j)
//   Z_jj = 1 / D_j - sum_{k in S_j} L_kj Z_kj,
// and every Z_ik those sums need lies on the pattern of L already computed,
// because eliminating j joins all of S_j into one clique.
#pragma once

#include <vector>

#include <Eigen/Sparse>

namespace qxem::invert {

class SelectedInverse {
 public:
  // The factorisation must have succeeded.
  explicit SelectedInverse(const Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower>& ldlt);

  // (A^-1)_ab for a, b indices of A whose entry A_ab is structurally
  // nonzero (or a == b).
  double operator()(Eigen::Index a, Eigen::Index b) const;

 private:
  std::vector<int> outer_, inner_;  // the pattern of L, column by column
  std::vector<int> perm_;       // index of A -> index of P A P^T
  std::vector<double> off_;     // Z on the pattern of L, as L stores it
  std::vector<double> diag_;
};

}  // namespace qxem::invert
