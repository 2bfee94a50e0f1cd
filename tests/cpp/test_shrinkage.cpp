#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "draw_check.h"
#include "hyper/shrinkage.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaf values of two ensembles, in C++ and (as list `mus`) in R.
const std::vector<std::vector<double>> kLeaves = {{0.3, -0.5, 0.1, 0.8, -0.2}, {0.05, -0.1, 0.02}};

void leaves_to_r() {
  test_r::run("mus <- list(c(0.3, -0.5, 0.1, 0.8, -0.2), c(0.05, -0.1, 0.02))");
}

double sum_sq(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return s;
}

// Log density of n normal leaf values with sum of squares mu2 and variance s / M, where
// s = c2 v / (c2 + v), written as the normal log density itself (with its 2 pi term).
double normal_leaves(double v, double c2, double mu2, int n, int M) {
  double var = c2 * v / (c2 + v) / M;
  return -0.5 * n * std::log(2 * M_PI * var) - 0.5 * mu2 / var;
}

}  // namespace

TEST(ShrinkagePosteriorTest, DifferencesMatchDensitiesComputedInR) {
  // Up to a constant each log posterior is the normal log density of the leaf values plus
  // the log prior of the scale plus the log Jacobian x; R computes those with dnorm,
  // dcauchy and the inverse-gamma density, and the differences between points must agree.
  leaves_to_r();
  const int M = 3;
  const double tau = 0.7, c2 = 2.5, tau0 = 0.4;
  std::vector<double> mu2 = {sum_sq(kLeaves[0]), sum_sq(kLeaves[1])};
  std::vector<int> count = {5, 3};
  std::vector<double> lambda = {1.3, 0.6};
  test_r::run(
      "M <- 3; tau <- 0.7; c2 <- 2.5; tau0 <- 0.4; lam <- c(1.3, 0.6); "
      "lik <- function(tau, lam, c2) sum(sapply(1:2, function(j) { v <- tau^2 * lam[j]^2; "
      "sum(dnorm(mus[[j]], 0, sqrt(c2 * v / (c2 + v) / M), log = TRUE)) })); "
      "f_lambda <- function(x) { l <- lam; l[1] <- exp(x); v <- tau^2 * l[1]^2; "
      "sum(dnorm(mus[[1]], 0, sqrt(c2 * v / (c2 + v) / M), log = TRUE)) + "
      "dcauchy(exp(x), log = TRUE) + x }; "
      "f_tau <- function(x) lik(exp(x), lam, c2) + dcauchy(exp(x), 0, tau0, log = TRUE) + x; "
      "f_c2 <- function(x) lik(tau, lam, exp(x)) + 2 * log(8) - lgamma(2) - 3 * x - "
      "8 / exp(x) + x");
  for (double x : {-3.0, -0.5, 1.7, 4.0}) {
    std::string at = "(" + test_r::lit(x) + ") - ";
    double lam_diff = logpost_loglambda_rhs(x, tau, c2, mu2[0], count[0], M) -
                      logpost_loglambda_rhs(0.0, tau, c2, mu2[0], count[0], M);
    EXPECT_NEAR(lam_diff, test_r::num("f_lambda" + at + "f_lambda(0)"), 1e-10) << "x " << x;
    double tau_diff = logpost_logtau_rhs(x, mu2, count, lambda, c2, M, tau0) -
                      logpost_logtau_rhs(0.0, mu2, count, lambda, c2, M, tau0);
    EXPECT_NEAR(tau_diff, test_r::num("f_tau" + at + "f_tau(0)"), 1e-10) << "x " << x;
    double c2_diff = logpost_logc2_rhs(x, mu2, count, lambda, tau, M, 2.0, 8.0) -
                     logpost_logc2_rhs(0.0, mu2, count, lambda, tau, M, 2.0, 8.0);
    EXPECT_NEAR(c2_diff, test_r::num("f_c2" + at + "f_c2(0)"), 1e-10) << "x " << x;
  }
}

TEST(ShrinkagePosteriorTest, LocalScalePriorSwitchesToMinusXAbove20) {
  // Above x = 20 the prior part x - log1p(e^{2x}) is taken as -x, which also keeps it
  // finite where e^{2x} overflows (x = 400, with tau = e^-350 so that tau^2 lambda^2 = e^100
  // stays representable).
  struct Case {
    double x, tau, prior;
  };
  std::vector<Case> cases = {
      {20.0, std::exp(-15.0), 20.0 - std::log1p(std::exp(40.0))},
      {25.0, std::exp(-20.0), -25.0},
      {400.0, std::exp(-350.0), -400.0},
  };
  const int M = 4, n = 6;
  const double c2 = 3.0, mu2 = 0.9;
  for (const auto& c : cases) {
    double v = c.tau * c.tau * std::exp(c.x) * std::exp(c.x);
    double leaf = normal_leaves(v, c2, mu2, n, M) + 0.5 * n * std::log(2 * M_PI);
    double got = logpost_loglambda_rhs(c.x, c.tau, c2, mu2, n, M);
    EXPECT_TRUE(std::isfinite(got)) << "x " << c.x;
    EXPECT_NEAR(got, leaf + c.prior, 1e-9 * std::abs(leaf + c.prior)) << "x " << c.x;
  }
}

TEST(ShrinkagePosteriorTest, InvalidVariancesGiveMinusInfinity) {
  std::vector<double> mu2 = {0.5, 0.2};
  std::vector<int> count = {3, 2};
  EXPECT_EQ(logpost_loglambda_rhs(0.1, 0.0, 4.0, 0.5, 3, 2), -kInf);   // v = 0
  EXPECT_EQ(logpost_loglambda_rhs(0.1, 1.0, kNaN, 0.5, 3, 2), -kInf);  // c2 not a number
  EXPECT_EQ(logpost_loglambda_rhs(0.1, 1.0, -1.0, 0.5, 3, 2), -kInf);  // h < 0
  // One invalid ensemble spoils the whole sum, wherever it stands.
  EXPECT_EQ(logpost_logtau_rhs(0.0, mu2, count, {1.0, 0.0}, 4.0, 2, 1.0), -kInf);
  EXPECT_EQ(logpost_logtau_rhs(0.0, mu2, count, {kNaN, 1.0}, 4.0, 2, 1.0), -kInf);
  EXPECT_EQ(logpost_logc2_rhs(0.0, mu2, count, {1.0, 0.0}, 1.0, 2, 2.0, 8.0), -kInf);
  EXPECT_EQ(logpost_logc2_rhs(0.0, mu2, count, {1.0, 1.0}, 0.0, 2, 2.0, 8.0), -kInf);
}

TEST(ShrinkagePosteriorTest, WithoutEnsemblesOnlyThePriorsRemain) {
  std::vector<double> none;
  std::vector<int> no_counts;
  for (double x : {-2.0, 0.0, 1.5}) {
    EXPECT_DOUBLE_EQ(logpost_logtau_rhs(x, none, no_counts, none, 4.0, 5, 0.3),
                     x - std::log1p(std::exp(2 * x) / 0.09));
    EXPECT_DOUBLE_EQ(logpost_logc2_rhs(x, none, no_counts, none, 0.5, 5, 2.0, 8.0),
                     -3 * x - 8 / std::exp(x) + x);
  }
}

TEST(ShrinkagePosteriorTest, LeafScale) {
  // tau = 0.5, lambda = 2: v = 1 and c2 v / (c2 + v) = 4 / 5.
  EXPECT_DOUBLE_EQ(leaf_scale(0.5, 2.0, 4.0, 4), std::sqrt(0.8) / 2);
  // A vanishing or undefined variance falls to the floor 1e-20.
  EXPECT_DOUBLE_EQ(leaf_scale(0.0, 2.0, 4.0, 4), 1e-10 / 2);
  EXPECT_DOUBLE_EQ(leaf_scale(kNaN, 2.0, 4.0, 4), 1e-10 / 2);
  EXPECT_DOUBLE_EQ(leaf_scale(1.0, 1.0, kNaN, 9), 1e-10 / 3);
}

namespace {

// Ensembles whose trees carry the given leaf values: a tree with one value is a single
// leaf; a tree with two is a root split into two leaves.
std::vector<std::vector<tree>> ensembles(const std::vector<std::vector<std::vector<double>>>& mus) {
  std::vector<std::vector<tree>> trees(mus.size());
  for (std::size_t j = 0; j < mus.size(); ++j) {
    for (const auto& values : mus[j]) {
      tree t;
      if (values.size() == 2) {
        t.birth(1, rule_t());
        t.get_ptr(2)->mu = values[0];
        t.get_ptr(3)->mu = values[1];
      } else {
        t.mu = values[0];
      }
      trees[j].push_back(t);
    }
  }
  return trees;
}

}  // namespace

TEST(ShrinkageUpdateTest, SummarisesTheLeavesAndDrawsInOrder) {
  const int M = 2;
  auto trees = ensembles({{{0.3, -0.4}, {0.5}}, {{0.0}, {0.0}}, {{0.1, 0.2}, {-0.3, 0.6}}});
  std::vector<tree_prior_info> pi(3);
  shrinkage_state state;
  state.lambda = {1.0, 0.8, 1.4};
  state.tau = 0.3;
  state.tau0 = 0.2;
  state.c2 = 4.0;

  // The same three kinds of slice steps made one by one with the expected sums: every
  // lambda_j with the old tau and c2, then tau with the new lambdas, then c2 with the new tau.
  const std::vector<double> mu2 = {0.09 + 0.16 + 0.25, 0.0, 0.01 + 0.04 + 0.09 + 0.36};
  const std::vector<int> count = {3, 2, 4};
  shrinkage_state ref = state;
  double ref_after = test_r::stream_after(77, [&](RNG& gen) {
    for (int j = 0; j < 3; ++j) {
      auto f = [&](double x) {
        return logpost_loglambda_rhs(x, ref.tau, ref.c2, mu2[j], count[j], M);
      };
      ref.lambda[j] = std::exp(slice1d_on_log(f, std::log(ref.lambda[j]), gen, 0.5, 50, -12, 12));
    }
    auto g = [&](double x) {
      return logpost_logtau_rhs(x, mu2, count, ref.lambda, ref.c2, M, 0.2);
    };
    ref.tau = std::exp(slice1d_on_log(g, std::log(ref.tau), gen, 0.5, 50, -12, 12));
    auto h = [&](double x) {
      return logpost_logc2_rhs(x, mu2, count, ref.lambda, ref.tau, M, 2.0, 8.0);
    };
    ref.c2 = std::exp(slice1d_on_log(h, std::log(ref.c2), gen, 0.5, 50, -12, 12));
  });

  double after =
      test_r::stream_after(77, [&](RNG& gen) { update_shrinkage(state, trees, pi, M, gen); });
  ASSERT_EQ(state.mu2_sum.size(), 3u);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(state.mu2_sum[j], mu2[j], 1e-15) << "ensemble " << j;
    EXPECT_EQ(state.leaf_count[j], count[j]) << "ensemble " << j;
    EXPECT_DOUBLE_EQ(state.lambda[j], ref.lambda[j]) << "ensemble " << j;
    EXPECT_DOUBLE_EQ(pi[j].sigma_mu, leaf_scale(state.tau, state.lambda[j], state.c2, M));
  }
  EXPECT_DOUBLE_EQ(state.tau, ref.tau);
  EXPECT_DOUBLE_EQ(state.c2, ref.c2);
  EXPECT_EQ(after, ref_after);
  // Every scale moved, so the comparison covered three real slice steps of each kind.
  EXPECT_NE(state.tau, 0.3);
  EXPECT_NE(state.c2, 4.0);
}

TEST(ShrinkageUpdateTest, ScalesFollowTheirKnownConditionals) {
  // Two ensembles of M = 3 single-leaf trees with mu = 0: mu2_sum = 0 and leaf_count = 3,
  // so the leaf term is -1.5 log(s) with s = c2 v / (c2 + v) ~ v = tau^2 lambda^2 once v is
  // tiny. log lambda_j then has density ~ e^{(1 - M) x} on [-12, 12] (mean -12 + 1/2,
  // variance 1/4), log tau ~ e^{(1 - p M) x} (mean -12 + 1/5, variance 1/25), and c2 keeps
  // its inverse-gamma(2, 8) prior: E log c2 = log 8 - digamma(2) = 1.65666, variance
  // trigamma(2) = 0.644934. Seed 13, 500 updates of warm-up, then 100 batches of 100;
  // standard errors from the batch means, each moment within 4 of them.
  const int M = 3;
  auto trees = ensembles({{{0.0}, {0.0}, {0.0}}, {{0.0}, {0.0}, {0.0}}});
  std::vector<tree_prior_info> pi(2);
  shrinkage_state state;
  state.lambda = {1.0, 1.0};
  state.tau = 0.5;
  state.tau0 = 0.5;
  state.c2 = 4.0;
  const int batches = 100, batch = 100;
  // Per batch: log lambda_0, its square deviation, log tau, log c2, its square deviation.
  std::vector<std::vector<double>> means(5, std::vector<double>(batches, 0.0));
  const double lam_mean = -11.5, tau_mean = -11.8, c2_mean = std::log(8.0) - (1 - 0.5772156649);
  test_r::set_seed(13);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    for (int s = 0; s < 500; ++s) update_shrinkage(state, trees, pi, M, gen);
    for (int b = 0; b < batches; ++b) {
      for (int s = 0; s < batch; ++s) {
        update_shrinkage(state, trees, pi, M, gen);
        double ll = std::log(state.lambda[0]), lc = std::log(state.c2);
        means[0][b] += ll / batch;
        means[1][b] += (ll - lam_mean) * (ll - lam_mean) / batch;
        means[2][b] += std::log(state.tau) / batch;
        means[3][b] += lc / batch;
        means[4][b] += (lc - c2_mean) * (lc - c2_mean) / batch;
      }
    }
  }
  const std::vector<double> expected = {lam_mean, 0.25, tau_mean, c2_mean, 0.644934};
  const std::vector<double> max_se = {0.03, 0.03, 0.01, 0.05, 0.05};
  const char* names[] = {"mean log lambda", "var log lambda", "mean log tau", "mean log c2",
                         "var log c2"};
  for (int k = 0; k < 5; ++k) {
    auto est = test_r::batch_means(means[k]);
    ASSERT_LT(est.se, max_se[k]) << names[k];
    EXPECT_NEAR(est.mean, expected[k], 4 * est.se) << names[k];
  }
}

TEST(ShrinkageUpdateTest, WithoutEnsemblesTauFollowsItsHalfCauchyPrior) {
  // p = 0: tau has its half-Cauchy(tau0) prior, so log tau is symmetric about log tau0 with
  // variance pi^2 / 4, and P(tau < tau0) = 1/2. Seed 19, 20000 updates in 100 batches.
  std::vector<std::vector<tree>> trees;
  std::vector<tree_prior_info> pi;
  shrinkage_state state;
  state.tau0 = 0.3;
  state.tau = 0.3;
  const int batches = 100, batch = 200;
  std::vector<double> means(batches, 0.0), below(batches, 0.0);
  test_r::set_seed(19);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    for (int b = 0; b < batches; ++b) {
      for (int s = 0; s < batch; ++s) {
        update_shrinkage(state, trees, pi, 4, gen);
        means[b] += std::log(state.tau) / batch;
        below[b] += (state.tau < 0.3 ? 1.0 : 0.0) / batch;
      }
    }
  }
  auto log_tau = test_r::batch_means(means), share_below = test_r::batch_means(below);
  ASSERT_LT(log_tau.se, 0.05);
  EXPECT_NEAR(log_tau.mean, std::log(0.3), 4 * log_tau.se);
  ASSERT_LT(share_below.se, 0.01);
  EXPECT_NEAR(share_below.mean, 0.5, 4 * share_below.se);
}
