#include <RcppArmadillo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "draw_check.h"
#include "hyper/linear_terms.h"

namespace {

// Eight observations of two subjects and a design of three columns (two coefficients'
// trends would give more; three keep the dense check small).
const std::vector<double> kDesign = {0.3, -1.2, 0.8,  1.1, 0.4,  -0.6, -0.9, 0.7,
                                     1.5, 0.2,  -0.3, 0.9, -1.4, 1.0,  0.6,  0.5,
                                     -0.2, 1.3, 0.1,  -0.7, -0.5, 0.8, 0.9,  -1.1};
const std::vector<double> kResidual = {0.4, -1.1, 0.7, 0.2, 1.6, -0.3, 0.5, -0.8};
const std::vector<int> kCounts = {4, 4};
constexpr int kN = 8, kK = 3;

std::string r_vector(const std::vector<double>& v) {
  std::string s = "c(";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + test_r::lit(v[i]);
  return s + ")";
}

// d'd, d'e and the per-subject sums of the design and residual, as the sampler forms them.
void statistics(arma::mat& gram, arma::vec& de, arma::mat& sums, std::vector<double>& e_sum) {
  gram.zeros(kK, kK);
  de.zeros(kK);
  sums.zeros(kK, 2);
  e_sum.assign(2, 0.0);
  for (int i = 0; i < kN; ++i) {
    const double* d = kDesign.data() + kK * i;
    for (int a = 0; a < kK; ++a) {
      for (int b = 0; b < kK; ++b) gram(a, b) += d[a] * d[b];
      de(a) += d[a] * kResidual[i];
      sums(a, i / 4) += d[a];
    }
    e_sum[i / 4] += kResidual[i];
  }
}

}  // namespace

TEST(LinearTermsTest, LikelihoodMatchesTheDenseComputation) {
  // D' Sigma^-1 D and D' Sigma^-1 e with the compound-symmetric Sigma written out in R.
  arma::mat gram, sums;
  arma::vec de;
  std::vector<double> e_sum;
  statistics(gram, de, sums, e_sum);
  for (double rho : {0.0, 0.45, -0.2}) {
    const double sigma = 0.7;
    arma::mat precision;
    arma::vec score;
    linear_likelihood(gram, de, sums, e_sum, kCounts.data(), sigma, rho, precision, score);
    test_r::run("D <- matrix(" + r_vector(kDesign) + ", 8, 3, byrow = TRUE); rho <- " +
                test_r::lit(rho) +
                "; C <- diag(8) * (1 - rho); C[1:4, 1:4] <- C[1:4, 1:4] + rho; "
                "C[5:8, 5:8] <- C[5:8, 5:8] + rho; Si <- solve(C * " +
                test_r::lit(sigma * sigma) + "); P <- t(D) %*% Si %*% D; "
                "b <- drop(t(D) %*% Si %*% " + r_vector(kResidual) + ")");
    for (int a = 0; a < kK; ++a) {
      EXPECT_NEAR(score(a), test_r::num("b[" + std::to_string(a + 1) + "]"), 1e-12)
          << "rho " << rho;
      for (int b = 0; b < kK; ++b) {
        EXPECT_NEAR(precision(a, b),
                    test_r::num("P[" + std::to_string(a + 1) + ", " + std::to_string(b + 1) + "]"),
                    1e-12)
            << "rho " << rho;
      }
    }
  }
}

TEST(LinearTermsTest, TrendsFollowTheirGaussianConditional) {
  // 40000 draws with the scales held: every mean and variance, and one covariance, within
  // 4.5 standard errors of the exact N(P^-1 b, P^-1).
  arma::mat gram, sums;
  arma::vec de;
  std::vector<double> e_sum;
  statistics(gram, de, sums, e_sum);
  linear_terms lt;
  lt.start(1, kK, 0.8);
  lt.lambda2 = {0.5, 2.0, 1.3};
  const arma::mat P = gram / 0.49 + arma::diagmat(arma::vec{1 / (0.64 * 0.5), 1 / (0.64 * 2.0),
                                                            1 / (0.64 * 1.3)});
  const arma::mat V = arma::inv_sympd(P);
  const arma::vec b = de / 0.49;
  const arma::vec m = V * b;
  ASSERT_GT(std::fabs(V(0, 1)), 0.05 * std::sqrt(V(0, 0) * V(1, 1)))
      << "the check needs correlated trends";
  test_r::set_seed(7);
  Rcpp::RNGScope scope;
  RNG gen;
  const int n = 40000;
  arma::vec s1(kK, arma::fill::zeros), s2(kK, arma::fill::zeros);
  double cross = 0.0;
  for (int rep = 0; rep < n; ++rep) {
    draw_linear_trends(lt, gram / 0.49, b, gen);
    for (int k = 0; k < kK; ++k) {
      s1(k) += lt.gamma[k] / n;
      s2(k) += lt.gamma[k] * lt.gamma[k] / n;
    }
    cross += (lt.gamma[0] - m(0)) * (lt.gamma[1] - m(1)) / n;
  }
  for (int k = 0; k < kK; ++k) {
    EXPECT_NEAR(s1(k), m(k), 4.5 * std::sqrt(V(k, k) / n)) << "trend " << k;
    EXPECT_NEAR(s2(k) - s1(k) * s1(k), V(k, k), 4.5 * V(k, k) * std::sqrt(2.0 / n))
        << "trend " << k;
  }
  EXPECT_NEAR(cross, V(0, 1), 4.5 * std::sqrt((V(0, 0) * V(1, 1) + V(0, 1) * V(0, 1)) / n));
}

TEST(LinearTermsTest, WithoutDataTheChainKeepsTheHorseshoePrior) {
  // Likelihood off: the trends and scales drawn in turn must reproduce the prior,
  // tau ~ C+(0, tau0), lambda ~ C+(0, 1), gamma ~ N(0, tau^2 lambda^2). Checked by batch
  // means on shares whose prior values are known: P(tau < tau0) = P(lambda < 1) = 1/2, and
  // P(|gamma| < tau0), taken from direct draws of the prior.
  const double tau0 = 0.3;
  const int K = 4;
  linear_terms lt;
  lt.start(2, 2, tau0);
  const arma::mat none(K, K, arma::fill::zeros);
  const arma::vec no_score(K, arma::fill::zeros);
  test_r::set_seed(11);
  Rcpp::RNGScope scope;
  RNG gen;
  const int direct = 400000;
  double inside_prior = 0.0;
  for (int rep = 0; rep < direct; ++rep) {
    const double tau = tau0 * std::fabs(std::tan(M_PI * (gen.uniform() - 0.5)));
    const double lambda = std::fabs(std::tan(M_PI * (gen.uniform() - 0.5)));
    inside_prior += std::fabs(gen.normal(0.0, tau * lambda)) < tau0;
  }
  inside_prior /= direct;
  const int batches = 100, per = 4000;
  std::vector<double> tau_share, lambda_share, inside;
  for (int bt = 0; bt < batches; ++bt) {
    double t_count = 0.0, l_count = 0.0, g_count = 0.0;
    for (int it = 0; it < per; ++it) {
      draw_linear_trends(lt, none, no_score, gen);
      draw_linear_scales(lt, gen);
      t_count += lt.tau2 < tau0 * tau0;
      for (int k = 0; k < K; ++k) {
        l_count += lt.lambda2[k] < 1.0;
        g_count += std::fabs(lt.gamma[k]) < tau0;
      }
    }
    tau_share.push_back(t_count / per);
    lambda_share.push_back(l_count / (per * K));
    inside.push_back(g_count / (per * K));
  }
  const test_r::batch_estimate t = test_r::batch_means(tau_share);
  const test_r::batch_estimate l = test_r::batch_means(lambda_share);
  const test_r::batch_estimate g = test_r::batch_means(inside);
  EXPECT_NEAR(t.mean, 0.5, 4.5 * t.se);
  EXPECT_NEAR(l.mean, 0.5, 4.5 * l.se);
  EXPECT_NEAR(g.mean, inside_prior, 4.5 * std::hypot(g.se, std::sqrt(0.25 / direct)));
  EXPECT_LT(t.se, 0.03) << "the chain mixes too slowly for the check to mean anything";
}
