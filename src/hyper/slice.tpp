// Slice sampling with stepping out and shrinkage on a bounded interval; included by
// hyper/shrinkage.h. The draws are taken in a fixed order and nothing is allocated, so the
// step costs only the evaluations of f.
#ifndef QUORVANE_HYPER_SLICE_TPP
#define QUORVANE_HYPER_SLICE_TPP

#include <algorithm>
#include <cmath>

template <typename F>
double slice1d_on_log(const F& f, double x0, RNG& gen, double w, int m, double lower,
                      double upper) {
  double f0 = f(x0);
  // Without a finite density at the start there is no slice to sample from.
  if (!std::isfinite(f0)) return x0;
  double y = f0 + gen.log_uniform();

  // A bracket of width w placed at random around x0, then clipped to the bounds.
  double a = x0 - gen.uniform(0.0, 1.0) * w;
  double left = std::max(lower, a);
  double right = std::min(upper, a + w);

  // The m steps are split at random between the two sides, which keeps the step reversible.
  int j = static_cast<int>(std::floor(m * gen.uniform(0.0, 1.0)));
  int k = m - 1 - j;
  while (j > 0 && left > lower && f(left) > y) {
    left = std::max(lower, left - w);
    --j;
  }
  while (k > 0 && right < upper && f(right) > y) {
    right = std::min(upper, right + w);
    --k;
  }

  // Draw from the bracket; a point off the slice becomes the new end on its side of x0.
  for (int tries = 0; tries < 1000; ++tries) {
    double x1 = gen.uniform(left, right);
    double f1 = f(x1);
    if (f1 >= y && std::isfinite(f1)) return x1;
    if (x1 < x0) {
      left = x1;
    } else {
      right = x1;
    }
    if (right - left < 1e-12) return x0;
  }
  return x0;
}

#endif
