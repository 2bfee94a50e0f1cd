#include <Rcpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "draw_check.h"
#include "hyper/scale_move.h"
#include "hyper/shrinkage.h"

namespace {

// A state of the shrinkage prior: the global scale, local scales of two ensembles and
// their leaf values.
struct prior_state {
  double tau;
  std::vector<double> lambda;
  std::vector<std::vector<double>> mu;
};

constexpr int kM = 3;
constexpr double kC2 = 2.0;
constexpr double kTau0 = 0.3;
const std::vector<int> kLeafCount = {5, 2};

// |Cauchy(0, scale)|, drawn on R's stream.
double half_cauchy(double scale) { return std::fabs(scale * R::rcauchy(0.0, 1.0)); }

prior_state draw_prior() {
  prior_state s;
  s.tau = half_cauchy(kTau0);
  for (int count : kLeafCount) {
    double lambda = half_cauchy(1.0);
    double sd = leaf_scale(s.tau, lambda, kC2, kM);
    std::vector<double> leaves;
    for (int l = 0; l < count; ++l) leaves.push_back(R::rnorm(0.0, sd));
    s.lambda.push_back(lambda);
    s.mu.push_back(leaves);
  }
  return s;
}

void rescale(prior_state& s, const std::vector<double>& k) {
  for (std::size_t j = 0; j < k.size(); ++j) {
    for (double& m : s.mu[j]) m *= k[j];
  }
}

// Which moves a round makes: the joint moves and the exchange of tau against the lambdas,
// or the exchange alone.
enum class rounds_of { all_moves, exchange_only };

// Rounds of the moves with the data likelihood switched off (ratio 1). With rescale_leaves
// false the leaves stay put while the scales move: a broken move, for checking that the
// statistics below notice one.
void run_moves(prior_state& s, int rounds, bool rescale_leaves, RNG& gen,
               rounds_of which = rounds_of::all_moves) {
  scale_likelihood flat = [](const std::vector<double>&) { return 0.0; };
  std::vector<double> k;
  for (int r = 0; r < rounds; ++r) {
    move_scale_exchange(s.tau, s.lambda, kTau0, 1.0, gen);
    if (which == rounds_of::exchange_only) continue;
    for (int j = 0; j < 2; ++j) {
      if (move_local_scale(j, s.lambda, s.tau, kC2, kM, 1.0, flat, k, gen) && rescale_leaves) {
        rescale(s, k);
      }
    }
    if (move_global_scale(s.tau, s.lambda, kC2, kM, kTau0, 1.0, flat, k, gen) &&
        rescale_leaves) {
      rescale(s, k);
    }
  }
}

// Statistics of a sample of states: log lambda_1, log tau, log|mu| of the first leaf of
// each ensemble and the product of log lambda_1 with log|mu_11| (the dependence between a
// scale and its leaves).
std::vector<double> statistics(const prior_state& s) {
  double a = std::log(s.lambda[0]);
  double b = std::log(std::fabs(s.mu[0][0]));
  return {a, std::log(s.tau), b, std::log(std::fabs(s.mu[1][0])), a * b};
}

struct moments {
  std::vector<double> mean, var;
};

moments sample_moments(const std::vector<std::vector<double>>& rows) {
  const std::size_t q = rows[0].size();
  const double K = static_cast<double>(rows.size());
  moments m{std::vector<double>(q, 0.0), std::vector<double>(q, 0.0)};
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < q; ++c) m.mean[c] += r[c] / K;
  }
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < q; ++c) m.var[c] += (r[c] - m.mean[c]) * (r[c] - m.mean[c]) / (K - 1);
  }
  return m;
}

// Largest standardised difference of the statistics' means between two samples of the
// same number of independent states.
double largest_mean_z(const std::vector<std::vector<double>>& moved,
                      const std::vector<std::vector<double>>& fresh) {
  moments a = sample_moments(moved), b = sample_moments(fresh);
  const double K = static_cast<double>(moved.size());
  double worst = 0.0;
  for (std::size_t c = 0; c < a.mean.size(); ++c) {
    const double se = std::sqrt((a.var[c] + b.var[c]) / K);
    worst = std::max(worst, std::fabs(a.mean[c] - b.mean[c]) / se);
  }
  return worst;
}

// Largest standardised difference of the statistics' means between the moved states and
// fresh prior draws, both samples of K independent states.
double largest_z(bool rescale_leaves, int seed, rounds_of which = rounds_of::all_moves) {
  const int K = 20000;
  test_r::set_seed(seed);
  Rcpp::RNGScope scope;
  RNG gen;
  std::vector<std::vector<double>> moved, fresh;
  for (int i = 0; i < K; ++i) {
    prior_state s = draw_prior();
    run_moves(s, 10, rescale_leaves, gen, which);
    moved.push_back(statistics(s));
    fresh.push_back(statistics(draw_prior()));
  }
  moments a = sample_moments(moved), b = sample_moments(fresh);
  double worst = 0.0;
  for (std::size_t c = 0; c < a.mean.size(); ++c) {
    double z = std::fabs(a.mean[c] - b.mean[c]) / std::sqrt((a.var[c] + b.var[c]) / K);
    worst = std::max(worst, z);
  }
  // log lambda of a half-Cauchy(1) lambda has mean 0 and variance pi^2 / 4.
  EXPECT_NEAR(a.mean[0], 0.0, 4.0 * std::sqrt(a.var[0] / K));
  EXPECT_NEAR(a.mean[1], std::log(kTau0), 4.0 * std::sqrt(a.var[1] / K));
  // The sample variance of log lambda has standard error about pi^2 / 4 * sqrt(2 (1 + 1) / K)
  // (the log of a half-Cauchy is a hyperbolic-secant variable, excess kurtosis 2).
  EXPECT_NEAR(a.var[0], M_PI * M_PI / 4.0, 4.0 * M_PI * M_PI / 4.0 * std::sqrt(4.0 / K));
  return worst;
}

}  // namespace

TEST(ScaleMoveTest, WithoutDataTheMovesKeepTheJointPriorOfScalesAndLeaves) {
  // From independent prior draws, ten rounds of moves must leave independent prior draws:
  // the means of the statistics agree with a fresh prior sample within 4.5 standard errors
  // (five statistics, so a chance failure has probability below 1e-4).
  EXPECT_LT(largest_z(true, 31), 4.5);
}

TEST(ScaleMoveTest, TheExchangeOfTauAgainstTheLambdasAloneKeepsThePrior) {
  EXPECT_LT(largest_z(true, 32, rounds_of::exchange_only), 4.5);
}

TEST(ScaleMoveTest, AnAcceptedExchangeKeepsEveryProductOfScales) {
  test_r::set_seed(6);
  Rcpp::RNGScope scope;
  RNG gen;
  double tau = 0.3;
  std::vector<double> lambda = {0.7, 1.9, 0.4};
  const std::vector<double> before = lambda;
  int accepted = 0;
  for (int t = 0; t < 50; ++t) accepted += move_scale_exchange(tau, lambda, kTau0, 0.5, gen);
  ASSERT_GT(accepted, 0);
  EXPECT_NE(tau, 0.3);
  for (std::size_t j = 0; j < lambda.size(); ++j) {
    EXPECT_NEAR(tau * lambda[j], 0.3 * before[j], 1e-13 * 0.3 * before[j]);
  }
}

TEST(ScaleMoveTest, TheInvarianceCheckNoticesAMoveThatLeavesTheLeavesBehind) {
  // Moving the scales without their leaves keeps each margin but loses the dependence of
  // the leaves on their scale; the same statistics must show it.
  EXPECT_GT(largest_z(false, 31), 6.0);
}

TEST(ScaleMoveTest, LikelihoodShiftMatchesTheDenseGaussianDensity) {
  // Three subjects of 1, 3 and 2 observations; R computes -r' C^-1 r / 2 with the full
  // compound-symmetric covariance C (the determinant does not depend on r).
  const std::vector<double> r = {0.4, -1.1, 0.3, 0.9, -0.2, 0.7};
  const std::vector<double> d = {0.1, 0.5, -0.4, 0.2, 0.3, -0.6};
  const std::vector<int> subj = {0, 1, 1, 1, 2, 2};
  const std::vector<int> ni = {1, 3, 2};
  const double sigma = 0.8;
  test_r::run(
      "r <- c(0.4, -1.1, 0.3, 0.9, -0.2, 0.7); d <- c(0.1, 0.5, -0.4, 0.2, 0.3, -0.6); "
      "subj <- c(0, 1, 1, 1, 2, 2); "
      "ll <- function(e, rho) { C <- 0.8^2 * ((1 - rho) * diag(6) + rho * outer(subj, subj, `==`)); "
      "-0.5 * drop(t(e) %*% solve(C, e)) }");
  std::vector<double> work;
  for (double rho : {0.0, 0.35, -0.2, 0.9}) {
    double want = test_r::num("ll(r - d, " + test_r::lit(rho) + ") - ll(r, " +
                              test_r::lit(rho) + ")");
    double got = log_lik_shift(r.data(), d.data(), subj.data(), ni.data(), 3, 6, rho, sigma,
                               work);
    EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << "rho = " << rho;
  }
}

TEST(ScaleMoveTest, AcceptedLocalMoveRescalesByTheRatioOfLeafScales) {
  // With a likelihood that always accepts, the factor is sigma_mu' / sigma_mu at the new
  // lambda, and only the moved ensemble's factor differs from 1.
  test_r::set_seed(4);
  Rcpp::RNGScope scope;
  RNG gen;
  std::vector<double> lambda = {0.7, 1.9, 0.4};
  const double tau = 0.5;
  scale_likelihood always = [](const std::vector<double>&) { return 1e300; };
  std::vector<double> k;
  ASSERT_TRUE(move_local_scale(1, lambda, tau, kC2, kM, 0.5, always, k, gen));
  EXPECT_NE(lambda[1], 1.9);
  EXPECT_DOUBLE_EQ(k[1], leaf_scale(tau, lambda[1], kC2, kM) / leaf_scale(tau, 1.9, kC2, kM));
  EXPECT_EQ(k[0], 1.0);
  EXPECT_EQ(k[2], 1.0);
  // A likelihood that always refuses leaves the scale and returns factors of 1.
  scale_likelihood never = [](const std::vector<double>&) { return -1e300; };
  double before = lambda[1];
  EXPECT_FALSE(move_local_scale(1, lambda, tau, kC2, kM, 0.5, never, k, gen));
  EXPECT_EQ(lambda[1], before);
  EXPECT_EQ(k, std::vector<double>(3, 1.0));
}

namespace {

// The slab variance and the leaves of two ensembles whose local scales stay fixed; c2 is
// drawn from its inverse-gamma(2, 8) prior, the leaves given it.
struct slab_state {
  double c2;
  std::vector<std::vector<double>> mu;
};

slab_state draw_slab_prior(double tau, const std::vector<double>& lambda) {
  slab_state s{8.0 / R::rgamma(2.0, 1.0), {}};
  for (std::size_t j = 0; j < lambda.size(); ++j) {
    double sd = leaf_scale(tau, lambda[j], s.c2, kM);
    std::vector<double> leaves;
    for (int l = 0; l < kLeafCount[j]; ++l) leaves.push_back(R::rnorm(0.0, sd));
    s.mu.push_back(leaves);
  }
  return s;
}

// Largest standardised difference, as in largest_z, between states after ten slab moves
// without data and fresh prior draws; statistics log c2, log|mu| of each ensemble's first
// leaf and log c2 times the first of them.
double largest_slab_z(double tau, const std::vector<double>& lambda, bool rescale_leaves,
                      int seed) {
  const int K = 20000;
  test_r::set_seed(seed);
  Rcpp::RNGScope scope;
  RNG gen;
  scale_likelihood flat = [](const std::vector<double>&) { return 0.0; };
  auto stats = [](const slab_state& s) {
    double a = std::log(s.c2), b = std::log(std::fabs(s.mu[0][0]));
    return std::vector<double>{a, b, std::log(std::fabs(s.mu[1][0])), a * b};
  };
  std::vector<std::vector<double>> moved, fresh;
  std::vector<double> k;
  for (int i = 0; i < K; ++i) {
    slab_state s = draw_slab_prior(tau, lambda);
    for (int r = 0; r < 10; ++r) {
      if (move_slab_scale(s.c2, tau, lambda, kM, 1.0, flat, k, gen) && rescale_leaves) {
        for (std::size_t j = 0; j < k.size(); ++j) {
          for (double& m : s.mu[j]) m *= k[j];
        }
      }
    }
    moved.push_back(stats(s));
    fresh.push_back(stats(draw_slab_prior(tau, lambda)));
  }
  return largest_mean_z(moved, fresh);
}

}  // namespace

TEST(ScaleMoveTest, WithoutDataTheSlabMoveKeepsTheJointPriorOfC2AndLeaves) {
  // Local scales far above the slab (every leaf scale about sqrt(c2 / M)) and comparable to
  // it. Where the leaves follow c2 closely, a move that leaves them behind must be noticed.
  struct regime {
    double tau;
    std::vector<double> lambda;
    bool leaves_follow_c2;
  };
  const std::vector<regime> regimes = {{50.0, {3.0, 20.0}, true}, {2.0, {1.0, 2.0}, false}};
  int seed = 41;
  for (const regime& r : regimes) {
    EXPECT_LT(largest_slab_z(r.tau, r.lambda, true, seed), 4.5) << "tau = " << r.tau;
    if (r.leaves_follow_c2) {
      EXPECT_GT(largest_slab_z(r.tau, r.lambda, false, seed + 1), 6.0) << "tau = " << r.tau;
    }
    seed += 2;
  }
}

namespace {

// c2, the local scales and the leaves of two ensembles drawn from their joint prior, tau
// fixed; the statistics are log c2, log lambda_1, log lambda_2, their product and log|mu|
// of the first ensemble's first leaf. Ten exchanges of c2 against the lambdas per state.
double largest_exchange_z(double tau, int seed) {
  const int K = 20000;
  test_r::set_seed(seed);
  Rcpp::RNGScope scope;
  RNG gen;
  struct state {
    double c2;
    std::vector<double> lambda;
    std::vector<std::vector<double>> mu;
  };
  auto draw = [&]() {
    state s{8.0 / R::rgamma(2.0, 1.0), {half_cauchy(1.0), half_cauchy(1.0)}, {}};
    for (std::size_t j = 0; j < s.lambda.size(); ++j) {
      double sd = leaf_scale(tau, s.lambda[j], s.c2, kM);
      std::vector<double> leaves;
      for (int l = 0; l < kLeafCount[j]; ++l) leaves.push_back(R::rnorm(0.0, sd));
      s.mu.push_back(leaves);
    }
    return s;
  };
  auto stats = [](const state& s) {
    double c = std::log(s.c2), a = std::log(s.lambda[0]);
    return std::vector<double>{c, a, std::log(s.lambda[1]), c * a, std::log(std::fabs(s.mu[0][0]))};
  };
  std::vector<std::vector<double>> moved, fresh;
  for (int i = 0; i < K; ++i) {
    state s = draw();
    std::vector<double> mu2(2, 0.0);
    for (int j = 0; j < 2; ++j) {
      for (double m : s.mu[j]) mu2[j] += m * m;
    }
    for (int r = 0; r < 10; ++r) {
      move_slab_exchange(s.c2, s.lambda, tau, mu2, kLeafCount, kM, 1.0, gen);
    }
    moved.push_back(stats(s));
    fresh.push_back(stats(draw()));
  }
  return largest_mean_z(moved, fresh);
}

}  // namespace

TEST(ScaleMoveTest, TheExchangeOfC2AgainstTheLambdasKeepsEveryLeafScale) {
  test_r::set_seed(8);
  Rcpp::RNGScope scope;
  RNG gen;
  const double tau = 3.0;
  double c2 = 4.0;
  std::vector<double> lambda = {0.2, 1.5, 40.0};
  const std::vector<double> mu2 = {0.1, 2.0, 5.0};
  const std::vector<int> count = {4, 6, 9};
  std::vector<double> before;
  for (double l : lambda) before.push_back(leaf_scale(tau, l, c2, kM));
  int accepted = 0;
  for (int t = 0; t < 100; ++t) {
    accepted += move_slab_exchange(c2, lambda, tau, mu2, count, kM, 0.5, gen);
  }
  ASSERT_GT(accepted, 0);
  EXPECT_NE(c2, 4.0);
  for (std::size_t j = 0; j < lambda.size(); ++j) {
    EXPECT_NEAR(leaf_scale(tau, lambda[j], c2, kM), before[j], 1e-12 * before[j]);
  }
}

TEST(ScaleMoveTest, WithoutDataTheExchangeOfC2AgainstTheLambdasKeepsTheJointPrior) {
  // Within 4.5 standard errors for five statistics, tau below and above the slab's scale.
  EXPECT_LT(largest_exchange_z(0.5, 51), 4.5);
  EXPECT_LT(largest_exchange_z(5.0, 52), 4.5);
}
