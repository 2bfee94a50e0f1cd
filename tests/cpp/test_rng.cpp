/*
 * Checks that the RNG wrapper's draws equal, value for value, those R makes from the same seed,
 * and that both leave the random stream in the same place. The native side seeds R, draws inside
 * an Rcpp::RNGScope, closes the scope and then asks R for a runif; the reference side does the
 * same in R code alone. Properties with no R twin here, such as edge weights and long-run shares,
 * are asserted directly, and a last test covers captured console output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/console.h"
#include "model/rng.h"
#include "r_session.h"

namespace {

// The next runif() in R after running `draws` from `seed`, computed by R alone.
double next_uniform_after(int seed, const std::string& draws) {
  return test_r::num("set.seed(" + std::to_string(seed) + "); " + draws + "; runif(1)");
}

// Runs f with RNG draws between set.seed(seed) and a following runif() in R, and returns
// that runif(): it tells where the stream stood after f.
template <typename F>
double next_uniform_after_native(int seed, F f) {
  test_r::set_seed(seed);
  {
    // The scope loads R's seed on entry and writes it back on exit, so it must close before R
    // draws again; otherwise runif(1) would start from the old state.
    Rcpp::RNGScope scope;
    RNG gen;
    f(gen);
  }
  return test_r::num("runif(1)");
}

}  // namespace

TEST(RngTest, EachMethodDrawsExactlyLikeR) {
  struct Case {
    const char* name;
    std::function<double(RNG&)> draw;
    const char* r_draw;  // the same draw made by R
  };
  // Each R expression must use the stream as the method does, not just share its distribution:
  // log(runif(1)) is distributed like -rexp(1) but would give other values.
  std::vector<Case> cases = {
      {"uniform", [](RNG& g) { return g.uniform(-2.0, 3.0); }, "runif(1, -2, 3)"},
      {"log_uniform", [](RNG& g) { return g.log_uniform(); }, "-rexp(1)"},
      {"normal", [](RNG& g) { return g.normal(1.5, 2.0); }, "rnorm(1, 1.5, 2)"},
      {"gamma", [](RNG& g) { return g.gamma(2.5, 3.0); }, "rgamma(1, 2.5) * 3"},
      {"beta", [](RNG& g) { return g.beta(2.0, 5.0); },
       "{x <- rgamma(1, 2); y <- rgamma(1, 5); x / (y + x)}"},
      {"chi_square", [](RNG& g) { return g.chi_square(7.0); }, "rchisq(1, 7)"},
  };
  for (auto& c : cases) {
    test_r::set_seed(42);
    double native;
    {
      Rcpp::RNGScope scope;
      RNG gen;
      native = c.draw(gen);
    }
    // Has to run before the next line, whose set.seed(42) resets the stream this draw continues.
    double after_native = test_r::num("runif(1)");
    double expected = test_r::num(std::string("set.seed(42); ") + c.r_draw);
    double after_r = test_r::num("runif(1)");
    EXPECT_DOUBLE_EQ(native, expected) << c.name;
    EXPECT_EQ(after_native, after_r) << c.name << " consumed a different number of draws";
  }
}

TEST(RngTest, BetaDrawsShapeAFirst) {
  // Swapping the order of the two gamma draws would give a different value.
  test_r::set_seed(7);
  double native;
  {
    Rcpp::RNGScope scope;
    RNG gen;
    native = gen.beta(0.5, 9.0);
  }
  double a_first = test_r::num("set.seed(7); x <- rgamma(1, 0.5); y <- rgamma(1, 9); x / (y + x)");
  double b_first = test_r::num("set.seed(7); y <- rgamma(1, 9); x <- rgamma(1, 0.5); x / (y + x)");
  EXPECT_DOUBLE_EQ(native, a_first);
  EXPECT_NE(native, b_first);
}

TEST(RngTest, CategoricalConsumesOneExponentialPerWeight) {
  for (int n : {0, 1, 2, 3, 7}) {
    std::vector<double> w(n, 1.0);
    double after = next_uniform_after_native(11, [&](RNG& g) { g.categorical(w); });
    // With fewer than two weights there is nothing to choose, so no draw is expected: n = 1 is
    // compared with rexp(0), which leaves the stream untouched, and n = 3 with rexp(3).
    int used = n >= 2 ? n : 0;
    double ref = next_uniform_after(11, "rexp(" + std::to_string(used) + ")");
    EXPECT_EQ(after, ref) << "n = " << n;
    // the pointer overload draws identically
    double after_ptr = next_uniform_after_native(11, [&](RNG& g) { g.categorical(&w); });
    EXPECT_EQ(after_ptr, ref) << "pointer overload, n = " << n;
  }
}

TEST(RngTest, CategoricalMatchesGumbelMaxComputedInR) {
  std::vector<double> w = {0.2, 1.5, 0.7, 3.0};
  test_r::set_seed(3);
  std::vector<int> native;
  {
    Rcpp::RNGScope scope;
    RNG gen;
    for (int k = 0; k < 50; ++k) native.push_back(gen.categorical(w));
  }
  // The largest log(w) - log(E) is the largest w / E: exponentials 0.1, 1, 1, 2 give ratios 2,
  // 1.5, 0.7, 1.5, so index 0. The - 1L turns R's 1-based position into a 0-based one.
  Rcpp::IntegerVector ref = test_r::eval(
      "set.seed(3); w <- c(0.2, 1.5, 0.7, 3); "
      "sapply(1:50, function(k) { v <- log(w) - log(rexp(4)); which.max(v) - 1L })");
  ASSERT_EQ(ref.size(), 50);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(native[k], ref[k]) << "draw " << k;
}

TEST(RngTest, CategoricalEdgeWeights) {
  test_r::set_seed(5);
  Rcpp::RNGScope scope;
  RNG gen;
  std::vector<double> empty;
  std::vector<double> one = {0.3};
  std::vector<double> spike = {0.0, 0.0, 5.0};
  std::vector<double> zeros = {0.0, 0.0, 0.0};
  EXPECT_EQ(gen.categorical(empty), 0);
  EXPECT_EQ(gen.categorical(one), 0);
  for (int k = 0; k < 200; ++k) {
    EXPECT_EQ(gen.categorical(spike), 2);
    EXPECT_EQ(gen.categorical(&spike), 2);
  }
  // With no positive weight, the expected result is index 0.
  EXPECT_EQ(gen.categorical(zeros), 0);

  // Equal weights: each index half of the time. 20000 draws, sd of the share 0.0035;
  // allow 5 sd.
  std::vector<double> even = {1.0, 1.0};
  int ones = 0;
  const int n = 20000;
  // The result is 0 or 1 here, so the sum counts the draws of index 1.
  for (int k = 0; k < n; ++k) ones += gen.categorical(even);
  EXPECT_NEAR(static_cast<double>(ones) / n, 0.5, 5 * std::sqrt(0.25 / n));
}

TEST(RngTest, GammaTakesAScaleAndLogUniformIsNeverPositive) {
  test_r::set_seed(2024);
  Rcpp::RNGScope scope;
  RNG gen;
  // Gamma(2, scale 3): mean 6, variance 18. 40000 draws: sd of the mean 0.0212; 5 sd.
  const int n = 40000;
  double sum = 0.0;
  for (int k = 0; k < n; ++k) sum += gen.gamma(2.0, 3.0);
  // The band is about 5.89 to 6.11; reading 3 as a rate would put the mean near 0.67.
  EXPECT_NEAR(sum / n, 6.0, 5 * std::sqrt(18.0 / n));
  for (int k = 0; k < n; ++k) ASSERT_LE(gen.log_uniform(), 0.0);
}

TEST(ConsoleTest, CapturedLinesComeBackInOrder) {
  std::string out = test_r::capture_console([] {
    quorvane::console() << "first " << 1 << std::endl;
    quorvane::console() << "second" << std::endl;
  });
  EXPECT_EQ(out, "first 1\nsecond\n");
}
