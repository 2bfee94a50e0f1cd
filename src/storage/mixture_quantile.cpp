#include "storage/mixture_quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/parallel.h"

namespace quorvane {

namespace {

constexpr double inv_sqrt2 = 0.70710678118654752440;
constexpr double inv_sqrt2pi = 0.39894228040143267794;
constexpr double relative_tolerance = 1e-8;
constexpr int max_steps = 200;
constexpr int rows_per_block = 32;

// The mixture's distribution function and density at q, averaged over the draws (inv_sd
// holds 1 / sd).
void mixture_cdf(const double* mean, const double* inv_sd, int draws, double q, double& cdf,
                 double& density) {
  double f = 0, g = 0;
  for (int d = 0; d < draws; ++d) {
    const double z = (q - mean[d]) * inv_sd[d];
    f += std::erfc(-z * inv_sqrt2);
    g += std::exp(-0.5 * z * z) * inv_sd[d];
  }
  cdf = 0.5 * f / draws;
  density = g * inv_sqrt2pi / draws;
}

// The quantiles of one row (draws values of mean and sd); inv_sd is room for draws values.
void row_quantiles(const double* mean, const double* sd, int draws,
                   const quantile_targets& targets, double* inv_sd, double* out, int stride) {
  const std::size_t n_targets = targets.probs.size();
  auto give_nan = [&] {
    for (std::size_t k = 0; k < n_targets; ++k) out[k * stride] = std::nan("");
  };
  if (draws <= 0) return give_nan();
  double lo0 = std::numeric_limits<double>::infinity(), hi0 = -lo0;
  double m1 = 0, var_within = 0;
  for (int d = 0; d < draws; ++d) {
    if (!(sd[d] > 0) || !std::isfinite(sd[d]) || !std::isfinite(mean[d])) return give_nan();
    lo0 = std::min(lo0, mean[d] - 10 * sd[d]);
    hi0 = std::max(hi0, mean[d] + 10 * sd[d]);
    m1 += mean[d];
    var_within += sd[d] * sd[d];
    inv_sd[d] = 1 / sd[d];
  }
  m1 /= draws;
  double var_between = 0;
  for (int d = 0; d < draws; ++d) var_between += (mean[d] - m1) * (mean[d] - m1);
  // The normal with the mixture's mean and variance starts the search: close when the
  // draws' means vary little against their sds, as for most predictions.
  const double scale = std::sqrt((var_between + var_within) / draws);
  for (std::size_t k = 0; k < n_targets; ++k) {
    const double p = targets.probs[k];
    double lo = lo0, hi = hi0;
    double q = std::clamp(m1 + targets.scores[k] * scale, lo, hi);
    for (int step = 0; step < max_steps; ++step) {
      double cdf, density;
      mixture_cdf(mean, inv_sd, draws, q, cdf, density);
      if (cdf < p) {
        lo = q;
      } else {
        hi = q;
      }
      // Newton's step; once it is below the tolerance the error left is of the order of
      // its square, far below it.
      const double newton = density > 0 ? (cdf - p) / density : hi - lo;
      if (std::fabs(newton) <= relative_tolerance * (std::fabs(q) + scale)) {
        q -= newton;
        break;
      }
      q = q - newton > lo && q - newton < hi ? q - newton : lo + 0.5 * (hi - lo);
      if (hi - lo <= relative_tolerance * (std::fabs(q) + scale)) break;
    }
    out[k * stride] = q;
  }
}

}  // namespace

void mixture_quantiles(const double* mean, const double* sd, int draws, int rows,
                       const quantile_targets& targets, int threads, double* out) {
  const int blocks = (rows + rows_per_block - 1) / rows_per_block;
  for_each_block(blocks, threads, [&](int b, bool) {
    std::vector<double> inv_sd(static_cast<std::size_t>(std::max(draws, 0)));
    const int end = std::min(rows, (b + 1) * rows_per_block);
    for (int r = b * rows_per_block; r < end; ++r) {
      const std::size_t at = static_cast<std::size_t>(r) * draws;
      row_quantiles(mean + at, sd + at, draws, targets, inv_sd.data(), out + r, rows);
    }
  });
}

}  // namespace quorvane
