#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "draw_check.h"
#include "hyper/variance.h"

namespace {

// Training record over per-subject counts and residual sums.
struct subject_sums {
  std::vector<int> ni;
  std::vector<double> r_sum, r2_sum;
  data_info di;

  subject_sums(std::vector<int> counts, std::vector<double> sums, std::vector<double> sums2)
      : ni(std::move(counts)), r_sum(std::move(sums)), r2_sum(std::move(sums2)) {
    for (int c : ni) di.N += c;
    di.n = static_cast<int>(ni.size());
    di.ni = ni.data();
    di.r_sum = r_sum.data();
    di.r2_sum = r2_sum.data();
  }
  // di points into the vectors above.
  subject_sums(const subject_sums&) = delete;
  subject_sums& operator=(const subject_sums&) = delete;
};

// The record of the given residual vectors, one per subject; the vectors are also handed
// to R (as list `res`) so that R can compute the expected values on its own.
subject_sums subjects(const std::vector<std::vector<double>>& residuals) {
  std::vector<int> ni;
  std::vector<double> r_sum, r2_sum;
  std::string code = "res <- list(";
  for (const auto& r : residuals) {
    double s = 0.0, s2 = 0.0;
    std::string values;
    for (double v : r) {
      s += v;
      s2 += v * v;
      values += (values.empty() ? "" : ", ") + test_r::lit(v);
    }
    code += (ni.empty() ? "c(" : ", c(") + values + ")";
    ni.push_back(static_cast<int>(r.size()));
    r_sum.push_back(s);
    r2_sum.push_back(s2);
  }
  test_r::run(code + ")");
  return subject_sums(ni, r_sum, r2_sum);
}

// In R: the sum over subjects of r' C^{-1} r, C the compound-symmetric correlation matrix.
const char* kQuadraticFormsInR =
    "qf <- function(rho) sum(sapply(res, function(r) { n <- length(r); "
    "C <- (1 - rho) * diag(n) + rho * matrix(1, n, n); drop(t(r) %*% solve(C, r)) }))";

}  // namespace

TEST(SigmaIndTest, ScaledInverseChiSquareDrawMatchesR) {
  // nu = 3, lambda = 0.5, N = 100 residuals with a sum of squares of 98.5: A = 100 and
  // sigma^2 = 100 / X with X ~ chi^2_103.
  std::vector<std::vector<double>> res(50, std::vector<double>(2));
  for (int s = 0; s < 50; ++s) {
    res[s][0] = std::sqrt(0.985);
    res[s][1] = (s % 2 ? 1.0 : -1.0) * std::sqrt(0.985);
  }
  auto data = subjects(res);
  ASSERT_EQ(data.di.N, 100);
  double nu = 3.0, lambda = 0.5;
  for (int seed : {1, 29, 404}) {
    double sigma = 0.0;
    double after = test_r::stream_after(
        seed, [&](RNG& g) { update_sigma_ind(sigma, nu, lambda, data.di, g); });
    double expected =
        test_r::num("set.seed(" + std::to_string(seed) + "); sqrt(100 / rchisq(1, 103))");
    EXPECT_NEAR(sigma, expected, 1e-12 * expected) << "seed " << seed;
    EXPECT_EQ(after, test_r::num("runif(1)")) << "one chi-square draw, seed " << seed;
  }
}

TEST(SigmaCsTest, QuadraticFormsMatchTheInverseCorrelationMatrix) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> residuals;
    double rho;
    double hand;  // the sum of the quadratic forms worked out by hand, or NaN
  };
  const double e = 0.8;
  std::vector<Case> cases = {
      // n_s = 1: the correlation drops out, the form is the squared residual.
      {"single observations", {{1.5}, {-0.7}}, 0.3, 1.5 * 1.5 + 0.7 * 0.7},
      // Equal residuals lie along the eigenvector of eigenvalue 1 + (n - 1) rho.
      {"equal residuals, n = 2", {{e, e}}, 0.5, 2 * e * e / 1.5},
      {"equal residuals, n = 5", {{e, e, e, e, e}}, 0.2, 5 * e * e / 1.8},
      {"mixed subjects",
       {{0.4}, {1.2, -0.3, 0.5}, {-1.1, 0.2, 0.9, 0.05}},
       0.35,
       std::numeric_limits<double>::quiet_NaN()},
  };
  double nu = 2.0, lambda = 0.25;
  for (auto& c : cases) {
    auto data = subjects(c.residuals);
    test_r::run(kQuadraticFormsInR);
    double form = test_r::num("qf(" + test_r::lit(c.rho) + ")");
    if (!std::isnan(c.hand)) {
      EXPECT_NEAR(form, c.hand, 1e-12) << c.name;
    }

    double sigma = 0.0;
    std::string printed;
    double after = test_r::stream_after(17, [&](RNG& g) {
      printed =
          test_r::capture_console([&] { update_sigma_cs(sigma, c.rho, nu, lambda, data.di, g); });
    });
    double x = test_r::num("set.seed(17); rchisq(1, " + std::to_string(data.di.N) + " + 2)");
    EXPECT_NEAR(sigma * sigma * x, nu * lambda + form, 1e-10) << c.name;
    EXPECT_EQ(after, test_r::num("runif(1)")) << c.name;
    EXPECT_EQ(printed, "") << c.name;
  }
}

TEST(SigmaCsTest, ReportsSubjectsWhoseFormIsNotPositiveAndUsesThem) {
  // Subject 0 is consistent. Subject 1 has r_sum = 3 but r2_sum = 1, impossible for two
  // residuals: its second term 9 * 0.5 / 1.5 = 3 exceeds r2_sum and its form is
  // 1 / 0.5 - 9 * 0.5 / (0.5 * 1.5) = -4. Subject 2 has a single zero residual.
  subject_sums data({1, 2, 1}, {2.0, 3.0, 0.0}, {4.0, 1.0, 0.0});
  double sigma = 0.0, rho = 0.5, nu = 10.0, lambda = 1.0;
  std::string printed;
  test_r::set_seed(3);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    printed =
        test_r::capture_console([&] { update_sigma_cs(sigma, rho, nu, lambda, data.di, gen); });
  }
  EXPECT_EQ(printed,
            "[update_sigma_cs]: something is fishy\n"
            "  subj_ix = 1 r_sum = 3 r2_sum = 1\n"
            "  first term = 1\n"
            "  second term = 3\n"
            "[update_sigma_cs]: something is fishy\n"
            "  subj_ix = 2 r_sum = 0 r2_sum = 0\n"
            "  first term = 0\n"
            "  second term = 0\n");
  // A = 10 + 4 - 4 + 0: the negative form of subject 1 is used as it is.
  double x = test_r::num("set.seed(3); rchisq(1, 4 + 10)");
  EXPECT_NEAR(sigma, std::sqrt(10.0 / x), 1e-12);
}

TEST(SigmaCsTest, NegativeSumGivesNotANumber) {
  // The single subject's form is 1 / 0.5 - 9 * 0.5 / (0.5 * 1.5) = -4 and nothing adds to it.
  subject_sums data({2}, {3.0}, {1.0});
  double sigma = 1.0, rho = 0.5, nu = 0.0, lambda = 1.0;
  test_r::set_seed(8);
  Rcpp::RNGScope scope;
  RNG gen;
  test_r::capture_console([&] { update_sigma_cs(sigma, rho, nu, lambda, data.di, gen); });
  EXPECT_TRUE(std::isnan(sigma));
}

namespace {

// One correlation step computed by R alone, with the quadratic forms from the matrix
// inverse and the log determinants from determinant(): normal proposal on the logit scale,
// then the log-uniform test.
const char* kRhoStepInR =
    "ld <- function(rho) sum(sapply(res, function(r) { n <- length(r); "
    "C <- (1 - rho) * diag(n) + rho * matrix(1, n, n); "
    "as.numeric(determinant(C, logarithm = TRUE)$modulus) })); "
    "rho_step <- function(rho, sigma) { "
    "eps <- rnorm(1, 0, 0.1); prop <- plogis(qlogis(rho) + eps); "
    "tgt <- function(r) log(r) + log(1 - r) - 0.5 * ld(r) - 0.5 * qf(r) / sigma^2; "
    "l <- -rexp(1); if (isTRUE(l <= tgt(prop) - tgt(rho))) prop else rho }";

}  // namespace

TEST(RhoTest, StepMatchesRDrawForDraw) {
  auto data = subjects({{0.9, 1.1, 0.7}, {-0.5, -0.8}, {1.3, 0.6, 1.0, 0.9}, {0.2}});
  test_r::run(kQuadraticFormsInR);
  test_r::run(kRhoStepInR);
  int accepted = 0, rejected = 0;
  for (double start : {0.05, 0.4, 0.8}) {
    for (int seed = 1; seed <= 30; ++seed) {
      double rho = start, sigma = 0.35;
      double after =
          test_r::stream_after(seed, [&](RNG& g) { update_rho(rho, sigma, data.di, g); });
      double expected = test_r::num("set.seed(" + std::to_string(seed) + "); rho_step(" +
                                    test_r::lit(start) + ", 0.35)");
      EXPECT_NEAR(rho, expected, 1e-13) << "start " << start << ", seed " << seed;
      EXPECT_EQ(after, test_r::num("runif(1)")) << "one normal then one exponential draw";
      (rho == start ? rejected : accepted) += 1;
    }
  }
  // Both outcomes must have been exercised for the comparison to mean anything.
  EXPECT_GT(accepted, 5);
  EXPECT_GT(rejected, 5);
}

TEST(RhoTest, ProposalStaysInsideTheUnitInterval) {
  // Starts at the largest double below 1 and at the smallest positive double, where the
  // logistic transform of the proposal can round to exactly 1 or 0; such proposals have a
  // non-finite target and must be rejected.
  auto data = subjects({{0.5, 0.4}, {-0.2, 0.1, 0.3}});
  for (double start : {std::nextafter(1.0, 0.0), std::numeric_limits<double>::denorm_min()}) {
    double rho = start, sigma = 1.0;
    test_r::set_seed(99);
    Rcpp::RNGScope scope;
    RNG gen;
    for (int k = 0; k < 20000; ++k) {
      update_rho(rho, sigma, data.di, gen);
      ASSERT_GT(rho, 0.0) << "step " << k;
      ASSERT_LT(rho, 1.0) << "step " << k;
    }
  }
}

TEST(RhoTest, ComparisonWithNotANumberRejects) {
  // sigma = NaN makes every target NaN; sigma = 0 makes both targets -inf, whose
  // difference is NaN.
  auto data = subjects({{0.5, 0.4}, {-0.2, 0.1, 0.3}});
  for (double sigma : {std::numeric_limits<double>::quiet_NaN(), 0.0}) {
    for (int seed = 1; seed <= 20; ++seed) {
      double rho = 0.3;
      double after =
          test_r::stream_after(seed, [&](RNG& g) { update_rho(rho, sigma, data.di, g); });
      EXPECT_EQ(rho, 0.3) << "sigma " << sigma << ", seed " << seed;
      EXPECT_EQ(after, test_r::r_stream_after(seed, "rnorm(1); rexp(1)"));
    }
  }
}

TEST(RhoTest, WithoutSubjectsTheChainIsUniform) {
  // With no data the target on the logit scale is r (1 - r), i.e. rho ~ Uniform(0, 1):
  // mean 1/2, variance 1/12. Seed 5, 2000000 steps of a random walk with sd 0.1 on the
  // logit scale (sd of logit(U) = 1.8): the autocorrelation time is about a thousand steps.
  // The standard error is estimated by 200 batch means of 10000 steps; it must be small
  // (< 0.01) for the test to have power, and the mean must lie within 4 of them; likewise
  // the mean squared deviation from 1/2 against 1/12.
  data_info di;
  double rho = 0.5, sigma = 1.0;
  test_r::set_seed(5);
  Rcpp::RNGScope scope;
  RNG gen;
  const int batches = 200, batch = 10000;
  std::vector<double> means(batches, 0.0), sq_devs(batches, 0.0);
  for (int b = 0; b < batches; ++b) {
    for (int k = 0; k < batch; ++k) {
      update_rho(rho, sigma, di, gen);
      means[b] += rho / batch;
      sq_devs[b] += (rho - 0.5) * (rho - 0.5) / batch;
    }
  }
  auto mean = test_r::batch_means(means), var = test_r::batch_means(sq_devs);
  ASSERT_LT(mean.se, 0.01);
  EXPECT_NEAR(mean.mean, 0.5, 4 * mean.se);
  EXPECT_NEAR(var.mean, 1.0 / 12.0, 4 * var.se);
}

TEST(RhoTest, ChainRecoversTheCorrelationOfKnownResiduals) {
  // 400 subjects of 4 observations with compound-symmetric errors, sigma = 1 and rho = 0.5
  // (drawn in R, seed 17). With sigma known, the posterior of rho has sd about 0.02; its
  // mean must be within 0.05 of the value the residuals were drawn with. The chain: seed 18,
  // 500 warm-up steps, then 20000 steps in 40 batches; the batch-means error must be small.
  test_r::run(
      "set.seed(17); sim <- lapply(1:400, function(s) rnorm(1, 0, sqrt(0.5)) + "
      "rnorm(4, 0, sqrt(0.5)))");
  Rcpp::List sim = test_r::eval("sim");
  std::vector<std::vector<double>> residuals;
  for (int s = 0; s < sim.size(); ++s) {
    residuals.push_back(Rcpp::as<std::vector<double>>(sim[s]));
  }
  auto data = subjects(residuals);
  double rho = 0.1, sigma = 1.0;
  test_r::set_seed(18);
  Rcpp::RNGScope scope;
  RNG gen;
  for (int k = 0; k < 500; ++k) update_rho(rho, sigma, data.di, gen);
  const int batches = 40, batch = 500;
  std::vector<double> means(batches, 0.0);
  for (int b = 0; b < batches; ++b) {
    for (int k = 0; k < batch; ++k) {
      update_rho(rho, sigma, data.di, gen);
      means[b] += rho / batch;
    }
  }
  auto mean = test_r::batch_means(means);
  ASSERT_LT(mean.se, 0.01);
  EXPECT_NEAR(mean.mean, 0.5, 0.05);
}

TEST(RhoSliceTest, ChainMatchesTheExactPosteriorOfRho) {
  // The slice step targets the same posterior as the random walk: rho uniform a priori,
  // times the compound-symmetric Gaussian density of every subject's residuals at sigma.
  // Its mean and variance are computed in R by quadrature over (0, 1). Cases: no data
  // (uniform), few subjects drawn with rho = 0 (mass piled against 0, spanning many logit
  // units: where the fixed walk mixed worst), and many drawn with rho = 0.6. Each chain:
  // 200 warm-up steps, then 100 batches of 500; the means must lie within 4 batch-means
  // standard errors (each required below 0.01 so that the comparison has power).
  struct rho_case {
    const char* simulate;  // R code leaving the residual list in `sim`
    double sigma;
  };
  const std::vector<rho_case> cases = {
      {"sim <- list()", 1.0},
      {"set.seed(3); sim <- lapply(1:8, function(s) rnorm(3))", 1.0},
      {"set.seed(4); sim <- lapply(1:60, function(s) rnorm(1, 0, sqrt(0.6)) + "
       "rnorm(4, 0, sqrt(0.4)))",
       1.0},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    test_r::run(cases[c].simulate);
    Rcpp::List sim = test_r::eval("sim");
    std::vector<std::vector<double>> residuals;
    for (int s = 0; s < sim.size(); ++s) {
      residuals.push_back(Rcpp::as<std::vector<double>>(sim[s]));
    }
    auto data = subjects(residuals);
    // The quadratic forms in closed form (checked against solve() above), on a fine grid.
    test_r::run(
        "n <- lengths(res); s1 <- vapply(res, sum, 0); s2 <- vapply(res, function(r) "
        "sum(r^2), 0); logd <- function(rho) sum(-0.5 * ((n - 1) * log(1 - rho) + "
        "log1p((n - 1) * rho)) - (s2 / (1 - rho) - s1^2 * rho / ((1 - rho) * (1 + (n - 1) * "
        "rho))) / (2 * " + test_r::lit(cases[c].sigma * cases[c].sigma) + ")); "
        "g <- (1:99999) / 1e5; lw <- vapply(g, logd, 0); w <- exp(lw - max(lw)); "
        "w <- w / sum(w); m1 <- sum(w * g); v1 <- sum(w * (g - m1)^2)");
    const double exact_mean = Rcpp::as<double>(test_r::eval("m1"));
    const double exact_var = Rcpp::as<double>(test_r::eval("v1"));
    double rho = 0.5;
    test_r::set_seed(20 + static_cast<int>(c));
    Rcpp::RNGScope scope;
    RNG gen;
    for (int k = 0; k < 200; ++k) update_rho_slice(rho, cases[c].sigma, data.di, gen);
    const int batches = 100, batch = 500;
    std::vector<double> means(batches, 0.0), sq_devs(batches, 0.0);
    for (int b = 0; b < batches; ++b) {
      for (int k = 0; k < batch; ++k) {
        update_rho_slice(rho, cases[c].sigma, data.di, gen);
        ASSERT_GT(rho, 0.0);
        ASSERT_LT(rho, 1.0);
        means[b] += rho / batch;
        sq_devs[b] += (rho - exact_mean) * (rho - exact_mean) / batch;
      }
    }
    auto mean = test_r::batch_means(means), var = test_r::batch_means(sq_devs);
    ASSERT_LT(mean.se, 0.01) << "case " << c;
    EXPECT_NEAR(mean.mean, exact_mean, 4 * mean.se) << "case " << c;
    EXPECT_NEAR(var.mean, exact_var, 4 * var.se) << "case " << c;
  }
}
