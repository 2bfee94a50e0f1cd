// Leaves of the error variance's trees. Each leaf holds a positive factor f of the error
// variance with an inverse-gamma prior IG(a, b); its observations' errors are
// N(0, f v_i), v_i the variance the rest of the model gives observation i. Given the leaf's
// count n and its sum S of e_i^2 / v_i, the factor's posterior is IG(a + n / 2, b + S / 2)
// (conjugate), and f integrates out in closed form. A tree stores log f as its leaf value,
// so that the sum of a forest's values at an observation is log s, s the product of the
// factors, and the coefficient trees' prediction code evaluates it unchanged.
#ifndef QUORVANE_LIKELIHOOD_FACTOR_LEAF_H
#define QUORVANE_LIKELIHOOD_FACTOR_LEAF_H

#include "likelihood/suff_stat.h"
#include "model/rng.h"
#include "model/tree.h"

/// The inverse-gamma prior of every leaf factor: density b^a / Gamma(a) f^(-a-1) exp(-b / f).
struct factor_prior {
  double a = 1.0;
  double b = 1.0;
};

/// The log integrated likelihood of a tree's leaves, from their sums (xx = count n, xr = S),
/// up to terms that do not depend on the tree: per leaf,
/// a log b - lgamma(a) + lgamma(a + n / 2) - (a + n / 2) log(b + S / 2).
double factor_log_evidence(const leaf_sums& sums, const factor_prior& prior);

/// Draws every leaf's factor of t from its posterior IG(a + n / 2, b + S / 2), in the order
/// of sums, and stores log f as the leaf's value; one gamma draw per leaf.
void draw_factors(tree& t, const leaf_sums& sums, const factor_prior& prior, RNG& gen);

#endif
