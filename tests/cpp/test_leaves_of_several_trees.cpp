#include <Rcpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "draw_check.h"
#include "likelihood/leaf.h"
#include "model/records.h"

namespace {

// Seven observations, two trees of one ensemble (leaves 0-1 of the first, 2-4 of the
// second): observation i has covariate x_i in one leaf of each.
const std::vector<int> kFirst = {0, 1, 1, 0, 0, 1, 0};
const std::vector<int> kSecond = {2, 2, 3, 4, 3, 4, 2};
const std::vector<double> kX = {1.2, -0.4, 0.9, 2.1, -1.3, 0.6, 1.7};
const std::vector<double> kR = {0.8, -0.2, 1.1, 1.9, -0.7, 0.3, 1.4};
constexpr double kSigma = 0.8, kSigmaMu = 0.5;

tree_prior_info leaf_prior() {
  tree_prior_info tpi;
  tpi.sigma_mu = kSigmaMu;
  return tpi;
}

void gram(const std::vector<int>& first, const std::vector<int>& second, arma::mat& xtx,
          arma::vec& xr) {
  xtx.zeros(5, 5);
  xr.zeros(5);
  for (std::size_t i = 0; i < kX.size(); ++i) {
    for (int a : {first[i], second[i]}) {
      xr[a] += kX[i] * kR[i];
      for (int b : {first[i], second[i]}) xtx(a, b) += kX[i] * kX[i];
    }
  }
}

std::string r_ints(const std::vector<int>& v) {
  std::string s = "c(";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + ")";
}

std::string r_nums(const std::vector<double>& v) {
  std::string s = "c(";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + test_r::lit(v[i]);
  return s + ")";
}

// log N(r; 0, sigma^2 I + sigma_mu^2 X X'), computed densely in R.
double dense_log_density(const std::vector<int>& first, const std::vector<int>& second) {
  return test_r::num(
      "local({X <- matrix(0, 7, 5); f <- " + r_ints(first) + "; s <- " + r_ints(second) +
      "; x <- " + r_nums(kX) + "; for (i in 1:7) { X[i, f[i] + 1] <- x[i]; "
      "X[i, s[i] + 1] <- x[i] }; S <- " + test_r::lit(kSigma * kSigma) + " * diag(7) + " +
      test_r::lit(kSigmaMu * kSigmaMu) + " * X %*% t(X); r <- " + r_nums(kR) +
      "; -0.5 * (determinant(S)$modulus + sum(r * solve(S, r)))})");
}

}  // namespace

TEST(SeveralTreesLeavesTest, EvidenceDifferencesMatchTheDenseMarginalDensity) {
  // The leaves of two trees as one dense system (precision X'X / sigma^2, linear term
  // X'r / sigma^2). Two partitions with the same number of leaves: the integrated likelihood
  // drops terms that depend only on the number of leaves, so its difference is that of the
  // exact marginal density (up to the solver's tiny ridge).
  const std::vector<int> other_second = {3, 2, 4, 4, 2, 3, 2};
  arma::mat xtx1, xtx2;
  arma::vec xr1, xr2;
  gram(kFirst, kSecond, xtx1, xr1);
  gram(kFirst, other_second, xtx2, xr2);
  const double s2 = kSigma * kSigma;
  const double ours = compute_lil_safe(xtx2 / s2, xr2 / s2, leaf_prior()) -
                      compute_lil_safe(xtx1 / s2, xr1 / s2, leaf_prior());
  const double dense = dense_log_density(kFirst, other_second) -
                       dense_log_density(kFirst, kSecond);
  EXPECT_NEAR(ours, dense, 1e-6);
  EXPECT_GT(std::fabs(dense), 0.05) << "the check needs partitions the data tell apart";
}

TEST(SeveralTreesLeavesTest, DrawsFollowTheJointConditional) {
  // Mean A^-1 b and covariance A^-1 of 40000 draws, every mean and variance and the
  // covariance of two leaves that share observations within 4.5 standard errors.
  arma::mat xtx;
  arma::vec xr;
  gram(kFirst, kSecond, xtx, xr);
  arma::mat A = xtx / (kSigma * kSigma);
  A.diag() += 1.0 / (kSigmaMu * kSigmaMu);
  const arma::mat V = arma::inv_sympd(A);
  const arma::vec mean = V * (xr / (kSigma * kSigma));
  test_r::set_seed(43);
  Rcpp::RNGScope scope;
  const int n = 40000;
  arma::vec m(5, arma::fill::zeros), m2(5, arma::fill::zeros);
  double cross = 0.0;
  for (int rep = 0; rep < n; ++rep) {
    arma::vec mean_part, noise;
    draw_leaves_dense(xtx / (kSigma * kSigma), xr / (kSigma * kSigma), leaf_prior(), mean_part,
                      noise);
    const arma::vec mu = mean_part + noise;
    m += mu / n;
    m2 += mu % mu / n;
    cross += (mu[0] - mean[0]) * (mu[2] - mean[2]) / n;
  }
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(m[k], mean[k], 4.5 * std::sqrt(V(k, k) / n)) << "leaf " << k;
    EXPECT_NEAR(m2[k] - m[k] * m[k], V(k, k), 4.5 * V(k, k) * std::sqrt(2.0 / n)) << "leaf " << k;
  }
  const double cov_se = std::sqrt((V(0, 0) * V(2, 2) + V(0, 2) * V(0, 2)) / n);
  EXPECT_GT(std::fabs(V(0, 2)), 3 * cov_se) << "the check needs correlated leaves";
  EXPECT_NEAR(cross, V(0, 2), 4.5 * cov_se);
}
