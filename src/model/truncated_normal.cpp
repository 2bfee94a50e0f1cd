#include "model/truncated_normal.h"

#include <cmath>
#include <stdexcept>

double std_normal_above(double a, RNG& gen) {
  // Rejection would never end without a finite bound.
  if (!std::isfinite(a)) {
    throw std::runtime_error("truncated normal draw with a bound that is not a finite number");
  }
  if (a <= 0.0) {
    for (;;) {
      const double z = gen.normal();
      if (z >= a) return z;
    }
  }
  const double rate = 0.5 * (a + std::sqrt(a * a + 4.0));
  for (;;) {
    // z = a + Exp(rate): -log(U) / rate with U uniform.
    const double z = a - gen.log_uniform() / rate;
    const double d = z - rate;
    if (gen.log_uniform() <= -0.5 * d * d) return z;
  }
}

double truncated_normal(double mean, double sd, double threshold, bool above, RNG& gen) {
  const double a = (threshold - mean) / sd;
  // Below the threshold: the mirror image, -z with z >= -a.
  return above ? mean + sd * std_normal_above(a, gen) : mean - sd * std_normal_above(-a, gen);
}
