// Helpers for checking native draws against R's own stream.
#ifndef QUORVANE_TESTS_DRAW_CHECK_H
#define QUORVANE_TESTS_DRAW_CHECK_H

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "model/rng.h"
#include "r_session.h"

namespace test_r {

/// Runs f(gen) between set.seed(seed) and R's next runif(), which is returned: comparing it
/// with the runif() R gives after its own draws tells whether f consumed the same draws.
template <typename F>
double stream_after(int seed, F f) {
  set_seed(seed);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    f(gen);
  }
  return num("runif(1)");
}

/// The runif() R gives after running `draws` from set.seed(seed).
inline double r_stream_after(int seed, const std::string& draws) {
  return num("set.seed(" + std::to_string(seed) + "); " + draws + "; runif(1)");
}

/// A double as R source text, exactly.
inline std::string lit(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

/// Mean of per-batch averages of a chain and the standard error of that mean; batches
/// much longer than the chain's autocorrelation time make the batch averages independent.
struct batch_estimate {
  double mean;
  double se;
};

inline batch_estimate batch_means(const std::vector<double>& batch_averages) {
  const double n = static_cast<double>(batch_averages.size());
  double mean = 0.0;
  for (double b : batch_averages) mean += b / n;
  double var = 0.0;
  for (double b : batch_averages) var += (b - mean) * (b - mean) / (n - 1);
  return {mean, std::sqrt(var / n)};
}

}  // namespace test_r

#endif
