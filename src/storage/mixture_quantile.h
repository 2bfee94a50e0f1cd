// Quantiles of a posterior predictive distribution that is, for every row, an equal-weight
// mixture of normals over the draws: the new outcome given draw d is normal with mean
// mean[d] and sd sd[d], so its distribution is the average of those normals.
#ifndef QUORVANE_STORAGE_MIXTURE_QUANTILE_H
#define QUORVANE_STORAGE_MIXTURE_QUANTILE_H

#include <vector>

namespace quorvane {

/// Normal scores of the probabilities: the starting points of the search for each quantile.
struct quantile_targets {
  std::vector<double> probs;   ///< in (0, 1)
  std::vector<double> scores;  ///< the standard normal quantile of each probability
};

/// For every row r the quantiles of the mixture of N(mean[d, r], sd[d, r]^2) over draws
/// d = 0..draws-1 (draws x rows matrices stored column-major), written to out[r + k * rows]
/// for target k. Each is the root of the mixture's distribution function minus the
/// probability, found by Newton steps kept inside a bracket (bisection when a step leaves
/// it) until a step is below 1e-8 times the quantile's magnitude plus the mixture's sd;
/// the bracket starts as the smallest mean minus 10 sd and the largest plus 10 sd. A row with a NaN mean or sd, or an sd that is
/// not positive, gives NaN. Rows are computed in blocks on `threads` threads; a row's
/// result does not depend on which thread computes it.
void mixture_quantiles(const double* mean, const double* sd, int draws, int rows,
                       const quantile_targets& targets, int threads, double* out);

}  // namespace quorvane

#endif
