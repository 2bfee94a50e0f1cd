// Linear trends of the coefficient functions: beta_j(z) = trees_j(z) + sum_k gamma_jk u_k(z),
// with u_k a continuous modifier centred and scaled on the training data. Each gamma_jk has
// a horseshoe prior, gamma_jk ~ N(0, tau^2 lambda_jk^2), lambda_jk ~ C+(0, 1),
// tau ~ C+(0, tau0), written with inverse-gamma auxiliaries (lambda^2 | nu ~ IG(1/2, 1/nu),
// nu ~ IG(1/2, 1), and likewise tau^2 | xi, xi ~ IG(1/2, 1/tau0^2)) so that every scale has
// a conjugate conditional. Given the scales, the trends are one Gaussian block: their
// conditional given the rest of the fit is drawn exactly, whatever the correlation of the
// modifiers, which is what tree moves cannot do for structure shared out over correlated
// modifiers.
#ifndef QUORVANE_HYPER_LINEAR_TERMS_H
#define QUORVANE_HYPER_LINEAR_TERMS_H

#include "model/armadillo.h"

#include <vector>

#include "model/rng.h"

struct linear_terms {
  int p = 0;  // coefficient functions
  int q = 0;  // basis columns (continuous modifiers)
  // gamma[j * q + k]: coefficient j's trend in column k; the scales likewise.
  std::vector<double> gamma, lambda2, nu;
  double tau2 = 1.0;
  double xi = 1.0;
  double tau0 = 1.0;

  /// Trends at zero, local scales at one, the global scale at tau0.
  void start(int p_, int q_, double tau0_);
  int size() const { return p * q; }
};

/// The likelihood's precision and score of the trends given the residual e of the rest of
/// the fit, for errors of sd sigma correlated rho within subjects: from d'd (gram), d'e (de)
/// and, when rho != 0, per subject s its sums of the design (column s of subject_sums), of
/// the residual (e_sum[s]) and its size ni[s]. Subject s's errors have precision
/// (I - c_s 11') / (sigma^2 (1 - rho)), c_s = rho / (1 - rho + ni[s] rho).
void linear_likelihood(const arma::mat& gram, const arma::vec& de, const arma::mat& subject_sums,
                       const std::vector<double>& e_sum, const int* ni, double sigma, double rho,
                       arma::mat& precision, arma::vec& score);

/// Draws the trends from N(P^-1 b, P^-1), P = gram + diag(1 / (tau^2 lambda^2)), where
/// gram and b are the likelihood's precision and score of the trends given the rest of the
/// fit: size() standard normal draws, in index order.
void draw_linear_trends(linear_terms& lt, const arma::mat& gram, const arma::vec& score,
                        RNG& gen);

/// Draws the scales given the trends: every lambda^2, then every nu, then tau^2, then xi
/// (one gamma draw each).
void draw_linear_scales(linear_terms& lt, RNG& gen);

#endif
