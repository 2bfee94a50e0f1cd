#include <Rcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "draw_check.h"
#include "hyper/ridge_move.h"
#include "hyper/scale_move.h"

namespace {

// Six observations of two subjects; the fit moves by delta[i] per unit step; two ensembles
// of three and two leaves whose leaves move by 0.5 and -1.5 per unit step.
const std::vector<double> kResidual = {0.4, -1.1, 0.7, 0.2, 1.6, -0.3};
const std::vector<double> kDelta = {1.2, -0.4, 0.9, 2.1, 0.3, -1.0};
const std::vector<int> kSubject = {0, 0, 0, 1, 1, 1};
const std::vector<int> kCounts = {3, 3};
const std::vector<double> kLeavesA = {0.3, -0.2, 0.5};
const std::vector<double> kLeavesB = {0.1, -0.6};
constexpr double kShiftA = 0.5, kShiftB = -1.5, kSdA = 0.4, kSdB = 0.7, kSigma = 0.8;

double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

TEST(RidgeMoveTest, StepFollowsTheDenseConditionalForBothErrorStructures) {
  // The conditional of the step d: the dense Gaussian density of r - d delta (independent,
  // or compound symmetric within subjects) times the leaf priors of the moved leaves,
  // evaluated in R on a fine grid. 40000 independent draws; mean and variance within four
  // standard errors.
  for (double rho : {0.0, 0.35}) {
    std::vector<double> work, minus(kDelta.size());
    for (std::size_t i = 0; i < kDelta.size(); ++i) minus[i] = -kDelta[i];
    const int N = static_cast<int>(kDelta.size());
    const double up = log_lik_shift(kResidual.data(), kDelta.data(), kSubject.data(),
                                    kCounts.data(), 2, N, rho, kSigma, work);
    const double down = log_lik_shift(kResidual.data(), minus.data(), kSubject.data(),
                                      kCounts.data(), 2, N, rho, kSigma, work);
    std::string vec_r = "c(", vec_d = "c(";
    for (int i = 0; i < N; ++i) {
      vec_r += (i ? ", " : "") + test_r::lit(kResidual[i]);
      vec_d += (i ? ", " : "") + test_r::lit(kDelta[i]);
    }
    test_r::run(
        "r <- " + vec_r + "); dl <- " + vec_d + "); rho <- " + test_r::lit(rho) +
        "; C <- diag(6) * (1 - rho); C[1:3, 1:3] <- C[1:3, 1:3] + rho; "
        "C[4:6, 4:6] <- C[4:6, 4:6] + rho; S <- C * " + test_r::lit(kSigma * kSigma) +
        "; Si <- solve(S); a <- c(0.3, -0.2, 0.5); b <- c(0.1, -0.6); "
        "ld <- function(d) { e <- r - d * dl; -0.5 * drop(t(e) %*% Si %*% e) + "
        "sum(dnorm(a + 0.5 * d, 0, 0.4, log = TRUE)) + "
        "sum(dnorm(b - 1.5 * d, 0, 0.7, log = TRUE)) }; g <- seq(-3, 3, length.out = 60001); "
        "lw <- vapply(g, ld, 0); w <- exp(lw - max(lw)); w <- w / sum(w); "
        "m1 <- sum(w * g); v1 <- sum(w * (g - m1)^2)");
    const double exact_mean = test_r::num("m1");
    const double exact_var = test_r::num("v1");
    const ridge_ensemble a{kShiftA, 3, sum(kLeavesA), kSdA};
    const ridge_ensemble b{kShiftB, 2, sum(kLeavesB), kSdB};
    test_r::set_seed(31);
    Rcpp::RNGScope scope;
    RNG gen;
    const int n = 40000;
    double m = 0.0, m2 = 0.0;
    for (int k = 0; k < n; ++k) {
      const double d = draw_ridge_step(up, down, a, b, gen);
      m += d / n;
      m2 += d * d / n;
    }
    const double var = m2 - m * m;
    EXPECT_NEAR(m, exact_mean, 4 * std::sqrt(exact_var / n)) << "rho " << rho;
    EXPECT_NEAR(var, exact_var, 4 * exact_var * std::sqrt(2.0 / n)) << "rho " << rho;
  }
}

namespace {

// Largest |z| over the means, variances and cross-covariances of the five leaves after one
// move from a prior draw, over `replicates` independent replicates, without data. With
// move_b false the second ensemble's leaves stay put: a broken move.
double prior_check(int replicates, bool move_b) {
  test_r::set_seed(32);
  Rcpp::RNGScope scope;
  RNG gen;
  const std::vector<double> sd = {kSdA, kSdA, kSdA, kSdB, kSdB};
  std::vector<double> mean(5, 0.0), var(5, 0.0);
  double cross = 0.0;
  for (int k = 0; k < replicates; ++k) {
    std::vector<double> mu(5);
    for (int l = 0; l < 5; ++l) mu[l] = gen.normal(0.0, sd[l]);
    const ridge_ensemble a{kShiftA, 3, mu[0] + mu[1] + mu[2], kSdA};
    const ridge_ensemble b{kShiftB, 2, mu[3] + mu[4], kSdB};
    const double d = draw_ridge_step(0.0, 0.0, a, b, gen);
    for (int l = 0; l < 3; ++l) mu[l] += kShiftA * d;
    if (move_b) {
      for (int l = 3; l < 5; ++l) mu[l] += kShiftB * d;
    }
    for (int l = 0; l < 5; ++l) {
      mean[l] += mu[l] / replicates;
      var[l] += mu[l] * mu[l] / replicates;
    }
    cross += mu[0] * mu[3] / replicates;
  }
  double worst = 0.0;
  for (int l = 0; l < 5; ++l) {
    const double v = sd[l] * sd[l];
    worst = std::max(worst, std::fabs(mean[l]) / std::sqrt(v / replicates));
    worst = std::max(worst, std::fabs(var[l] - v) / (v * std::sqrt(2.0 / replicates)));
  }
  return std::max(worst, std::fabs(cross) / (kSdA * kSdB / std::sqrt(replicates)));
}

}  // namespace

TEST(RidgeMoveTest, WithoutDataTheMoveKeepsTheLeafPrior) {
  // Leaves drawn from their prior stay so distributed after a move: every leaf's mean and
  // variance and the covariance across the two ensembles, each within four standard errors
  // over 40000 replicates. A move that shifts only one ensemble is caught by the same check.
  EXPECT_LT(prior_check(40000, true), 4.0);
  EXPECT_GT(prior_check(40000, false), 4.0);
}

TEST(RidgeMoveTest, NoPrecisionMeansNoStep) {
  // A conditional with no information (no leaves to move, a flat likelihood) has no
  // Gaussian to draw from: the step is 0 and nothing is drawn.
  test_r::set_seed(33);
  const double after = test_r::stream_after(33, [](RNG& g) {
    const ridge_ensemble none{0.5, 0, 0.0, 1.0};
    EXPECT_EQ(draw_ridge_step(0.0, 0.0, none, none, g), 0.0);
  });
  EXPECT_EQ(after, test_r::r_stream_after(33, "invisible(0)"));
}
