#include "hyper/splitting.h"

#include <cmath>
#include <stdexcept>

#include "model/console.h"

namespace {

// log Dirichlet(theta | a, ..., a) density without its -sum(log theta) term, which cancels
// between two concentrations; log_theta_sum is sum(log theta).
double log_dirichlet_kernel(double a, int R, double log_theta_sum) {
  return std::lgamma(R * a) - R * std::lgamma(a) + a * log_theta_sum;
}

}  // namespace

void update_theta_u(std::vector<double>& theta, double& u, std::vector<int>& var_count, int& R,
                    double& a_u, double& b_u, RNG& gen) {
  if (static_cast<int>(theta.size()) != R) {
    quorvane::console() << "theta has size " << theta.size() << "  R = " << R << std::endl;
    throw std::runtime_error("theta must have size R!");
  }

  // theta | counts, u ~ Dirichlet(var_count + a), drawn as normalised gammas.
  double a = u / (1.0 - u);
  double total = 0.0;
  for (int i = 0; i < R; ++i) {
    theta[i] = gen.gamma(var_count[i] + a, 1.0);
    total += theta[i];
  }
  double log_theta_sum = 0.0;
  for (int i = 0; i < R; ++i) {
    theta[i] /= total;
    log_theta_sum += std::log(theta[i]);
  }

  // u | theta: independence proposal from the Beta(a_u, b_u) prior, so prior and proposal
  // cancel and only the Dirichlet densities of theta remain.
  double u_new = gen.beta(a_u, b_u);
  double a_new = u_new / (1.0 - u_new);
  double log_ratio =
      log_dirichlet_kernel(a_new, R, log_theta_sum) - log_dirichlet_kernel(a, R, log_theta_sum);
  double l = gen.log_uniform();
  if (l <= log_ratio) u = u_new;
}
