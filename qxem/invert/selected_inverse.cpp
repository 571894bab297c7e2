/*
 * Copies the factor's pattern and permutation, then fills the inverse column by column from the
 * last to the first, each column using only values already stored for later ones. Lookups
 * afterwards map both indices through the permutation and search one column, so the factorisation
 * is needed only during construction.
 */
#include "qxem/invert/selected_inverse.h"

#include <algorithm>
#include <stdexcept>

namespace qxem::invert {

namespace {

// The place of row i in column k of L, whose rows are stored in increasing
// order (the up-looking factorisation appends them row by row).
Eigen::Index Find(const int* outer, const int* inner, int k, int i) {
  // Binary search relies on the increasing rows; a missing row throws rather than reading as zero,
  // since the inverse there is generally nonzero.
  const int* first = inner + outer[k];
  const int* last = inner + outer[k + 1];
  const int* at = std::lower_bound(first, last, i);
  if (at == last || *at != i) throw std::logic_error("selected inverse: an entry off the factor's pattern");
  return at - inner;
}

}  // namespace

SelectedInverse::SelectedInverse(
    const Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower>& ldlt) {
  const auto& l = ldlt.matrixL().nestedExpression();
  const Eigen::VectorXd& d = ldlt.vectorD();
  const int n = static_cast<int>(l.cols());
  outer_.assign(l.outerIndexPtr(), l.outerIndexPtr() + n + 1);
  inner_.assign(l.innerIndexPtr(), l.innerIndexPtr() + outer_[static_cast<std::size_t>(n)]);
  const double* value = l.valuePtr();
  off_.assign(inner_.size(), 0.0);
  diag_.assign(static_cast<std::size_t>(n), 0.0);
  const auto& p = ldlt.permutationP().indices();
  perm_.assign(p.data(), p.data() + p.size());

  std::vector<double> z;
  for (int j = n; j-- > 0;) {
    const int begin = outer_[static_cast<std::size_t>(j)];
    const int count = outer_[static_cast<std::size_t>(j) + 1] - begin;
    const int* rows = inner_.data() + begin;
    const double* lj = value + begin;
    z.assign(static_cast<std::size_t>(count), 0.0);
    // Symmetry lets each pair b < a be looked up once and serve both sums: Z_ik adds to row a
    // through lj[b] and to row b through lj[a].
    for (int b = 0; b < count; ++b) {
      const int k = rows[b];
      z[static_cast<std::size_t>(b)] -= diag_[static_cast<std::size_t>(k)] * lj[b];
      // Rows of S_j below k lie in column k as well: walk both in step.
      int q = outer_[static_cast<std::size_t>(k)];
      // q never moves back, as both row lists increase, so one pass over column k serves all a.
      const int q_end = outer_[static_cast<std::size_t>(k) + 1];
      for (int a = b + 1; a < count; ++a) {
        while (q < q_end && inner_[static_cast<std::size_t>(q)] < rows[a]) ++q;
        if (q == q_end || inner_[static_cast<std::size_t>(q)] != rows[a]) {
          throw std::logic_error("selected inverse: the factor's pattern is not closed");
        }
        const double zik = off_[static_cast<std::size_t>(q)];
        z[static_cast<std::size_t>(a)] -= zik * lj[b];
        z[static_cast<std::size_t>(b)] -= zik * lj[a];
      }
    }
    // For A = [[4, 2], [2, 3]] unpermuted, D = (4, 2) and L_10 = 0.5: Z_11 = 0.5, Z_10 = -0.25,
    // Z_00 = 0.25 + 0.5 * 0.25 = 0.375.
    double dj = 1.0 / d(j);
    for (int a = 0; a < count; ++a) {
      off_[static_cast<std::size_t>(begin + a)] = z[static_cast<std::size_t>(a)];
      dj -= lj[a] * z[static_cast<std::size_t>(a)];
    }
    diag_[static_cast<std::size_t>(j)] = dj;
  }
}

double SelectedInverse::operator()(Eigen::Index a, Eigen::Index b) const {
  const int i = perm_[static_cast<std::size_t>(a)], k = perm_[static_cast<std::size_t>(b)];
  if (i == k) return diag_[static_cast<std::size_t>(i)];
  // The permutation may reverse the order of a and b; only entries below the diagonal are stored,
  // so the smaller index is the column.
  const int hi = std::max(i, k), lo = std::min(i, k);
  return off_[static_cast<std::size_t>(Find(outer_.data(), inner_.data(), lo, hi))];
}

}  // namespace qxem::invert
