// Gibbs draws along the ridge between the intercept function and a slope function. When a
// covariate sits far from zero, its coefficient and the intercept can trade off: raising
// beta_j by d and lowering the intercept by m d changes every fitted value only by
// d (x_j - m), so the chain's one-tree-at-a-time updates cross that direction slowly. Given
// the trees' shapes, the leaf values are Gaussian a posteriori, and so is the step d along
// any fixed direction in their space; it is drawn exactly, so the move always "accepts".
#ifndef QUORVANE_HYPER_RIDGE_MOVE_H
#define QUORVANE_HYPER_RIDGE_MOVE_H

#include "model/rng.h"

/// The prior side of one ensemble in a ridge direction: each of its `leaves` leaves (summing
/// to `leaf_sum`) moves by `shift` per unit step, under the leaf prior N(0, sigma_mu^2).
struct ridge_ensemble {
  double shift;
  int leaves;
  double leaf_sum;
  double sigma_mu;
};

/// The step d along a direction, drawn from its conditional: the log likelihood of the step
/// is the quadratic through lik_plus = L(1) - L(0) and lik_minus = L(-1) - L(0); the leaf
/// priors of the two ensembles add their Gaussian terms. Draws one normal. Returns 0
/// without drawing when the conditional is not a proper Gaussian (no precision).
double draw_ridge_step(double lik_plus, double lik_minus, const ridge_ensemble& a,
                       const ridge_ensemble& b, RNG& gen);

#endif
