// Exact joint draws of the leaves of two trees from different ensembles, given their shapes
// and everything else. When an intercept tree and a slope tree split the same region, their
// leaves can trade off there: raising the slope leaf by d and lowering the intercept leaf by
// about x d leaves the fit nearly unchanged, and one-tree-at-a-time updates cross such a
// local ridge slowly. Given both trees' shapes, all their leaves are jointly Gaussian a
// posteriori, so the pair is drawn together and the ridge is crossed in one step.
#ifndef QUORVANE_HYPER_PAIR_DRAW_H
#define QUORVANE_HYPER_PAIR_DRAW_H

#include <cstddef>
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

/// Work space of the draw, reused between calls: the precision (L x L, row-major, lower
/// triangle) and linear term of the L = a.leaves + b.leaves leaves, and with correlated
/// errors each subject's sums of the two trees' covariates by leaf and of the residuals.
struct pair_work {
  std::vector<double> precision, linear, subject_sums, subject_r, z;
};

/// The sums an observation adds to: precision q and linear term c (L leaves), and, when
/// `subject_sums` is not null, its subject's row of subject_sums (L per subject) and entry of
/// subject_r.
struct pair_sums {
  double* q;
  double* c;
  int L;
  double* subject_sums;
  double* subject_r;
};

/// Observation i's terms, its leaf ka of tree a and kb of tree b (kb already offset by
/// a.leaves), covariates xa, xb, and residual r with the leaf values mu_a, mu_b of its two
/// leaves put back. Each observation's row of the design has two entries: x_a in its leaf of
/// tree a and x_b in its leaf of tree b; the residual it is fitted to leaves both trees out.
inline void add_pair_terms(const pair_sums& s, int subj, int ka, int kb, double xa, double xb,
                           double r, double mu_a, double mu_b) {
  const int L = s.L;
  const double rp = r + xa * mu_a + xb * mu_b;
  s.q[ka * L + ka] += xa * xa;
  s.q[kb * L + kb] += xb * xb;
  s.q[kb * L + ka] += xa * xb;
  s.c[ka] += xa * rp;
  s.c[kb] += xb * rp;
  if (s.subject_sums != nullptr) {
    double* u = s.subject_sums + static_cast<std::size_t>(subj) * L;
    u[ka] += xa;
    u[kb] += xb;
    s.subject_r[subj] += rp;
  }
}

/// Zeroes work's sums for a draw of L leaves (and the subjects' sums with correlated errors)
/// and returns where add_pair_terms adds to them.
pair_sums start_pair_sums(int L, const pair_errors& errors, pair_work& work);

/// Replaces mu (the leaves of tree a, then those of tree b) by a draw from their joint
/// conditional, given work's sums over all N observations (start_pair_sums, then
/// add_pair_terms for each). Draws a.leaves + b.leaves normals, in that order. Leaves mu
/// unchanged and draws nothing when the conditional is not a proper Gaussian (numerically
/// singular).
void finish_pair_draw(const pair_tree& a, const pair_tree& b, const pair_errors& errors,
                      std::vector<double>& mu, pair_work& work, RNG& gen);

/// Replaces mu (the leaves of tree a, then those of tree b, a.leaves + b.leaves values) by a
/// draw from their joint conditional given the residual r of all N observations (the
/// outcome minus the whole fit, both trees included with the leaf values mu holds): the
/// sums of every observation in order, then finish_pair_draw.
void draw_pair_leaves(const double* r, int N, const pair_tree& a, const pair_tree& b,
                      const pair_errors& errors, std::vector<double>& mu, pair_work& work,
                      RNG& gen);

#endif
