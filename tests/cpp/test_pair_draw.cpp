#include <Rcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "draw_check.h"
#include "hyper/pair_draw.h"

namespace {

// Eight observations of two subjects. Tree a (the intercept, x = 1) has three leaves, tree
// b (a slope) two; they share observations, so their leaves are correlated a posteriori.
const std::vector<int> kLeafA = {0, 1, 1, 0, 2, 2, 1, 0};
const std::vector<int> kLeafB = {0, 0, 1, 1, 1, 0, 1, 0};
const std::vector<double> kOne(8, 1.0);
const std::vector<double> kX = {1.3, 0.4, 2.2, 1.7, 0.9, 1.1, 2.6, 0.2};
const std::vector<double> kResidual = {0.4, -1.1, 0.7, 0.2, 1.6, -0.3, 0.5, -0.8};
const std::vector<int> kSubject = {0, 0, 0, 0, 1, 1, 1, 1};
const std::vector<int> kCounts = {4, 4};
constexpr int kN = 8, kLeaves = 5;
constexpr double kSdA = 0.6, kSdB = 0.9;

pair_tree tree_a() { return {kLeafA.data(), kOne.data(), 3, kSdA}; }
pair_tree tree_b() { return {kLeafB.data(), kX.data(), 2, kSdB}; }

std::string r_vector(const std::vector<double>& v) {
  std::string s = "c(";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + test_r::lit(v[i]);
  return s + ")";
}

// mu's effect on the fit: observation i gains mu[leaf_a] + x_i mu[3 + leaf_b].
double fit_of(const std::vector<double>& mu, int i) {
  return mu[kLeafA[i]] + kX[i] * mu[3 + kLeafB[i]];
}

}  // namespace

TEST(PairDrawTest, LeavesFollowTheDenseJointConditional) {
  // The conditional of the five leaves given the residual, computed densely in R from the
  // design, the error covariance (independent or compound symmetric) and the leaf priors.
  // 40000 draws from the same state: every mean and variance and the covariance of two
  // leaves that share observations within 4.5 standard errors.
  for (double rho : {0.0, 0.45}) {
    const double sigma = 0.7;
    const std::vector<double> start = {0.2, -0.1, 0.4, 0.3, -0.5};
    std::vector<double> r(kN);
    for (int i = 0; i < kN; ++i) r[i] = kResidual[i];
    // The residual the pair is fitted to leaves both trees out.
    std::vector<double> partial(kN);
    for (int i = 0; i < kN; ++i) partial[i] = r[i] + fit_of(start, i);
    test_r::run(
        "X <- matrix(0, 8, 5); la <- c(0, 1, 1, 0, 2, 2, 1, 0); lb <- c(0, 0, 1, 1, 1, 0, 1, 0); "
        "x <- " + r_vector(kX) + "; for (i in 1:8) { X[i, la[i] + 1] <- 1; "
        "X[i, 4 + lb[i]] <- x[i] }; rho <- " + test_r::lit(rho) +
        "; C <- diag(8) * (1 - rho); C[1:4, 1:4] <- C[1:4, 1:4] + rho; "
        "C[5:8, 5:8] <- C[5:8, 5:8] + rho; Si <- solve(C * " + test_r::lit(sigma * sigma) +
        "); Q <- t(X) %*% Si %*% X + diag(1 / c(rep(0.36, 3), rep(0.81, 2))); "
        "V <- solve(Q); m <- drop(V %*% t(X) %*% Si %*% " + r_vector(partial) + ")");
    std::vector<double> exact_mean(kLeaves), exact_var(kLeaves);
    for (int k = 0; k < kLeaves; ++k) {
      exact_mean[k] = test_r::num("m[" + std::to_string(k + 1) + "]");
      exact_var[k] = test_r::num("V[" + std::to_string(k + 1) + ", " + std::to_string(k + 1) + "]");
    }
    const double exact_cov = test_r::num("V[1, 4]");
    test_r::set_seed(41);
    Rcpp::RNGScope scope;
    RNG gen;
    const pair_errors errors{kSubject.data(), kCounts.data(), 2, rho, sigma};
    pair_work work;
    const int n = 40000;
    std::vector<double> m(kLeaves, 0.0), m2(kLeaves, 0.0);
    double cross = 0.0;
    for (int rep = 0; rep < n; ++rep) {
      std::vector<double> mu = start;
      draw_pair_leaves(r.data(), kN, tree_a(), tree_b(), errors, mu, work, gen);
      for (int k = 0; k < kLeaves; ++k) {
        m[k] += mu[k] / n;
        m2[k] += mu[k] * mu[k] / n;
      }
      cross += (mu[0] - exact_mean[0]) * (mu[3] - exact_mean[3]) / n;
    }
    for (int k = 0; k < kLeaves; ++k) {
      const double var = m2[k] - m[k] * m[k];
      EXPECT_NEAR(m[k], exact_mean[k], 4.5 * std::sqrt(exact_var[k] / n))
          << "rho " << rho << " leaf " << k;
      EXPECT_NEAR(var, exact_var[k], 4.5 * exact_var[k] * std::sqrt(2.0 / n))
          << "rho " << rho << " leaf " << k;
    }
    EXPECT_LT(exact_cov, 0.0) << "the check needs leaves that trade off";
    const double cov_se = std::sqrt((exact_var[0] * exact_var[3] + exact_cov * exact_cov) / n);
    EXPECT_NEAR(cross, exact_cov, 4.5 * cov_se) << "rho " << rho;
  }
}

namespace {

// Leaves drawn from their prior, an outcome drawn given them (errors with correlation
// rho_data within subjects, sd sigma), then one pair draw that assumes correlation
// rho_move: if the draw is the exact conditional, the leaves it returns are again
// distributed as the prior. Returns the largest |z| over every leaf's mean and variance
// and the covariance of leaves 0 and 3 over `replicates` replicates.
double prior_check(int replicates, double sigma, double rho_data, double rho_move) {
  test_r::set_seed(42);
  Rcpp::RNGScope scope;
  RNG gen;
  const std::vector<double> sd = {kSdA, kSdA, kSdA, kSdB, kSdB};
  const pair_errors errors{kSubject.data(), kCounts.data(), 2, rho_move, sigma};
  pair_work work;
  std::vector<double> mean(kLeaves, 0.0), second(kLeaves, 0.0), r(kN);
  double cross = 0.0;
  for (int rep = 0; rep < replicates; ++rep) {
    std::vector<double> mu(kLeaves);
    for (int k = 0; k < kLeaves; ++k) mu[k] = gen.normal(0.0, sd[k]);
    // Residual of the outcome against the drawn leaves: errors with a shared subject part.
    for (int s = 0; s < 2; ++s) {
      const double shared = gen.normal(0.0, sigma * std::sqrt(rho_data));
      for (int i = 4 * s; i < 4 * s + 4; ++i) {
        r[i] = shared + gen.normal(0.0, sigma * std::sqrt(1.0 - rho_data));
      }
    }
    draw_pair_leaves(r.data(), kN, tree_a(), tree_b(), errors, mu, work, gen);
    for (int k = 0; k < kLeaves; ++k) {
      mean[k] += mu[k] / replicates;
      second[k] += mu[k] * mu[k] / replicates;
    }
    cross += mu[0] * mu[3] / replicates;
  }
  double worst = 0.0;
  for (int k = 0; k < kLeaves; ++k) {
    const double v = sd[k] * sd[k];
    worst = std::max(worst, std::fabs(mean[k]) / std::sqrt(v / replicates));
    worst = std::max(worst, std::fabs(second[k] - v) / (v * std::sqrt(2.0 / replicates)));
  }
  return std::max(worst, std::fabs(cross) / (kSdA * kSdB / std::sqrt(replicates)));
}

}  // namespace

TEST(PairDrawTest, DrawsKeepTheLeafPriorWithAndWithoutTheLikelihood) {
  // Likelihood off (an error sd so large the data say nothing), independent errors and
  // compound symmetry: prior in, prior out, within 4.5 standard errors over 40000
  // replicates. A draw that ignores the correlation the data have is caught.
  struct prior_case {
    double sigma, rho_data, rho_move;
    bool exact;
  };
  const prior_case cases[] = {
      {1e6, 0.0, 0.0, true}, {0.5, 0.0, 0.0, true}, {0.5, 0.6, 0.6, true}, {0.5, 0.6, 0.0, false}};
  for (const prior_case& c : cases) {
    const double worst = prior_check(40000, c.sigma, c.rho_data, c.rho_move);
    if (c.exact) {
      EXPECT_LT(worst, 4.5) << "sigma " << c.sigma << " rho " << c.rho_data;
    } else {
      EXPECT_GT(worst, 4.5) << "a draw ignoring the correlation passed";
    }
  }
}
