// The joint moves of the shrinkage scales with their leaves, as a step of the chain: each
// local scale in turn, then the global scale (and, when asked, the slab variance). The likelihood ratio of a proposal is that of
// the fit in which every coefficient function beta_j is multiplied by its factor k_j; on
// acceptance the leaves, coefficients, fits and residual sums are rescaled and recomputed.
#include <algorithm>
#include <cstddef>
#include <cmath>
#include <vector>

#include "hyper/scale_move.h"
#include "hyper/shrinkage.h"
#include "sampler/sampler.h"

namespace {

// Multiplies column j of the N x p coefficients by k[j] wherever k[j] differs from 1.
void rescale_columns(const std::vector<double>& k, double* coef, int N, int p) {
  const std::size_t n = N;
  for (int j = 0; j < p; ++j) {
    if (k[j] == 1.0) continue;
    double* column = coef + j * n;
    for (std::size_t i = 0; i < n; ++i) column[i] *= k[j];
  }
}

}  // namespace

// fit[i] = sum_j x[j + p i] coef[j N + i] for N observations (coefficients by column).
void refit(const double* x, const double* coef, int N, int p, double* fit) {
  const std::size_t n = N;
  for (std::size_t i = 0; i < n; ++i) {
    double f = 0.0;
    for (std::size_t j = 0; j < static_cast<std::size_t>(p); ++j) f += x[j + p * i] * coef[j * n + i];
    fit[i] = f;
  }
}

template <class Errors>
void sampler<Errors>::scale_step(int iter) {
  if (static_cast<int>(scale_tuning_.local_step.size()) != p_) {
    scale_tuning_ = scale_move_tuning(p_);
  }
  const int N = data_.N;
  double rho = 0.0;
  if constexpr (Errors::has_rho) rho = errors_.rho;
  // Work space of the likelihood ratios, kept from iteration to iteration.
  std::vector<double>& delta = scale_delta_;
  std::vector<double>& work = scale_work_;
  delta.resize(N);
  std::vector<double> k;
  // The fitted values move by delta_i = sum_j (k_j - 1) x_ij beta_j(z_i).
  auto log_lik_ratio = [&](const std::vector<double>& factors) {
    std::fill(delta.begin(), delta.end(), 0.0);
    for (int j = 0; j < p_; ++j) {
      double a = factors[j] - 1.0;
      if (a == 0.0) continue;
      const double* x_j = x_col_.data() + static_cast<std::size_t>(j) * N;
      const double* beta_j = coef_.data() + static_cast<std::size_t>(j) * N;
      for (int i = 0; i < N; ++i) delta[i] += a * x_j[i] * beta_j[i];
    }
    return log_lik_shift(rp_.data(), delta.data(), data_.subj_id, data_.ni, data_.n, N, rho,
                         tree_sigma(iter), work);
  };
  const bool warm_up = iter < settings_.burn;
  for (int j = 0; j < p_; ++j) {
    double& step = scale_tuning_.local_step[j];
    bool accepted = move_local_scale(j, shrink_.lambda, shrink_.tau, shrink_.c2, M_, step,
                                     log_lik_ratio, k, gen_);
    if (accepted) {
      rescale_ensembles(k);
      ++scale_tuning_.local_accepted[j];
    }
    if (warm_up) scale_move_tuning::adapt(step, accepted, iter);
  }
  bool accepted = move_global_scale(shrink_.tau, shrink_.lambda, shrink_.c2, M_, shrink_.tau0,
                                    scale_tuning_.global_step, log_lik_ratio, k, gen_);
  if (accepted) {
    rescale_ensembles(k);
    ++scale_tuning_.global_accepted;
  }
  if (warm_up) scale_move_tuning::adapt(scale_tuning_.global_step, accepted, iter);
  // tau against the lambdas: the leaves and the fit stay as they are.
  accepted = move_scale_exchange(shrink_.tau, shrink_.lambda, shrink_.tau0,
                                 scale_tuning_.exchange_step, gen_);
  if (accepted) ++scale_tuning_.exchange_accepted;
  if (warm_up) scale_move_tuning::adapt(scale_tuning_.exchange_step, accepted, iter);
  if (extra_.slab_moves) {
    accepted = move_slab_scale(shrink_.c2, shrink_.tau, shrink_.lambda, M_,
                               scale_tuning_.slab_step, log_lik_ratio, k, gen_);
    if (accepted) {
      rescale_ensembles(k);
      ++scale_tuning_.slab_accepted;
    }
    if (warm_up) scale_move_tuning::adapt(scale_tuning_.slab_step, accepted, iter);
  }
  if (extra_.slab_exchange) {
    accepted = move_slab_exchange(shrink_.c2, shrink_.lambda, shrink_.tau, shrink_.mu2_sum,
                                  shrink_.leaf_count, M_, scale_tuning_.slab_exchange_step, gen_);
    if (accepted) ++scale_tuning_.slab_exchange_accepted;
    if (warm_up) scale_move_tuning::adapt(scale_tuning_.slab_exchange_step, accepted, iter);
  }
  for (int j = 0; j < p_; ++j) {
    tree_pi_[j].sigma_mu = leaf_scale(shrink_.tau, shrink_.lambda[j], shrink_.c2, M_);
  }
}

// Multiplies every leaf of ensemble j by k[j], and the coefficients with them; the fits,
// residuals and per-subject residual sums are then computed afresh from the coefficients,
// so that they carry no accumulated rounding from the rescaling.
template <class Errors>
void sampler<Errors>::rescale_ensembles(const std::vector<double>& k) {
  std::vector<tree*> bots;
  for (int j = 0; j < p_; ++j) {
    if (k[j] == 1.0) continue;
    for (tree& t : trees_[j]) {
      bots.clear();
      t.get_bots(bots);
      for (tree* leaf : bots) leaf->mu *= k[j];
    }
    shrink_.mu2_sum[j] *= k[j] * k[j];
  }
  rescale_columns(k, coef_.data(), data_.N, p_);
  if (track_test_) rescale_columns(k, coef_test_.data(), data_.N_test, p_);
  refresh_fit();
}

// The fits, residuals and per-subject residual sums computed afresh from the coefficients
// (and the testing fits, while they are tracked).
template <class Errors>
void sampler<Errors>::refresh_fit() {
  const int N = data_.N;
  refit(data_.x, coef_.data(), N, p_, fit_.data());
  std::fill(r_sum_.begin(), r_sum_.end(), 0.0);
  std::fill(r2_sum_.begin(), r2_sum_.end(), 0.0);
  for (int i = 0; i < N; ++i) {
    rp_[i] = data_.y[i] - fit_[i];
    int s = data_.subj_id[i];
    r_sum_[s] += rp_[i];
    r2_sum_[s] += rp_[i] * rp_[i];
  }
  if (track_test_) refit(data_.x_test, coef_test_.data(), data_.N_test, p_, fit_test_.data());
}

template void sampler<independent_errors>::scale_step(int);
template void sampler<compound_symmetry>::scale_step(int);
template void sampler<independent_errors>::rescale_ensembles(const std::vector<double>&);
template void sampler<compound_symmetry>::rescale_ensembles(const std::vector<double>&);
template void sampler<independent_errors>::refresh_fit();
template void sampler<compound_symmetry>::refresh_fit();
