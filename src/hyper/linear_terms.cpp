/*
 * Gibbs updates for a Gaussian block of trends under horseshoe scales. linear_likelihood turns
 * cross-products into a precision and score, draw_linear_trends adds the prior and overwrites
 * gamma, and draw_linear_scales then refreshes the scales from that gamma, which the next trend
 * draw reads as its prior. start must size the vectors first, since the draws index them up to
 * size().
 */
#include "hyper/linear_terms.h"

#include <stdexcept>

void linear_terms::start(int p_, int q_, double tau0_) {
  p = p_;
  q = q_;
  gamma.assign(static_cast<std::size_t>(p) * q, 0.0);
  lambda2.assign(gamma.size(), 1.0);
  nu.assign(gamma.size(), 1.0);
  tau0 = tau0_;
  tau2 = tau0 * tau0;
  xi = tau2;
}

namespace {

// Inverse gamma with shape a and scale b: b / Gamma(a, 1).
double inverse_gamma(double a, double b, RNG& gen) { return b / gen.gamma(a, 1.0); }

}  // namespace

void linear_likelihood(const arma::mat& gram, const arma::vec& de, const arma::mat& subject_sums,
                       const std::vector<double>& e_sum, const int* ni, double sigma, double rho,
                       arma::mat& precision, arma::vec& score) {
  const double s2 = sigma * sigma;
  // Independent errors need no subject correction, so subject_sums, e_sum and ni are not read
  // here.
  if (rho == 0.0) {
    precision = gram / s2;
    score = de / s2;
    return;
  }
  precision = gram;
  score = de;
  for (arma::uword s = 0; s < subject_sums.n_cols; ++s) {
    // With rho 0.5 and three observations, c is 0.5 / (0.5 + 1.5) = 0.25.
    const double c = rho / (1.0 - rho + ni[s] * rho);
    const arma::vec sums = subject_sums.col(s);
    precision -= c * (sums * sums.t());
    score -= (c * e_sum[s]) * sums;
  }
  // The factor shared by all subjects is applied once, after the corrections, which are in
  // unscaled units.
  const double scale = 1.0 / (s2 * (1.0 - rho));
  precision *= scale;
  score *= scale;
}

void draw_linear_trends(linear_terms& lt, const arma::mat& gram, const arma::vec& score,
                        RNG& gen) {
  const arma::uword K = static_cast<arma::uword>(lt.size());
  arma::mat precision = gram;
  for (arma::uword k = 0; k < K; ++k) precision(k, k) += 1.0 / (lt.tau2 * lt.lambda2[k]);
  // P = U'U; the mean solves U'U m = b, and m + U^-1 z has covariance P^-1.
  arma::mat U;
  // A failed factorisation throws before gamma is changed.
  if (!arma::chol(U, precision)) {
    throw std::runtime_error("the linear trends' precision is not positive definite");
  }
  arma::vec m = arma::solve(arma::trimatu(U), arma::solve(arma::trimatl(U.t()), score));
  arma::vec z(K);
  for (arma::uword k = 0; k < K; ++k) z(k) = gen.normal();
  arma::vec g = m + arma::solve(arma::trimatu(U), z);
  for (arma::uword k = 0; k < K; ++k) lt.gamma[k] = g(k);
}

void draw_linear_scales(linear_terms& lt, RNG& gen) {
  const int K = lt.size();
  double weighted = 0.0;
  for (int k = 0; k < K; ++k) {
    const double g2 = lt.gamma[k] * lt.gamma[k];
    lt.lambda2[k] = inverse_gamma(1.0, 1.0 / lt.nu[k] + g2 / (2.0 * lt.tau2), gen);
  }
  for (int k = 0; k < K; ++k) lt.nu[k] = inverse_gamma(1.0, 1.0 + 1.0 / lt.lambda2[k], gen);
  // Summed only now because the conditional of tau2 needs the lambda2 just drawn; with K = 3 the
  // shape below is 2.
  for (int k = 0; k < K; ++k) weighted += lt.gamma[k] * lt.gamma[k] / lt.lambda2[k];
  lt.tau2 = inverse_gamma(0.5 * (K + 1), 1.0 / lt.xi + 0.5 * weighted, gen);
  lt.xi = inverse_gamma(1.0, 1.0 / (lt.tau0 * lt.tau0) + 1.0 / lt.tau2, gen);
}
