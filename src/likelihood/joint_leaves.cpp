#include "likelihood/joint_leaves.h"

#include <cmath>
#include <limits>

namespace {

// The upper Cholesky factor U of A (A = U'U) and b; false when A is not positive definite.
bool factor(const arma::mat& xtx, const arma::vec& xr, double sigma, double sigma_mu,
            arma::mat& U, arma::vec& b) {
  const double s2 = sigma * sigma;
  arma::mat A = xtx / s2;
  A.diag() += 1.0 / (sigma_mu * sigma_mu);
  b = xr / s2;
  return arma::chol(U, A);
}

}  // namespace

double joint_leaf_evidence(const arma::mat& xtx, const arma::vec& xr, double sigma,
                           double sigma_mu) {
  arma::mat U;
  arma::vec b;
  if (!factor(xtx, xr, sigma, sigma_mu, U, b)) return -std::numeric_limits<double>::infinity();
  // b' A^-1 b = |U'^-1 b|^2 and log det A = 2 sum log diag(U).
  const arma::vec w = arma::solve(arma::trimatl(U.t()), b);
  return -arma::accu(arma::log(U.diag())) + 0.5 * arma::dot(w, w);
}

arma::vec draw_joint_leaves(const arma::mat& xtx, const arma::vec& xr, double sigma,
                            double sigma_mu, RNG& gen) {
  arma::mat U;
  arma::vec b;
  if (!factor(xtx, xr, sigma, sigma_mu, U, b)) {
    throw std::runtime_error("the joint conditional of the leaves is not proper");
  }
  // mean = A^-1 b; mean + U^-1 z has covariance U^-1 U'^-1 = A^-1.
  const arma::vec w = arma::solve(arma::trimatl(U.t()), b);
  arma::vec z(b.n_elem);
  for (arma::uword k = 0; k < z.n_elem; ++k) z[k] = gen.normal();
  return arma::solve(arma::trimatu(U), w + z);
}
