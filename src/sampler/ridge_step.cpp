// The ridge moves as a step of the chain: for every slope j, one exact draw along the
// direction that raises beta_j by d and lowers the intercept (ensemble 0) by m_j d, spread
// evenly over the leaves of all trees of both ensembles. m_j is the least-squares
// coefficient of covariate j on the intercept column, so the fit moves by d (x_j - m_j x_0),
// as little as any direction of this kind can.
#include <cstddef>
#include <vector>

#include "hyper/ridge_move.h"
#include "hyper/scale_move.h"
#include "sampler/sampler.h"

template <class Errors>
void sampler<Errors>::ridge_step(int iter) {
  const int N = data_.N;
  const std::size_t n = N;
  double rho = 0.0;
  if constexpr (Errors::has_rho) rho = errors_.rho;
  const double* x0 = x_col_.data();
  std::vector<double> delta(n), minus(n), work;
  std::vector<tree*> bots;
  auto leaf_totals = [&](int e, int& leaves, double& sum) {
    leaves = 0;
    sum = 0.0;
    for (tree& t : trees_[e]) {
      bots.clear();
      t.get_bots(bots);
      leaves += static_cast<int>(bots.size());
      for (tree* b : bots) sum += b->mu;
    }
  };
  for (int j = 1; j < p_; ++j) {
    const double* xj = x_col_.data() + static_cast<std::size_t>(j) * n;
    double cross = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      cross += xj[i] * x0[i];
      norm += x0[i] * x0[i];
    }
    if (!(norm > 0.0)) return;
    const double m = cross / norm;
    for (std::size_t i = 0; i < n; ++i) {
      delta[i] = xj[i] - m * x0[i];
      minus[i] = -delta[i];
    }
    const double sigma = tree_sigma(iter);
    const double up = log_lik_shift(rp_.data(), delta.data(), data_.subj_id, data_.ni, data_.n,
                                    N, rho, sigma, work);
    const double down = log_lik_shift(rp_.data(), minus.data(), data_.subj_id, data_.ni,
                                      data_.n, N, rho, sigma, work);
    ridge_ensemble slope{1.0 / M_, 0, 0.0, tree_pi_[j].sigma_mu};
    ridge_ensemble intercept{-m / M_, 0, 0.0, tree_pi_[0].sigma_mu};
    leaf_totals(j, slope.leaves, slope.leaf_sum);
    leaf_totals(0, intercept.leaves, intercept.leaf_sum);
    const double d = draw_ridge_step(up, down, slope, intercept, gen_);
    if (d == 0.0) continue;
    shift_ensemble(j, d / M_, d);
    shift_ensemble(0, -m * d / M_, -m * d);
    refresh_fit();
  }
}

// Adds `leaf_shift` to every leaf of ensemble j, so that coefficient j moves by
// `coef_shift` (M leaf shifts) at every training and testing observation.
template <class Errors>
void sampler<Errors>::shift_ensemble(int j, double leaf_shift, double coef_shift) {
  std::vector<tree*> bots;
  for (tree& t : trees_[j]) {
    bots.clear();
    t.get_bots(bots);
    for (tree* b : bots) b->mu += leaf_shift;
  }
  double* column = coef_.data() + static_cast<std::size_t>(j) * data_.N;
  for (int i = 0; i < data_.N; ++i) column[i] += coef_shift;
  if (track_test_) {
    double* test = coef_test_.data() + static_cast<std::size_t>(j) * data_.N_test;
    for (int i = 0; i < data_.N_test; ++i) test[i] += coef_shift;
  }
}

template void sampler<independent_errors>::ridge_step(int);
template void sampler<compound_symmetry>::ridge_step(int);
template void sampler<independent_errors>::shift_ensemble(int, double, double);
template void sampler<compound_symmetry>::shift_ensemble(int, double, double);
