// Regularised-horseshoe shrinkage of the leaf scale of every ensemble: local scales
// lambda_j, global scale tau, slab variance c2, each updated by slice sampling on the log.
#ifndef QUORVANE_HYPER_SHRINKAGE_H
#define QUORVANE_HYPER_SHRINKAGE_H

#include <vector>

#include "model/records.h"
#include "model/rng.h"
#include "model/tree.h"

/// Log prior, up to a constant, of x = log lambda for a half-Cauchy(1) lambda.
double log_prior_loglambda(double x);
/// Log prior, up to a constant, of x = log tau for a half-Cauchy(tau0) tau.
double log_prior_logtau(double x, double tau0);
/// Log prior, up to a constant, of x = log c2 for an inverse-gamma(a, scale b) c2, and for
/// the chain's prior of c2.
double log_prior_logc2(double x, double a, double b);
double log_prior_logc2(double x);

/// Log posterior, up to a constant, of x = log lambda_j given tau, c2 and ensemble j's
/// leaves; -inf where the leaf variance is not a positive number.
double logpost_loglambda_rhs(double x, double tau, double c2, double mu2_sum, int leaf_count,
                             int M);
/// Log posterior of x = log tau given every ensemble's lambda and leaves, and c2.
double logpost_logtau_rhs(double x, const std::vector<double>& mu2_sum,
                          const std::vector<int>& leaf_count, const std::vector<double>& lambda,
                          double c2, int M, double tau0);
/// Log posterior of x = log c2 under its inverse-gamma(a, scale b) prior.
double logpost_logc2_rhs(double x, const std::vector<double>& mu2_sum,
                         const std::vector<int>& leaf_count, const std::vector<double>& lambda,
                         double tau, int M, double a, double b);

/// One slice-sampling step (stepping out, then shrinkage) of the density exp(f) on
/// [lower, upper], starting from x0. F is any callable double -> double.
template <typename F>
double slice1d_on_log(const F& f, double x0, RNG& gen, double w, int m, double lower,
                      double upper);

/// The chain's shrinkage scales and the workspace of their update.
struct shrinkage_state {
  std::vector<double> lambda;  // one per ensemble
  double tau = 1.0;
  double tau0 = 1.0;
  double c2 = 4.0;
  std::vector<double> mu2_sum;  // per ensemble: sum of mu^2 over all leaves
  std::vector<int> leaf_count;  // per ensemble: number of leaves
};

/// Recomputes mu2_sum and leaf_count from the trees, updates every lambda_j, then tau,
/// then c2, and sets sigma_mu of every prior record. trees[j] is ensemble j; lambda and
/// tree_pi hold one entry per ensemble.
void update_shrinkage(shrinkage_state& state, std::vector<std::vector<tree>>& trees,
                      std::vector<tree_prior_info>& tree_pi, int M, RNG& gen);

/// sqrt(max(1e-20, c2 v / (c2 + v))) / sqrt(M) with v = tau^2 lambda^2.
double leaf_scale(double tau, double lambda, double c2, int M);

#include "hyper/slice.tpp"

#endif
