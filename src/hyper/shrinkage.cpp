#include "hyper/shrinkage.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Slice settings shared by the three scales: bracket width, step budget, bounds of the log.
constexpr double kWidth = 0.5;
constexpr int kSteps = 50;
constexpr double kLower = -12.0;
constexpr double kUpper = 12.0;

// Inverse-gamma prior of c2.
constexpr double kC2Shape = 2.0;
constexpr double kC2Scale = 8.0;

// Log density, up to a constant, of leaf_count normal leaf values with sum of squares mu2_sum
// and variance h / (g M), where h = c2 v, g = c2 + v and v = tau^2 lambda^2. Returns false
// when the variance is not a positive number.
bool leaf_term(double tau, double lambda, double c2, double mu2_sum, int leaf_count, int M,
               double& term) {
  double v = tau * tau * lambda * lambda;
  double h = c2 * v;
  double g = c2 + v;
  if (!(h > 0.0 && g > 0.0)) return false;
  term = leaf_count * (-0.5) * (std::log(h) - std::log(g) - std::log(static_cast<double>(M))) -
         (g / h) * M * 0.5 * mu2_sum;
  return true;
}

// Sum of the leaf terms of all ensembles; false at the first invalid one.
bool leaf_terms(double tau, const std::vector<double>& lambda, double c2,
                const std::vector<double>& mu2_sum, const std::vector<int>& leaf_count, int M,
                double& sum) {
  sum = 0.0;
  for (std::size_t j = 0; j < mu2_sum.size(); ++j) {
    double term;
    if (!leaf_term(tau, lambda[j], c2, mu2_sum[j], leaf_count[j], M, term)) return false;
    sum += term;
  }
  return true;
}

// Sum of mu^2 and number of leaves over the trees of one ensemble; bots is reused scratch.
void leaf_summary(std::vector<tree>& ensemble, std::vector<tree*>& bots, double& mu2_sum,
                  int& leaf_count) {
  mu2_sum = 0.0;
  leaf_count = 0;
  for (tree& t : ensemble) {
    bots.clear();
    t.get_bots(bots);
    for (const tree* leaf : bots) mu2_sum += leaf->mu * leaf->mu;
    leaf_count += static_cast<int>(bots.size());
  }
}

}  // namespace

// Half-Cauchy(1) prior of lambda with the Jacobian of the log: x - log(1 + e^{2x}), which
// is -x to double precision once x > 20 and stays finite where e^{2x} overflows.
double log_prior_loglambda(double x) {
  return x > 20.0 ? -x : x - std::log1p(std::exp(2.0 * x));
}

// Half-Cauchy(tau0) prior of tau with the Jacobian of the log.
double log_prior_logtau(double x, double tau0) {
  return x - std::log1p(std::exp(2.0 * x) / (tau0 * tau0));
}

// Inverse-gamma(a, b) prior of c2 with the Jacobian of the log.
double log_prior_logc2(double x, double a, double b) { return -(1.0 + a) * x - b / std::exp(x) + x; }

double log_prior_logc2(double x) { return log_prior_logc2(x, kC2Shape, kC2Scale); }

double logpost_loglambda_rhs(double x, double tau, double c2, double mu2_sum, int leaf_count,
                             int M) {
  double term;
  if (!leaf_term(tau, std::exp(x), c2, mu2_sum, leaf_count, M, term)) return kNegInf;
  return term + log_prior_loglambda(x);
}

// The prior of tau plus every ensemble's leaf term.
double logpost_logtau_rhs(double x, const std::vector<double>& mu2_sum,
                          const std::vector<int>& leaf_count, const std::vector<double>& lambda,
                          double c2, int M, double tau0) {
  double sum;
  if (!leaf_terms(std::exp(x), lambda, c2, mu2_sum, leaf_count, M, sum)) return kNegInf;
  return log_prior_logtau(x, tau0) + sum;
}

// Inverse-gamma(a, b) prior of c2 with the Jacobian, plus every ensemble's leaf term.
double logpost_logc2_rhs(double x, const std::vector<double>& mu2_sum,
                         const std::vector<int>& leaf_count, const std::vector<double>& lambda,
                         double tau, int M, double a, double b) {
  double sum;
  if (!leaf_terms(tau, lambda, std::exp(x), mu2_sum, leaf_count, M, sum)) return kNegInf;
  return log_prior_logc2(x, a, b) + sum;
}

double leaf_scale(double tau, double lambda, double c2, int M) {
  double v = tau * tau * lambda * lambda;
  double s = c2 * v / (c2 + v);
  // The floor keeps the leaf prior proper; a non-number also falls to it.
  if (!(s >= 1e-20)) s = 1e-20;
  return std::sqrt(s) / std::sqrt(static_cast<double>(M));
}

void update_shrinkage(shrinkage_state& state, std::vector<std::vector<tree>>& trees,
                      std::vector<tree_prior_info>& tree_pi, int M, RNG& gen) {
  const std::size_t p = trees.size();
  state.mu2_sum.resize(p);
  state.leaf_count.resize(p);
  std::vector<tree*> bots;
  for (std::size_t j = 0; j < p; ++j) {
    leaf_summary(trees[j], bots, state.mu2_sum[j], state.leaf_count[j]);
  }

  // Local scales first; every lambda_j sees the same tau and c2.
  for (std::size_t j = 0; j < p; ++j) {
    auto f = [&](double x) {
      return logpost_loglambda_rhs(x, state.tau, state.c2, state.mu2_sum[j], state.leaf_count[j],
                                   M);
    };
    state.lambda[j] =
        std::exp(slice1d_on_log(f, std::log(state.lambda[j]), gen, kWidth, kSteps, kLower, kUpper));
  }

  auto g = [&](double x) {
    return logpost_logtau_rhs(x, state.mu2_sum, state.leaf_count, state.lambda, state.c2, M,
                              state.tau0);
  };
  state.tau = std::exp(slice1d_on_log(g, std::log(state.tau), gen, kWidth, kSteps, kLower, kUpper));

  auto h = [&](double x) {
    return logpost_logc2_rhs(x, state.mu2_sum, state.leaf_count, state.lambda, state.tau, M,
                             kC2Shape, kC2Scale);
  };
  state.c2 = std::exp(slice1d_on_log(h, std::log(state.c2), gen, kWidth, kSteps, kLower, kUpper));

  for (std::size_t j = 0; j < p; ++j) {
    tree_pi[j].sigma_mu = leaf_scale(state.tau, state.lambda[j], state.c2, M);
  }
}
