#include "hyper/scale_move.h"

#include <algorithm>
#include <cmath>

#include "hyper/shrinkage.h"

// Why the acceptance ratio is the likelihood ratio times the prior ratio of the log scale.
//
// Take a local scale, x = log lambda_j, and the L leaf values mu of ensemble j, a priori
// independent N(0, s(x)^2) with s(x) = leaf_scale(tau, e^x, c2, M). Given eps ~ N(0, step^2)
// the move maps (x, mu, eps) to (x + eps, k mu, -eps) with k = s(x + eps) / s(x). Applied
// twice it returns to the start (the factor of the second application is 1 / k), so it is
// an involution, and Metropolis-Hastings accepts it with probability
//   min(1, pi(x', mu') N(-eps) / (pi(x, mu) N(eps)) |J|).
// The normal density of eps is even. Ordered as (x, eps, mu) the Jacobian matrix is block
// lower-triangular: the (x, eps) block [[1, 1], [0, -1]] has |det| 1 and d mu' / d mu is
// k times the identity, so |J| = k^L. The leaf prior gives
//   prod_l N(k mu_l; 0, s'^2) / N(mu_l; 0, s^2) = (s / s')^L exp(-(k^2 / s'^2 - 1 / s^2) sum mu_l^2 / 2)
//                                          = k^-L,
// since k / s' = 1 / s. So the leaf prior ratio and the Jacobian cancel, and what is left
// is the data likelihood ratio, in which the coefficient function beta_j becomes k beta_j,
// times the prior ratio of x: the half-Cauchy density of lambda with the Jacobian of the
// log. The global scale is the same argument with x = log tau, every ensemble j rescaled
// by its own k_j, |J| = prod_j k_j^(L_j) and the half-Cauchy(tau0) prior of tau; the slab
// variance likewise with x = log c2 and its inverse-gamma prior.
//
// The chain's slice updates keep the log scales inside [kLower, kUpper]; so does this move,
// by rejecting proposals outside (the target is zero there).

namespace {

constexpr double kLower = -12.0;
constexpr double kUpper = 12.0;
constexpr double kTargetAcceptance = 0.44;
constexpr double kMinStep = 1e-3;
constexpr double kMaxStep = 5.0;

// Metropolis-Hastings decision on a log ratio; a non-number rejects.
bool accept(double log_ratio, RNG& gen) {
  double l = gen.log_uniform();
  return l <= log_ratio;
}

}  // namespace

void scale_move_tuning::adapt(double& step, bool accepted, int iter) {
  double rate = std::pow(static_cast<double>(iter) + 1.0, -0.6);
  double log_step = std::log(step) + rate * ((accepted ? 1.0 : 0.0) - kTargetAcceptance);
  step = std::min(kMaxStep, std::max(kMinStep, std::exp(log_step)));
}

// For subject s with residuals r and shifts d, the compound-symmetric quadratic form is
//   Q(r) = sum r^2 / (1 - rho) - c_s (sum r)^2,  c_s = rho / ((1 - rho)(1 + (n_s - 1) rho)),
// and the log likelihood changes by -(Q(r - d) - Q(r)) / (2 sigma^2), where
//   Q(r - d) - Q(r) = (sum d^2 - 2 sum r d) / (1 - rho) - c_s ((sum r - sum d)^2 - (sum r)^2).
double log_lik_shift(const double* r, const double* delta, const int* subj, const int* ni,
                     int n, int N, double rho, double sigma, std::vector<double>& work) {
  work.assign(3 * static_cast<std::size_t>(n), 0.0);
  double* d_sum = work.data();
  double* r_sum = d_sum + n;
  double* cross = r_sum + n;  // sum d^2 - 2 r d
  for (int i = 0; i < N; ++i) {
    int s = subj[i];
    d_sum[s] += delta[i];
    r_sum[s] += r[i];
    cross[s] += delta[i] * (delta[i] - 2.0 * r[i]);
  }
  double change = 0.0;
  for (int s = 0; s < n; ++s) {
    double q = cross[s] / (1.0 - rho);
    if (rho != 0.0) {
      double c = rho / ((1.0 - rho) * (1.0 + (ni[s] - 1) * rho));
      double moved = r_sum[s] - d_sum[s];
      q -= c * (moved * moved - r_sum[s] * r_sum[s]);
    }
    change += q;
  }
  return -change / (2.0 * sigma * sigma);
}

bool move_local_scale(int j, std::vector<double>& lambda, double tau, double c2, int M,
                      double step, const scale_likelihood& log_lik_ratio,
                      std::vector<double>& k, RNG& gen) {
  k.assign(lambda.size(), 1.0);
  double x = std::log(lambda[j]);
  double x_new = x + gen.normal(0.0, step);
  if (!(x_new >= kLower && x_new <= kUpper)) return false;
  double lambda_new = std::exp(x_new);
  k[j] = leaf_scale(tau, lambda_new, c2, M) / leaf_scale(tau, lambda[j], c2, M);
  double log_ratio = log_lik_ratio(k) + log_prior_loglambda(x_new) - log_prior_loglambda(x);
  if (!accept(log_ratio, gen)) {
    k[j] = 1.0;
    return false;
  }
  lambda[j] = lambda_new;
  return true;
}

namespace {

// A random-walk step on the log of a scale shared by every ensemble (tau or c2), with every
// ensemble j rescaled by k[j] = scale_at(new value, j) / scale_at(old value, j); log_prior
// is the scale's prior on the log scale.
template <class ScaleAt, class LogPrior>
bool move_shared_scale(double& value, double step, const ScaleAt& scale_at,
                       const LogPrior& log_prior, const scale_likelihood& log_lik_ratio,
                       std::vector<double>& k, std::size_t p, RNG& gen) {
  k.assign(p, 1.0);
  double x = std::log(value);
  double x_new = x + gen.normal(0.0, step);
  if (!(x_new >= kLower && x_new <= kUpper)) return false;
  double value_new = std::exp(x_new);
  for (std::size_t j = 0; j < p; ++j) k[j] = scale_at(value_new, j) / scale_at(value, j);
  double log_ratio = log_lik_ratio(k) + log_prior(x_new) - log_prior(x);
  if (!accept(log_ratio, gen)) {
    k.assign(p, 1.0);
    return false;
  }
  value = value_new;
  return true;
}

}  // namespace

bool move_global_scale(double& tau, const std::vector<double>& lambda, double c2, int M,
                       double tau0, double step, const scale_likelihood& log_lik_ratio,
                       std::vector<double>& k, RNG& gen) {
  return move_shared_scale(
      tau, step, [&](double t, std::size_t j) { return leaf_scale(t, lambda[j], c2, M); },
      [tau0](double x) { return log_prior_logtau(x, tau0); }, log_lik_ratio, k, lambda.size(),
      gen);
}

bool move_slab_scale(double& c2, double tau, const std::vector<double>& lambda, int M,
                     double step, const scale_likelihood& log_lik_ratio, std::vector<double>& k,
                     RNG& gen) {
  return move_shared_scale(
      c2, step, [&](double c, std::size_t j) { return leaf_scale(tau, lambda[j], c, M); },
      [](double x) { return log_prior_logc2(x); }, log_lik_ratio, k, lambda.size(), gen);
}

// The map (log c2, log lambda_1..p, eps) -> (log c2 + eps, y'_j, -eps), with y'_j the log
// lambda that keeps 1 / v_j + 1 / c2, is an involution; its Jacobian is prod_j v_j' / v_j
// (dy'_j / dy_j, the other entries off the diagonal of a triangular matrix).
bool move_slab_exchange(double& c2, std::vector<double>& lambda, double tau,
                        const std::vector<double>& mu2_sum, const std::vector<int>& leaf_count,
                        int M, double step, RNG& gen) {
  const double eps = gen.normal(0.0, step);
  const double x = std::log(c2);
  const double x_new = x + eps;
  if (!(x_new >= kLower && x_new <= kUpper)) return false;
  const double c2_new = std::exp(x_new);
  const double tau2 = tau * tau;
  double log_ratio = log_prior_logc2(x_new) - log_prior_logc2(x);
  std::vector<double> y_new(lambda.size());
  for (std::size_t j = 0; j < lambda.size(); ++j) {
    const double v = tau2 * lambda[j] * lambda[j];
    const double w = 1.0 / v + 1.0 / c2 - 1.0 / c2_new;
    if (!(w > 0.0)) return false;
    const double v_new = 1.0 / w;
    const double y = std::log(lambda[j]);
    y_new[j] = 0.5 * std::log(v_new / tau2);
    if (!(y_new[j] >= kLower && y_new[j] <= kUpper)) return false;
    log_ratio += logpost_loglambda_rhs(y_new[j], tau, c2_new, mu2_sum[j], leaf_count[j], M) -
                 logpost_loglambda_rhs(y, tau, c2, mu2_sum[j], leaf_count[j], M) +
                 std::log(v_new / v);
  }
  if (!(log_ratio == log_ratio)) return false;
  if (!accept(log_ratio, gen)) return false;
  c2 = c2_new;
  for (std::size_t j = 0; j < lambda.size(); ++j) lambda[j] = std::exp(y_new[j]);
  return true;
}

// The map (log tau, log lambda_1..p, eps) -> (log tau + eps, log lambda_j - eps, -eps) is an
// involution with unit Jacobian on the log scale, and it leaves tau lambda_j, hence every
// leaf scale, leaf prior density and the likelihood, unchanged: what remains of the ratio is
// the priors of the log scales (half-Cauchy densities with the Jacobians of the logs).
bool move_scale_exchange(double& tau, std::vector<double>& lambda, double tau0, double step,
                         RNG& gen) {
  const double eps = gen.normal(0.0, step);
  const double x = std::log(tau);
  const double x_new = x + eps;
  if (!(x_new >= kLower && x_new <= kUpper)) return false;
  double log_ratio = log_prior_logtau(x_new, tau0) - log_prior_logtau(x, tau0);
  std::vector<double> y_new(lambda.size());
  for (std::size_t j = 0; j < lambda.size(); ++j) {
    const double y = std::log(lambda[j]);
    y_new[j] = y - eps;
    if (!(y_new[j] >= kLower && y_new[j] <= kUpper)) return false;
    log_ratio += log_prior_loglambda(y_new[j]) - log_prior_loglambda(y);
  }
  if (!accept(log_ratio, gen)) return false;
  tau = std::exp(x_new);
  for (std::size_t j = 0; j < lambda.size(); ++j) lambda[j] = std::exp(y_new[j]);
  return true;
}
