// Joint moves of a shrinkage scale and the leaf values it governs. A random-walk step on the
// log of a local scale lambda_j (or of the global scale tau) is proposed together with the
// rescaling of every leaf value the scale governs by k = sigma_mu' / sigma_mu, so that the
// leaves keep their standardised values. Because the leaf prior and the Jacobian of the
// rescaling cancel, the move is accepted on the data likelihood and the prior of the scale
// alone, which lets a scale travel as far as the data allow rather than as far as its
// leaves' spread allows.
#ifndef QUORVANE_HYPER_SCALE_MOVE_H
#define QUORVANE_HYPER_SCALE_MOVE_H

#include <functional>
#include <vector>

#include "model/rng.h"

/// Step sizes of the moves on the log scale, one per local scale and one for the global
/// scale, tuned during warm-up towards an acceptance rate of about 0.44 and fixed after.
struct scale_move_tuning {
  std::vector<double> local_step;
  double global_step = 0.5;
  double exchange_step = 0.5;
  double slab_step = 0.5;
  double slab_exchange_step = 0.5;
  std::vector<int> local_accepted;  // running counts, for reporting and tests
  int global_accepted = 0;
  int exchange_accepted = 0;
  int slab_accepted = 0;
  int slab_exchange_accepted = 0;

  explicit scale_move_tuning(int p = 0) : local_step(p, 0.5), local_accepted(p, 0) {}
  /// Robbins-Monro update of a log step after a move of iteration iter (0-based).
  static void adapt(double& step, bool accepted, int iter);
};

/// Change of the Gaussian log likelihood when every fitted value moves by delta[i], so that
/// residual r[i] becomes r[i] - delta[i]. Subject subj[i] of n (with ni observations each)
/// shares the correlation rho (0 for independent errors); sigma is the error sd.
/// work must hold 3 n doubles.
double log_lik_shift(const double* r, const double* delta, const int* subj, const int* ni,
                     int n, int N, double rho, double sigma, std::vector<double>& work);

/// The log likelihood ratio of a proposal given the rescaling factors of the ensembles it
/// changes (index = ensemble, factor 1 for those it leaves alone).
using scale_likelihood = std::function<double(const std::vector<double>& k)>;

/// One joint move of lambda[j]: returns true and updates lambda[j] and k (k[j] the factor
/// by which ensemble j's leaves are to be multiplied, every other entry 1) on acceptance;
/// k is all ones on rejection. Draws one normal and, unless the proposal leaves [lo, hi]
/// on the log scale, one uniform.
bool move_local_scale(int j, std::vector<double>& lambda, double tau, double c2, int M,
                      double step, const scale_likelihood& log_lik_ratio,
                      std::vector<double>& k, RNG& gen);

/// One move of tau against every lambda_j: tau becomes tau e^eps and each lambda_j becomes
/// lambda_j e^-eps, so every product tau lambda_j, every leaf scale and the likelihood stay
/// as they are and the move is accepted on the priors of the scales alone. Only the
/// products are informed by the data; this lets tau travel along the direction they leave
/// free. Returns whether it was accepted. Draws one normal and, unless a proposal leaves
/// the log-scale bounds, one uniform.
bool move_scale_exchange(double& tau, std::vector<double>& lambda, double tau0, double step,
                         RNG& gen);

/// One move of c2 against every lambda_j that keeps every leaf scale: c2 becomes c2 e^eps
/// and each lambda_j the value at which v_j = tau^2 lambda_j^2 keeps c2 v_j / (c2 + v_j)
/// (1 / v_j' = 1 / v_j + 1 / c2 - 1 / c2'); rejected where there is none. Where tau lambda_j
/// is large against c2, the leaves pin only that combination, and one-at-a-time updates
/// of c2 and the lambdas creep along the curve it leaves free. Accepted on the priors of c2
/// and the lambdas, the Jacobian prod_j v_j' / v_j and the leaf terms (which change by
/// rounding only); mu2_sum and leaf_count are every ensemble's. Returns whether it was
/// accepted. Draws one normal and, unless the proposal is rejected outright, one uniform.
bool move_slab_exchange(double& c2, std::vector<double>& lambda, double tau,
                        const std::vector<double>& mu2_sum, const std::vector<int>& leaf_count,
                        int M, double step, RNG& gen);

/// One joint move of tau rescaling every ensemble j by its own k[j]; same conventions.
bool move_global_scale(double& tau, const std::vector<double>& lambda, double c2, int M,
                       double tau0, double step, const scale_likelihood& log_lik_ratio,
                       std::vector<double>& k, RNG& gen);

/// One joint move of the slab variance c2 rescaling every ensemble j by its own k[j]; same
/// conventions. Where tau lambda_j is large against c2 the leaf scale is about sqrt(c2 / M)
/// whatever tau and lambda_j are, so only this move rescales those leaves together.
bool move_slab_scale(double& c2, double tau, const std::vector<double>& lambda, int M,
                     double step, const scale_likelihood& log_lik_ratio, std::vector<double>& k,
                     RNG& gen);

#endif
