// Exact joint draws of the leaves of two trees from different ensembles, given their shapes
// and everything else. When an intercept tree and a slope tree split the same region, their
// leaves can trade off there: raising the slope leaf by d and lowering the intercept leaf by
// about x d leaves the fit nearly unchanged, and one-tree-at-a-time updates cross such a
// local ridge slowly. Given both trees' shapes, all their leaves are jointly Gaussian a
// posteriori, so the pair is drawn together and the ridge is crossed in one step.
#ifndef QUORVANE_HYPER_PAIR_DRAW_H
#define QUORVANE_HYPER_PAIR_DRAW_H

#include <vector>

#include "model/rng.h"

/// One tree of the pair: per training observation its leaf (an index below `leaves`) and
/// the covariate its leaf values multiply, and the sd of its leaf prior N(0, sd^2).
struct pair_tree {
  const int* leaf;
  const double* x;
  int leaves;
  double sd;
};

/// The observations' subjects and the error structure: subject subj[i] of n (ni[s]
/// observations each) shares the correlation rho (0 for independent errors); sigma is the
/// error sd.
struct pair_errors {
  const int* subj;
  const int* ni;
  int n;
  double rho;
  double sigma;
};

/// Work space of the draw, reused between calls.
struct pair_work {
  std::vector<double> precision, linear, subject_sums, subject_r, z;
};

/// Replaces mu (the leaves of tree a, then those of tree b, a.leaves + b.leaves values) by a
/// draw from their joint conditional given the residual r of all N observations (the
/// outcome minus the whole fit, both trees included with the leaf values mu holds). Draws
/// a.leaves + b.leaves normals, in that order. Leaves mu unchanged and draws nothing when
/// the conditional is not a proper Gaussian (numerically singular).
void draw_pair_leaves(const double* r, int N, const pair_tree& a, const pair_tree& b,
                      const pair_errors& errors, std::vector<double>& mu, pair_work& work,
                      RNG& gen);

#endif
