// How well a blocky model is determined: 1-sigma ranges from the linearised
// posterior covariance, and the range of the equivalent models, those whose
// total chi-squared is within 4 of the best.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <vector>

#include "qxem/invert/residuals.h"
#include "qxem/invert/station.h"

namespace qxem::invert {

// The log parameters' bounds of a model of that many layers.
void ParameterBounds(const Bounds& bounds, std::size_t layers, Eigen::VectorXd& lo,
                     Eigen::VectorXd& hi);

// (J^T J + P)^-1 in log parameters: J the weighted residuals' Jacobian, P
// the precision of the bounds taken as a prior (a Gaussian with the standard
// deviation of the uniform distribution over each parameter's log range),
// which only matters for parameters the readings leave undetermined.
Eigen::MatrixXd PosteriorCovariance(const Eigen::MatrixXd& j, const Eigen::VectorXd& lo,
                                    const Eigen::VectorXd& hi);

// exp(g -+ sd) of each conductivity and each depth, g its log and sd the
// standard deviation of g to first order, cut to the bounds.
void SigmaRanges(const Eigen::VectorXd& p, const Eigen::MatrixXd& cov, std::size_t layers,
                 const Bounds& bounds, std::vector<Range>& cond, std::vector<Range>& depth);

// The range of each conductivity and depth over the models with total
// chi-squared at most a threshold: the extremes of the models included.
class EquivalenceSet {
 public:
  EquivalenceSet(std::size_t layers, double threshold);
  double threshold() const { return threshold_; }
  // Adds the model if its total chi-squared is within the threshold.
  void Consider(const Eigen::VectorXd& p, double cost);
  const std::vector<Range>& cond() const { return cond_; }
  const std::vector<Range>& depth() const { return depth_; }
  // Of each layer above the half-space: thickness (m) and conductance
  // (conductivity times thickness, S).
  const std::vector<Range>& thickness() const { return thick_; }
  const std::vector<Range>& conductance() const { return conductance_; }

 private:
  std::size_t layers_;
  double threshold_;
  bool empty_ = true;
  std::vector<Range> cond_, depth_, thick_, conductance_;
};

struct ProfileOutcome {
  int evaluations = 0;  // of the forward model with derivatives
  int trials = 0;       // without
  // A model better than the best given, when the exploration found one.
  bool improved = false;
  Eigen::VectorXd better_p;
  double better_cost = 0.0;
};

// Pushes each conductivity and each depth outward from the best fit, in
// both directions, re-fitting the other parameters at each step, until the
// total chi-squared reaches best + 4 or the bound; every model met on the
// way goes to the set.
ProfileOutcome ExploreEquivalence(Residuals& residuals, const Eigen::VectorXd& best_p,
                                  double best_cost, const Eigen::MatrixXd& cov,
                                  const Eigen::VectorXd& lo, const Eigen::VectorXd& hi,
                                  EquivalenceSet& set);

}  // namespace qxem::invert
