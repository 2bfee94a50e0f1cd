#include "hyper/ridge_move.h"

#include <cmath>

namespace {

// -(1/2) curvature d^2 + slope d: the log prior of a step d moving each of L leaves by
// shift d, from sum_l -(mu_l + shift d)^2 / (2 sigma_mu^2).
void add_prior(const ridge_ensemble& e, double& precision, double& linear) {
  const double v = e.sigma_mu * e.sigma_mu;
  precision += e.leaves * e.shift * e.shift / v;
  linear -= e.shift * e.leaf_sum / v;
}

}  // namespace

double draw_ridge_step(double lik_plus, double lik_minus, const ridge_ensemble& a,
                       const ridge_ensemble& b, RNG& gen) {
  // L(d) = c2 d^2 + c1 d exactly (Gaussian errors), so two evaluations determine it.
  double precision = -(lik_plus + lik_minus);
  double linear = 0.5 * (lik_plus - lik_minus);
  add_prior(a, precision, linear);
  add_prior(b, precision, linear);
  if (!(precision > 0.0) || !std::isfinite(precision) || !std::isfinite(linear)) return 0.0;
  return gen.normal(linear / precision, 1.0 / std::sqrt(precision));
}
