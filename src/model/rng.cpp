#include "model/rng.h"

#include <R.h>
#include <Rmath.h>
// Rmath maps the name beta to its beta function; the method of that name is ours.
#undef beta

#include <cmath>

double RNG::uniform(double a, double b) { return Rf_runif(a, b); }

double RNG::log_uniform() { return -Rf_rexp(1.0); }

double RNG::normal(double mean, double sd) { return Rf_rnorm(mean, sd); }

double RNG::gamma(double shape, double scale) { return Rf_rgamma(shape, 1.0) * scale; }

double RNG::beta(double a, double b) {
  double x = Rf_rgamma(a, 1.0);
  double y = Rf_rgamma(b, 1.0);
  return x / (y + x);
}

double RNG::chi_square(double df) { return Rf_rchisq(df); }

namespace {

// Gumbel-max: log(w_k) - log(E_k) with E_k ~ Exp(1) is log(w_k) plus a standard Gumbel
// variable, so the arg max is distributed proportionally to the weights. Ties keep the
// earlier index and a zero weight (log = -inf) loses to any positive one.
template <typename At>
int gumbel_max(std::size_t n, At weight_at) {
  if (n <= 1) return 0;
  double best = std::log(weight_at(0)) - std::log(Rf_rexp(1.0));
  int chosen = 0;
  for (std::size_t k = 1; k < n; ++k) {
    double v = std::log(weight_at(k)) - std::log(Rf_rexp(1.0));
    if (v > best) {
      best = v;
      chosen = static_cast<int>(k);
    }
  }
  return chosen;
}

}  // namespace

int RNG::categorical(std::vector<double>& probs) {
  return gumbel_max(probs.size(), [&probs](std::size_t k) { return probs[k]; });
}

int RNG::categorical(std::vector<double>* probs) {
  return gumbel_max(probs->size(), [probs](std::size_t k) { return probs->at(k); });
}
