/*
 * Draws the leaves of two trees jointly from their Gaussian conditional. start_pair_sums zeroes
 * the buffers in work, the terms of each observation are added to them, and finish_pair_draw turns
 * the sums into a posterior precision and linear term, factors the precision and solves for mu.
 * The buffers are overwritten in place, so each draw must begin with fresh sums.
 */
#include "hyper/pair_draw.h"

#include <cmath>
#include <cstddef>

namespace {

// In-place lower Cholesky factor of the L x L symmetric matrix q (row-major, lower triangle
// read); false when q is not numerically positive definite.
bool cholesky(std::vector<double>& q, int L) {
  for (int c = 0; c < L; ++c) {
    double d = q[c * L + c];
    for (int k = 0; k < c; ++k) d -= q[c * L + k] * q[c * L + k];
    // The negated test makes a NaN pivot fail too; columns before c are already overwritten by
    // then.
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    d = std::sqrt(d);
    q[c * L + c] = d;
    for (int r = c + 1; r < L; ++r) {
      double v = q[r * L + c];
      for (int k = 0; k < c; ++k) v -= q[r * L + k] * q[c * L + k];
      q[r * L + c] = v / d;
    }
  }
  return true;
}

}  // namespace

pair_sums start_pair_sums(int L, const pair_errors& errors, pair_work& work) {
  work.precision.assign(static_cast<std::size_t>(L) * L, 0.0);
  work.linear.assign(L, 0.0);
  // The pointers refer to work's own vectors, so reallocating those invalidates them; null subject
  // pointers make add_pair_terms skip the subject sums.
  pair_sums s{work.precision.data(), work.linear.data(), L, nullptr, nullptr};
  if (errors.rho != 0.0) {
    work.subject_sums.assign(static_cast<std::size_t>(errors.n) * L, 0.0);
    work.subject_r.assign(errors.n, 0.0);
    s.subject_sums = work.subject_sums.data();
    s.subject_r = work.subject_r.data();
  }
  return s;
}

void draw_pair_leaves(const double* r, int N, const pair_tree& a, const pair_tree& b,
                      const pair_errors& errors, std::vector<double>& mu, pair_work& work,
                      RNG& gen) {
  const pair_sums s = start_pair_sums(a.leaves + b.leaves, errors, work);
  for (int i = 0; i < N; ++i) {
    // Tree b's leaves follow tree a's: with a.leaves = 3, leaf 1 of b has index 4.
    const int ka = a.leaf[i], kb = a.leaves + b.leaf[i];
    add_pair_terms(s, errors.subj[i], ka, kb, a.x[i], b.x[i], r[i], mu[ka], mu[kb]);
  }
  finish_pair_draw(a, b, errors, mu, work, gen);
}

void finish_pair_draw(const pair_tree& a, const pair_tree& b, const pair_errors& errors,
                      std::vector<double>& mu, pair_work& work, RNG& gen) {
  const int L = a.leaves + b.leaves;
  double* q = work.precision.data();
  double* c = work.linear.data();
  const bool correlated = errors.rho != 0.0;
  // Compound symmetry: the inverse covariance of subject s is
  // (I - c_s 1 1') / (sigma^2 (1 - rho)) with c_s = rho / (1 + (n_s - 1) rho).
  if (correlated) {
    for (int s = 0; s < errors.n; ++s) {
      const double cs = errors.rho / (1.0 + (errors.ni[s] - 1) * errors.rho);
      const double* u = work.subject_sums.data() + static_cast<std::size_t>(s) * L;
      for (int k = 0; k < L; ++k) {
        if (u[k] == 0.0) continue;
        c[k] -= cs * u[k] * work.subject_r[s];
        for (int l = 0; l <= k; ++l) q[k * L + l] -= cs * u[k] * u[l];
      }
    }
  }
  const double scale = 1.0 / (errors.sigma * errors.sigma * (1.0 - errors.rho));
  for (int k = 0; k < L; ++k) {
    c[k] *= scale;
    for (int l = 0; l <= k; ++l) q[k * L + l] *= scale;
    const double sd = k < a.leaves ? a.sd : b.sd;
    // The prior precision is added after scaling because the error precision must not multiply it;
    // an sd of 0.5 adds 4.
    q[k * L + k] += 1.0 / (sd * sd);
  }
  if (!cholesky(work.precision, L)) return;
  work.z.resize(L);
  for (int k = 0; k < L; ++k) work.z[k] = gen.normal();
  // With Q = F F', the draw is Q^-1 c + F'^-1 z = F'^-1 (F^-1 c + z).
  for (int k = 0; k < L; ++k) {
    // Forward substitution in place: c[l] for l < k already holds its solved value.
    double v = c[k];
    for (int l = 0; l < k; ++l) v -= q[k * L + l] * c[l];
    c[k] = v / q[k * L + k];
  }
  for (int k = L - 1; k >= 0; --k) {
    double v = c[k] + work.z[k];
    // Working down from the last leaf, mu[l] for l > k is already the new draw, and q[l * L + k]
    // reads F' from the lower triangle.
    for (int l = k + 1; l < L; ++l) v -= q[l * L + k] * mu[l];
    mu[k] = v / q[k * L + k];
  }
}
