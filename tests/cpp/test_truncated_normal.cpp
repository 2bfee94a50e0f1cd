#include <gtest/gtest.h>

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "model/truncated_normal.h"
#include "r_session.h"

namespace {

// n draws of the standard normal truncated to [a, inf), from set.seed(seed).
std::vector<double> draws_above(double a, int n, int seed) {
  test_r::set_seed(seed);
  Rcpp::RNGScope scope;
  RNG gen;
  std::vector<double> z(n);
  for (double& v : z) v = std_normal_above(a, gen);
  return z;
}

// Mean and variance of N(0, 1) truncated to [a, inf): with the inverse Mills ratio
// l = phi(a) / (1 - Phi(a)), computed in logs so that it holds far out in the tail,
// mean = l and variance = 1 + a l - l^2.
struct moments {
  double mean, var;
};
moments truncated_moments(double a) {
  const double l = std::exp(Rf_dnorm4(a, 0.0, 1.0, 1) - Rf_pnorm5(a, 0.0, 1.0, 0, 1));
  return {l, 1.0 + a * l - l * l};
}

}  // namespace

// From the body to far in the tail, the draws have the closed-form mean and variance
// (within 4.5 standard errors of each), and none lies below the bound.
TEST(TruncatedNormalTest, MomentsMatchTheClosedFormsFromBodyToFarTail) {
  const int n = 20000;
  const double bounds[] = {-3.0, -0.5, 0.0, 0.3, 1.5, 4.0, 12.0, 40.0};
  for (double a : bounds) {
    const std::vector<double> z = draws_above(a, n, 7);
    double mean = 0.0, m2 = 0.0;
    for (double v : z) mean += v;
    mean /= n;
    for (double v : z) m2 += (v - mean) * (v - mean);
    const double var = m2 / (n - 1);
    const moments exact = truncated_moments(a);
    EXPECT_GE(*std::min_element(z.begin(), z.end()), a) << "a = " << a;
    EXPECT_NEAR(mean, exact.mean, 4.5 * std::sqrt(exact.var / n)) << "a = " << a;
    // The sampling sd of a variance is about var * sqrt(2 / n) (a little more with the
    // tails of a truncated normal, which are lighter than the normal's).
    EXPECT_NEAR(var, exact.var, 4.5 * exact.var * std::sqrt(2.0 / n)) << "a = " << a;
  }
}

// The whole distribution, not only its moments: the shares of draws below the quartiles of
// the truncated distribution are 1/4, 1/2 and 3/4 within 4.5 binomial standard errors.
TEST(TruncatedNormalTest, QuartilesMatchTheTruncatedDistribution) {
  const int n = 20000;
  for (double a : {-1.0, 0.5, 3.0, 8.0}) {
    const std::vector<double> z = draws_above(a, n, 11);
    const double log_tail = Rf_pnorm5(a, 0.0, 1.0, 0, 1);
    for (double q : {0.25, 0.5, 0.75}) {
      // Upper-tail probability of the quartile: (1 - q) of the mass above a.
      const double cut = Rf_qnorm5(std::log1p(-q) + log_tail, 0.0, 1.0, 0, 1);
      const auto below = std::count_if(z.begin(), z.end(), [cut](double v) { return v <= cut; });
      const double share = static_cast<double>(below) / n;
      EXPECT_NEAR(share, q, 4.5 * std::sqrt(q * (1 - q) / n)) << "a = " << a << ", q = " << q;
    }
  }
}

// A draw at mean m, sd s and a threshold: above, the standardised draw truncated at
// (t - m) / s; below, its mirror image. Checked by the means of both sides.
TEST(TruncatedNormalTest, BothSidesOfAThresholdHaveTheirMeans) {
  const int n = 20000;
  const double m = 0.7, s = 2.0, t = -0.4;
  test_r::set_seed(3);
  Rcpp::RNGScope scope;
  RNG gen;
  double above = 0.0, below = 0.0;
  for (int k = 0; k < n; ++k) {
    const double u = truncated_normal(m, s, t, true, gen);
    const double l = truncated_normal(m, s, t, false, gen);
    ASSERT_GT(u, t);
    ASSERT_LE(l, t);
    above += u;
    below += l;
  }
  const moments up = truncated_moments((t - m) / s);
  const moments down = truncated_moments(-(t - m) / s);
  EXPECT_NEAR(above / n, m + s * up.mean, 4.5 * s * std::sqrt(up.var / n));
  EXPECT_NEAR(below / n, m - s * down.mean, 4.5 * s * std::sqrt(down.var / n));
}

TEST(TruncatedNormalTest, ABoundThatIsNotANumberIsAnError) {
  Rcpp::RNGScope scope;
  RNG gen;
  for (double a : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW(std_normal_above(a, gen), std::runtime_error) << a;
  }
}
