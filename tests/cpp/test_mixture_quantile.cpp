#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "storage/mixture_quantile.h"

namespace {

// How far q is from the p-quantile of the mixture of one row, to first order: the gap of
// the mixture's distribution function at q from p, divided by its density there.
double quantile_error(const std::vector<double>& mean, const std::vector<double>& sd, int row,
                      int draws, double q, double p) {
  double cdf = 0, density = 0;
  for (int d = 0; d < draws; ++d) {
    const std::size_t at = static_cast<std::size_t>(row) * draws + d;
    const double z = (q - mean[at]) / sd[at];
    cdf += 0.5 * std::erfc(-z / std::sqrt(2.0));
    density += std::exp(-0.5 * z * z) / (sd[at] * std::sqrt(2 * M_PI));
  }
  return (cdf / draws - p) / (density / draws);
}

const quorvane::quantile_targets kCentral95{{0.025, 0.5, 0.975},
                                            {-1.959963984540054, 0, 1.959963984540054}};

}  // namespace

TEST(MixtureQuantileTest, OneDrawGivesTheNormalQuantiles) {
  const std::vector<double> mean{3.0, -1e6}, sd{2.0, 1e-3};
  std::vector<double> out(6);
  quorvane::mixture_quantiles(mean.data(), sd.data(), 1, 2, kCentral95, 1, out.data());
  for (int r = 0; r < 2; ++r) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(out[r + 2 * k], mean[r] + sd[r] * kCentral95.scores[k],
                  1e-12 * (std::fabs(mean[r]) + sd[r]));
    }
  }
}

TEST(MixtureQuantileTest, QuantilesSolveTheMixtureDistributionFunction) {
  // Rows of 500 draws: a wide and narrow mixture, two far modes, a shift of 1e4.
  const int draws = 500, rows = 3;
  std::mt19937 gen(5);
  std::normal_distribution<double> normal;
  std::vector<double> mean(draws * rows), sd(draws * rows);
  for (int d = 0; d < draws; ++d) {
    mean[d] = 0.3 * normal(gen);
    sd[d] = std::exp(0.5 * normal(gen));
    mean[draws + d] = (d % 2 ? 8.0 : 0.0) + normal(gen);
    sd[draws + d] = 0.3;
    mean[2 * draws + d] = 1e4 + normal(gen);
    sd[2 * draws + d] = 1.0;
  }
  std::vector<double> out(rows * 3);
  quorvane::mixture_quantiles(mean.data(), sd.data(), draws, rows, kCentral95, 1, out.data());
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < 3; ++k) {
      // The promised relative precision, 1e-8 of the quantile's magnitude plus the spread.
      const double q = out[r + rows * k];
      EXPECT_LE(std::fabs(quantile_error(mean, sd, r, draws, q, kCentral95.probs[k])),
                1e-8 * (std::fabs(q) + 1))
          << "row " << r << ", probability " << kCentral95.probs[k];
    }
  }
  // Two equal far modes: the median lies between them, where the distribution is flat.
  EXPECT_GT(out[1 + rows], 2.0);
  EXPECT_LT(out[1 + rows], 6.0);
  // The same bits for any number of threads.
  std::vector<double> threaded(out.size());
  quorvane::mixture_quantiles(mean.data(), sd.data(), draws, rows, kCentral95, 3,
                              threaded.data());
  EXPECT_EQ(threaded, out);
}

TEST(MixtureQuantileTest, RowsWithMissingOrZeroSdGiveNaN) {
  const double nan = std::nan("");
  const std::vector<double> mean{0, 1, nan, 0, 0, 0}, sd{1, 1, 1, 1, 0, 1};
  std::vector<double> out(9);
  quorvane::mixture_quantiles(mean.data(), sd.data(), 2, 3, kCentral95, 1, out.data());
  for (int k = 0; k < 3; ++k) {
    EXPECT_FALSE(std::isnan(out[0 + 3 * k]));
    EXPECT_TRUE(std::isnan(out[1 + 3 * k]));
    EXPECT_TRUE(std::isnan(out[2 + 3 * k]));
  }
}
