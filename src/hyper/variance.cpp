#include "hyper/variance.h"

#include <cmath>
#include <limits>
#include <ostream>

#include "hyper/shrinkage.h"
#include "model/console.h"

namespace {

// Part of a subject's quadratic form that the correlation removes: r_sum^2 rho / (1 + (n-1) rho).
double shared_term(double r_sum, int ni, double rho) {
  return r_sum * r_sum * rho / (rho * (ni - 1) + 1.0);
}

// The subject's residuals r' C^{-1} r under the compound-symmetric correlation matrix C with
// correlation rho; it reduces to r2_sum when rho is 0.
double quadratic_form(double r2_sum, double r_sum, int ni, double rho) {
  return r2_sum / (1.0 - rho) - r_sum * r_sum * rho / ((1.0 - rho) * (1.0 + (ni - 1) * rho));
}

}  // namespace

// sigma^2 | residuals is scaled inverse chi-square: (nu lambda + RSS) / chi^2_{N + nu}.
void update_sigma_ind(double& sigma, double& nu, double& lambda, data_info& di, RNG& gen) {
  double a = nu * lambda;
  for (int s = 0; s < di.n; ++s) a += di.r2_sum[s];
  double x = gen.chi_square(di.N + nu);
  sigma = std::sqrt(a / x);
}

void update_sigma_cs(double& sigma, double& rho, double& nu, double& lambda, data_info& di,
                     RNG& gen) {
  double a = nu * lambda;
  for (int s = 0; s < di.n; ++s) {
    double second = shared_term(di.r_sum[s], di.ni[s], rho);
    // A subject whose form is not positive cannot come from real residuals; it is reported
    // and still used, so the chain goes on.
    if (di.r2_sum[s] <= second) {
      std::ostream& out = quorvane::console();
      out << "[update_sigma_cs]: something is fishy" << std::endl;
      out << "  subj_ix = " << s << " r_sum = " << di.r_sum[s] << " r2_sum = " << di.r2_sum[s]
          << std::endl;
      out << "  first term = " << di.r2_sum[s] << std::endl;
      out << "  second term = " << second << std::endl;
    }
    a += quadratic_form(di.r2_sum[s], di.r_sum[s], di.ni[s], rho);
  }
  double x = gen.chi_square(di.N + nu);
  sigma = std::sqrt(a / x);
}

namespace {

// Log target of rho on the logit scale: the Gaussian log density of every subject's
// residuals, -1/2 log det C_s(r) - Q_s(r) / (2 sigma^2), plus the Jacobian log r + log(1 - r)
// of the logit transform. The compound-symmetric correlation matrix of n_s observations has
// det C_s = (1 - r)^(n_s - 1) (1 + (n_s - 1) r); without it the target would favour small
// correlations and the chain would underestimate rho.
double log_target_rho(double r, double sigma, const data_info& di) {
  double t = std::log(r) + std::log(1.0 - r);
  double sigma2 = sigma * sigma;
  double log_1mr = std::log(1.0 - r);
  for (int s = 0; s < di.n; ++s) {
    double k = di.ni[s];
    t += -0.5 * ((k - 1.0) * log_1mr + std::log1p((k - 1.0) * r));
    t += -0.5 * quadratic_form(di.r2_sum[s], di.r_sum[s], di.ni[s], r) / sigma2;
  }
  return t;
}

}  // namespace

// Random walk with sd 0.1 on logit(rho); the proposal is symmetric there, so only the targets
// enter the acceptance ratio. A non-number ratio rejects.
void update_rho(double& rho, double& sigma, data_info& di, RNG& gen) {
  double eps = gen.normal(0.0, 0.1);
  double proposal = 1.0 / (1.0 + std::exp(-(std::log(rho / (1.0 - rho)) + eps)));
  double log_ratio = log_target_rho(proposal, sigma, di) - log_target_rho(rho, sigma, di);
  double l = gen.log_uniform();
  if (l <= log_ratio) rho = proposal;
}

// Slice sampling on logit(rho) (stepping out from a bracket of one logit unit): unlike the
// fixed random walk it crosses a posterior that spans several logit units in one step, as
// happens when rho is near 0 or the subjects are few. Each step is exact for the same
// target, so it may replace the walk.
void update_rho_slice(double& rho, double sigma, const data_info& di, RNG& gen) {
  auto f = [&](double x) -> double {
    const double r = 1.0 / (1.0 + std::exp(-x));
    if (!(r > 0.0 && r < 1.0)) return -std::numeric_limits<double>::infinity();
    return log_target_rho(r, sigma, di);
  };
  const double x = slice1d_on_log(f, std::log(rho / (1.0 - rho)), gen, 1.0, 30, -30.0, 30.0);
  rho = 1.0 / (1.0 + std::exp(-x));
}
