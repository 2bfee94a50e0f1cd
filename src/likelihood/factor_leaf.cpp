#include "likelihood/factor_leaf.h"

#include <cmath>

double factor_log_evidence(const leaf_sums& sums, const factor_prior& prior) {
  const double a = prior.a, b = prior.b;
  const double base = a * std::log(b) - std::lgamma(a);
  double total = 0.0;
  for (const leaf_sum& s : sums) {
    const double shape = a + 0.5 * s.xx;
    total += base + std::lgamma(shape) - shape * std::log(b + 0.5 * s.xr);
  }
  return total;
}

// 1 / f is Gamma(a + n / 2) with rate b + S / 2, so log f = -log of that draw.
void draw_factors(tree& t, const leaf_sums& sums, const factor_prior& prior, RNG& gen) {
  for (const leaf_sum& s : sums) {
    const double precision = gen.gamma(prior.a + 0.5 * s.xx, 1.0 / (prior.b + 0.5 * s.xr));
    t.get_ptr(s.id)->mu = -std::log(precision);
  }
}
