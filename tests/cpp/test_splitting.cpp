#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "draw_check.h"
#include "hyper/splitting.h"

namespace {

// One step computed by R alone: theta from normalised gammas, then the independence
// proposal for u accepted by the ratio of Dirichlet log densities of the new theta.
const char* kThetaStepInR =
    "theta_step <- function(u, counts, a_u, b_u) { "
    "a <- u / (1 - u); g <- sapply(counts, function(k) rgamma(1, k + a)); th <- g / sum(g); "
    "x <- rgamma(1, a_u); y <- rgamma(1, b_u); u2 <- x / (y + x); a2 <- u2 / (1 - u2); "
    "ldir <- function(al) lgamma(sum(al)) - sum(lgamma(al)) + sum((al - 1) * log(th)); "
    "R <- length(counts); l <- -rexp(1); "
    "c(th, if (isTRUE(l <= ldir(rep(a2, R)) - ldir(rep(a, R)))) u2 else u) }";

}  // namespace

TEST(ThetaTest, WrongSizeIsReportedBeforeAnythingIsDrawn) {
  std::vector<double> theta = {0.2, 0.3, 0.5};
  std::vector<int> counts = {1, 2, 3};
  int R = 2;
  double u = 0.4, a_u = 0.5, b_u = 1.0;
  std::string message;
  std::string printed;
  double after = test_r::stream_after(4, [&](RNG& gen) {
    printed = test_r::capture_console([&] {
      try {
        update_theta_u(theta, u, counts, R, a_u, b_u, gen);
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
    });
  });
  EXPECT_EQ(message, "theta must have size R!");
  EXPECT_EQ(printed, "theta has size 3  R = 2\n");
  EXPECT_EQ(theta, (std::vector<double>{0.2, 0.3, 0.5}));
  EXPECT_EQ(u, 0.4);
  EXPECT_EQ(after, test_r::r_stream_after(4, "NULL"));
}

TEST(ThetaTest, StepMatchesRDrawForDraw) {
  test_r::run(kThetaStepInR);
  std::vector<int> counts = {4, 0, 2};
  int R = 3;
  double a_u = 0.5, b_u = 1.0;
  int accepted = 0, rejected = 0;
  for (double start : {0.1, 0.5, 0.9}) {
    for (int seed = 1; seed <= 25; ++seed) {
      std::vector<double> theta(3, 1.0 / 3.0);
      double u = start;
      double after = test_r::stream_after(
          seed, [&](RNG& gen) { update_theta_u(theta, u, counts, R, a_u, b_u, gen); });
      Rcpp::NumericVector ref = test_r::eval("set.seed(" + std::to_string(seed) + "); theta_step(" +
                                             test_r::lit(start) + ", c(4, 0, 2), 0.5, 1)");
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(theta[i], ref[i], 1e-14) << "seed " << seed;
      EXPECT_NEAR(u, ref[3], 1e-15) << "start " << start << ", seed " << seed;
      EXPECT_EQ(after, test_r::num("runif(1)")) << "3 + 2 gamma draws, then one exponential";
      (u == start ? rejected : accepted) += 1;
    }
  }
  EXPECT_GT(accepted, 5);
  EXPECT_GT(rejected, 5);
}

TEST(ThetaTest, SingleModifierAcceptsEveryProposal) {
  // R = 1: theta = (1), S = 0 and the log ratio is 0, so u becomes the beta draw.
  std::vector<int> counts = {7};
  int R = 1;
  double a_u = 0.5, b_u = 1.0;
  for (int seed = 1; seed <= 20; ++seed) {
    std::vector<double> theta = {1.0};
    double u = 0.3;
    test_r::stream_after(seed,
                         [&](RNG& gen) { update_theta_u(theta, u, counts, R, a_u, b_u, gen); });
    double beta_draw = test_r::num("set.seed(" + std::to_string(seed) +
                                   "); rgamma(1, 7 + 0.3 / 0.7); x <- rgamma(1, 0.5); "
                                   "y <- rgamma(1, 1); x / (y + x)");
    EXPECT_EQ(theta[0], 1.0);
    EXPECT_NEAR(u, beta_draw, 1e-15) << "seed " << seed;
  }
}

TEST(ThetaTest, ThetaHasTheDirichletMoments) {
  // u is reset before every step, so the theta are independent Dirichlet(counts + a)
  // draws: mean alpha_i / alpha_0, variance alpha_i (alpha_0 - alpha_i) / (alpha_0^2
  // (alpha_0 + 1)). Seed 12, 20000 draws per case, tolerance 5 standard errors.
  struct Case {
    double u;
    std::vector<int> counts;
  };
  std::vector<Case> cases = {{0.5, {10, 3, 0, 0}}, {0.9, {0, 0, 0, 1}}, {0.05, {2, 2, 0, 5}}};
  const int n = 20000;
  for (const auto& c : cases) {
    int R = static_cast<int>(c.counts.size());
    std::vector<int> counts = c.counts;
    double a_u = 1.0, b_u = 1.0;
    std::vector<double> theta(R), sum(R, 0.0), sum2(R, 0.0);
    test_r::set_seed(12);
    {
      Rcpp::RNGScope scope;
      RNG gen;
      for (int k = 0; k < n; ++k) {
        double u = c.u;
        update_theta_u(theta, u, counts, R, a_u, b_u, gen);
        for (int i = 0; i < R; ++i) {
          sum[i] += theta[i];
          sum2[i] += theta[i] * theta[i];
        }
      }
    }
    double a = c.u / (1.0 - c.u);
    double alpha0 = R * a;
    for (int k : counts) alpha0 += k;
    for (int i = 0; i < R; ++i) {
      double alpha = counts[i] + a;
      double mean = alpha / alpha0;
      double var = alpha * (alpha0 - alpha) / (alpha0 * alpha0 * (alpha0 + 1));
      double got_mean = sum[i] / n;
      double got_var = sum2[i] / n - got_mean * got_mean;
      EXPECT_NEAR(got_mean, mean, 5 * std::sqrt(var / n)) << "u " << c.u << ", i " << i;
      // The sample variance has standard error at most sqrt((E[(t - mean)^4]) / n) <=
      // sqrt(var * max(mean, 1 - mean)^2 / n), as theta lies in [0, 1].
      double m = std::max(mean, 1.0 - mean);
      EXPECT_NEAR(got_var, var, 5 * std::sqrt(var * m * m / n)) << "u " << c.u << ", i " << i;
    }
  }
}

TEST(ThetaTest, ChainForUReachesItsPosterior) {
  // With the counts fixed, (theta, u) has stationary distribution p(theta, u | counts);
  // the marginal of u is Beta(a_u, b_u) times the Dirichlet-multinomial likelihood
  // Gamma(R a) / Gamma(R a + n) prod Gamma(c_i + a) / Gamma(a), whose mean R integrates.
  // Seed 21, 200000 steps; the standard error comes from 100 batch means of 2000 steps,
  // must be below 0.005 and the mean within 4 of it.
  std::vector<int> counts = {5, 0, 1};
  int R = 3;
  double a_u = 2.0, b_u = 3.0;
  double expected = test_r::num(
      "post <- function(u) { a <- u / (1 - u); dbeta(u, 2, 3) * exp(lgamma(3 * a) - "
      "lgamma(3 * a + 6) + lgamma(5 + a) + lgamma(1 + a) - 2 * lgamma(a)) }; "
      "integrate(function(u) u * post(u), 0, 1, rel.tol = 1e-10)$value / "
      "integrate(post, 0, 1, rel.tol = 1e-10)$value");
  std::vector<double> theta(3, 1.0 / 3.0);
  double u = 0.5;
  const int batches = 100, batch = 2000;
  std::vector<double> means(batches, 0.0);
  test_r::set_seed(21);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    for (int b = 0; b < batches; ++b) {
      for (int k = 0; k < batch; ++k) {
        update_theta_u(theta, u, counts, R, a_u, b_u, gen);
        means[b] += u / batch;
      }
    }
  }
  auto est = test_r::batch_means(means);
  ASSERT_LT(est.se, 0.005);
  EXPECT_NEAR(est.mean, expected, 4 * est.se);
  // The prior mean 0.4 differs from the posterior one, so the test can tell them apart.
  EXPECT_GT(std::abs(expected - 0.4), 10 * est.se);
}
