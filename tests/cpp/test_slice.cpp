#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "draw_check.h"
#include "hyper/shrinkage.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The slice step written in R, draw for draw: exponential for the level, uniform for the
// bracket, uniform for the split of the step budget, then uniforms on the bracket.
const char* kSliceInR =
    "slice_r <- function(f, x0, w, m, lower, upper) { "
    "f0 <- f(x0); if (!is.finite(f0)) return(x0); y <- f0 - rexp(1); "
    "a <- x0 - runif(1) * w; L <- max(lower, a); R <- min(upper, a + w); "
    "J <- floor(m * runif(1)); K <- m - 1 - J; "
    "while (J > 0 && L > lower && isTRUE(f(L) > y)) { L <- max(lower, L - w); J <- J - 1 }; "
    "while (K > 0 && R < upper && isTRUE(f(R) > y)) { R <- min(upper, R + w); K <- K - 1 }; "
    "for (t in 1:1000) { x1 <- runif(1, L, R); f1 <- f(x1); "
    "if (is.finite(f1) && f1 >= y) return(x1); if (x1 < x0) L <- x1 else R <- x1; "
    "if (R - L < 1e-12) return(x0) }; x0 }";

}  // namespace

TEST(SliceTest, DrawsExactlyLikeTheStepWrittenInR) {
  test_r::run(kSliceInR);
  struct Case {
    const char* name;
    std::function<double(double)> f;
    const char* r_f;
    double x0, w;
    int m;
    double lower, upper;
  };
  std::vector<Case> cases = {
      {"normal", [](double x) { return -0.5 * x * x; }, "function(x) -0.5 * x^2", 0.3, 0.5, 50, -12,
       12},
      {"wide normal, stepping out", [](double x) { return -x * x / 18; }, "function(x) -x^2 / 18",
       -2.0, 0.5, 50, -12, 12},
      {"wide normal, small budget", [](double x) { return -x * x / 18; }, "function(x) -x^2 / 18",
       -2.0, 0.5, 3, -12, 12},
      {"clipped at the upper bound", [](double x) { return -0.5 * x * x; },
       "function(x) -0.5 * x^2", 0.6, 0.5, 50, -0.5, 0.7},
      {"clipped at the lower bound", [](double x) { return -0.5 * x * x; },
       "function(x) -0.5 * x^2", -0.4, 0.5, 50, -0.5, 0.7},
      {"increasing, at the upper bound", [](double x) { return x; }, "function(x) x", 11.9, 0.5, 50,
       -12, 12},
      {"NaN to the right", [](double x) { return x > 1 ? kNaN : -0.5 * x * x; },
       "function(x) if (x > 1) NaN else -0.5 * x^2", 0.9, 0.5, 50, -12, 12},
      {"point mass", [](double x) { return x == 0.25 ? 0.0 : -kInf; },
       "function(x) if (x == 0.25) 0 else -Inf", 0.25, 0.5, 50, -12, 12},
  };
  for (const auto& c : cases) {
    for (int seed = 1; seed <= 10; ++seed) {
      double x = 0.0;
      double after = test_r::stream_after(
          seed, [&](RNG& gen) { x = slice1d_on_log(c.f, c.x0, gen, c.w, c.m, c.lower, c.upper); });
      double expected =
          test_r::num("set.seed(" + std::to_string(seed) + "); slice_r(" + c.r_f + ", " +
                      test_r::lit(c.x0) + ", " + test_r::lit(c.w) + ", " + std::to_string(c.m) +
                      ", " + test_r::lit(c.lower) + ", " + test_r::lit(c.upper) + ")");
      EXPECT_DOUBLE_EQ(x, expected) << c.name << ", seed " << seed;
      EXPECT_EQ(after, test_r::num("runif(1)")) << c.name << ", seed " << seed;
    }
  }
}

TEST(SliceTest, NonFiniteStartIsReturnedWithoutDrawing) {
  struct Case {
    const char* name;
    std::function<double(double)> f;
  };
  std::vector<Case> cases = {
      {"-inf", [](double) { return -kInf; }},
      {"+inf", [](double) { return kInf; }},
      {"NaN", [](double) { return kNaN; }},
      {"log of zero at the start only", [](double x) { return std::log(x); }},
  };
  for (const auto& c : cases) {
    double x = 1.0;
    double after = test_r::stream_after(
        6, [&](RNG& gen) { x = slice1d_on_log(c.f, 0.0, gen, 0.5, 50, -12.0, 12.0); });
    EXPECT_EQ(x, 0.0) << c.name;
    EXPECT_EQ(after, test_r::r_stream_after(6, "NULL")) << c.name;
  }
}

TEST(SliceTest, ChainsHaveTheMomentsOfTheirDensities) {
  // Each chain: seed 31, 100 batches of 1000 steps with w = 0.5, m = 50 on [-12, 12]. The
  // standard errors come from the batch means (the steps are correlated); each must be
  // small enough for the check to have power, and each moment must lie within 4 of them.
  // g maps a draw x to the quantity whose mean is checked.
  struct Case {
    const char* name;
    std::function<double(double)> f;
    std::function<double(double)> g;
    double expected, max_se;
  };
  const double mu = 1.2, sd = 0.8, k = 3.0, theta = 2.0;
  auto normal = [&](double x) { return -0.5 * (x - mu) * (x - mu) / (sd * sd); };
  // log Y for Y ~ Gamma(shape k, scale theta): density of Y times the Jacobian e^x.
  auto gamma = [&](double x) { return k * x - std::exp(x) / theta; };
  std::vector<Case> cases = {
      {"normal mean", normal, [](double x) { return x; }, mu, 0.01},
      {"normal variance", normal, [&](double x) { return (x - mu) * (x - mu); }, sd * sd, 0.01},
      {"gamma mean", gamma, [](double x) { return std::exp(x); }, k * theta, 0.05},
      {"gamma variance", gamma,
       [&](double x) { return (std::exp(x) - k * theta) * (std::exp(x) - k * theta); },
       k * theta * theta, 0.5},
      // Flat on [-12, 12]: uniform there, mean 0 and variance 48.
      {"flat mean", [](double) { return 0.0; }, [](double x) { return x; }, 0.0, 0.3},
      {"flat variance", [](double) { return 0.0; }, [](double x) { return x * x; }, 48.0, 1.5},
  };
  const int batches = 100, batch = 1000;
  for (const auto& c : cases) {
    std::vector<double> means(batches, 0.0);
    double x = 0.0;
    test_r::set_seed(31);
    {
      Rcpp::RNGScope scope;
      RNG gen;
      for (int b = 0; b < batches; ++b) {
        for (int s = 0; s < batch; ++s) {
          x = slice1d_on_log(c.f, x, gen, 0.5, 50, -12.0, 12.0);
          means[b] += c.g(x) / batch;
        }
      }
    }
    auto est = test_r::batch_means(means);
    ASSERT_LT(est.se, c.max_se) << c.name;
    EXPECT_NEAR(est.mean, c.expected, 4 * est.se) << c.name;
  }
}

TEST(SliceTest, StaysWithinItsBounds) {
  // Densities that push against the bounds; every draw must stay in [-12, 12] and the
  // chain must reach close to the bound it is pushed to.
  struct Case {
    const char* name;
    std::function<double(double)> f;
    double x0;
  };
  std::vector<Case> cases = {
      {"increasing", [](double x) { return x; }, 0.0},
      {"decreasing", [](double x) { return -3 * x; }, 11.0},
      {"flat", [](double) { return 0.0; }, -11.9},
  };
  test_r::set_seed(8);
  Rcpp::RNGScope scope;
  RNG gen;
  for (const auto& c : cases) {
    double x = c.x0, lo = kInf, hi = -kInf;
    for (int s = 0; s < 5000; ++s) {
      x = slice1d_on_log(c.f, x, gen, 0.5, 50, -12.0, 12.0);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    EXPECT_GE(lo, -12.0) << c.name;
    EXPECT_LE(hi, 12.0) << c.name;
    EXPECT_GT(hi - lo, 1.0) << c.name << ": the chain must move";
    EXPECT_TRUE(hi > 11.9 || lo < -11.9) << c.name << ": the chain must reach a bound";
  }
}
