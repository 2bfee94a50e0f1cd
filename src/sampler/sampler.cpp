#include "sampler/sampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hyper/splitting.h"
#include "model/console.h"

template <class Errors>
sampler<Errors>::sampler(fit_data& data, const chain_settings& settings, const Errors& errors,
                         const fit_settings& extra)
    : data_(data),
      settings_(settings),
      extra_(extra),
      errors_(errors),
      p_(data.p),
      M_(settings.M),
      T_(settings.total_iterations()),
      prob_rc_(settings.prob_rc) {
  allocate_state();
  build_prior_records();
  start_shrinkage();
  plant_trees();
  start_residuals();
}

// ---- set-up -------------------------------------------------------------------------------

template <class Errors>
void sampler<Errors>::allocate_state() {
  const fit_data& d = data_;
  fit_.assign(d.N, 0.0);
  coef_.assign(static_cast<std::size_t>(d.N) * p_, 0.0);
  rp_.assign(d.N, 0.0);
  r_sum_.assign(d.n, 0.0);
  r2_sum_.assign(d.n, 0.0);
  fit_test_.assign(std::max(d.N_test, 1), 0.0);
  coef_test_.assign(std::max(static_cast<std::size_t>(d.N_test) * p_, std::size_t{1}), 0.0);
  n_accept_.assign(p_, 0);

  di_train_ = data_info();
  di_train_.N = d.N;
  di_train_.n = d.n;
  di_train_.p = d.p;
  di_train_.R = d.R;
  di_train_.R_cont = d.R_cont;
  di_train_.R_cat = d.R_cat;
  di_train_.subj_id = d.subj_id;
  di_train_.ni = d.ni;
  di_train_.x = d.x;
  di_train_.z_cont = d.z_cont;
  di_train_.z_cat = d.z_cat;
  di_train_.rp = rp_.data();
  di_train_.r_sum = r_sum_.data();
  di_train_.r2_sum = r2_sum_.data();
  di_test_ = data_info();
  if (d.N_test >= 1) {
    di_test_.N = d.N_test;
    di_test_.p = d.p;
    di_test_.R = d.R;
    di_test_.R_cont = d.R_cont;
    di_test_.R_cat = d.R_cat;
    di_test_.x = d.x_test;
    di_test_.z_cont = d.z_cont_test;
    di_test_.z_cat = d.z_cat_test;
  }
}

// One prior record per ensemble: shared settings by pointer, the ensemble's own splitting
// probabilities, split counts and random-combination probability by pointer, sigma_mu held.
template <class Errors>
void sampler<Errors>::build_prior_records() {
  fit_data& d = data_;
  theta_.assign(p_, std::vector<double>(d.R, 1.0 / d.R));
  var_count_.assign(p_, std::vector<int>(d.R, 0));
  u_.assign(p_, 1.0 / (d.R + 1));
  bool rc_on = settings_.rc_split && d.R_cont >= 1;
  theta_rc_.assign(p_, rc_on && d.R_cont >= 2 ? 2.0 / d.R_cont : 0.0);
  tree_pi_.assign(p_, tree_prior_info());
  for (int j = 0; j < p_; ++j) {
    tree_prior_info& tp = tree_pi_[j];
    tp.theta = &theta_[j];
    tp.var_count = &var_count_[j];
    tp.unif_cuts = d.unif_cuts.data();
    if (d.R_cont >= 1) {
      tp.cutpoints = &d.cutpoints;
      if (settings_.rc_split) {
        tp.rc_split = true;
        tp.prob_rc = &prob_rc_;
        tp.theta_rc = &theta_rc_[j];
      }
    }
    if (d.R_cat >= 1) {
      tp.cat_levels = &d.cat_levels;
      tp.edges = &d.edges;
      tp.K = &d.K;
      tp.graph_split = d.graph_split.data();
    }
    tp.sigma_mu = 1.0 / std::sqrt(static_cast<double>(M_));
  }
}

// The global scale starts from the outcome's spread, shared out over a guess p0 of the
// number of coefficients that vary.
template <class Errors>
void sampler<Errors>::start_shrinkage() {
  int N = data_.N;
  double y_bar = 0.0;
  for (int i = 0; i < N; ++i) y_bar += data_.y[i];
  y_bar /= N;
  double ss = 0.0;
  for (int i = 0; i < N; ++i) ss += (data_.y[i] - y_bar) * (data_.y[i] - y_bar);
  double s_y = std::sqrt(ss / (N - 1));
  int p0 = p_ < 8 ? 1 : (p_ < 40 ? p_ / 4 : 10);
  double r = p_ - p0 >= 2 ? static_cast<double>(p0) / (p_ - p0) : static_cast<double>(p0);
  shrink_.tau0 = r * s_y / std::sqrt(static_cast<double>(N));
  shrink_.tau = std::max(shrink_.tau0, 0.01);
  shrink_.c2 = 4.0;
  shrink_.lambda.assign(p_, 1.0);
  shrink_.mu2_sum.assign(p_, 0.0);
  shrink_.leaf_count.assign(p_, 0);
  for (int j = 0; j < p_; ++j) {
    tree_pi_[j].sigma_mu = leaf_scale(shrink_.tau, shrink_.lambda[j], shrink_.c2, M_);
  }
}

template <class Errors>
void sampler<Errors>::plant_trees() {
  trees_.assign(p_, std::vector<tree>(M_));
  ss_train_.assign(p_, std::vector<suff_stat_map>(M_));
  ss_test_.assign(p_, std::vector<suff_stat_map>(M_));
  for (int j = 0; j < p_; ++j) {
    for (int m = 0; m < M_; ++m) {
      tree& t = trees_[j][m];
      tree_traversal(ss_train_[j][m], t, di_train_);
      for (auto& [nid, obs] : ss_train_[j][m]) {
        double mu = t.get_ptr(nid)->mu;
        for (int i : obs) {
          fit_[i] += mu * data_.x[j + p_ * i];
          coef_[i * p_ + j] += mu;
        }
      }
      if (data_.N_test >= 1) {
        tree_traversal(ss_test_[j][m], t, di_test_);
        add_testing_contribution(j, m, 1.0);
      }
    }
  }
}

template <class Errors>
void sampler<Errors>::start_residuals() {
  for (int i = 0; i < data_.N; ++i) {
    rp_[i] = data_.y[i] - fit_[i];
    int s = data_.subj_id[i];
    r_sum_[s] += rp_[i];
    r2_sum_[s] += rp_[i] * rp_[i];
  }
}

// ---- the chain ---------------------------------------------------------------------------

template <class Errors>
fit_record sampler<Errors>::run() {
  fit_record rec(data_, settings_, Errors::has_rho, extra_);
  for (int iter = 0; iter < T_; ++iter) iterate(iter, rec);
  rec.finish();
  return rec;
}

// One iteration: progress line; testing fits from the first sampling iteration on; the trees
// and splitting probabilities of every ensemble; split counts; error variance (and
// correlation); shrinkage scales; the draw, at the saved iterations; progress.
template <class Errors>
void sampler<Errors>::iterate(int iter, fit_record& rec) {
  int burn = settings_.burn;
  if (settings_.verbose) print_progress(iter);
  if (iter == burn && data_.N_test >= 1) start_testing_fits();
  track_test_ = iter >= burn && data_.N_test >= 1;
  for (int j = 0; j < p_; ++j) update_ensemble(j, iter, rec);
  rec.record_var_count(iter, var_count_);
  errors_.update_variance(sigma_, settings_.sigma_nu, settings_.sigma_lambda, di_train_, gen_);
  rec.record_sigma(iter, sigma_);
  errors_.record(iter, rec);
  update_shrinkage(shrink_, trees_, tree_pi_, M_, gen_);
  if (extra_.scale_moves) scale_step(iter);
  rec.record_shrinkage(iter, shrink_);
  if (iter >= burn && (iter - burn) % settings_.thin == 0) {
    save_draw((iter - burn) / settings_.thin, rec);
  }
  if (extra_.progress != nullptr) report_progress(iter);
}

// Each tree is fitted to the partial residual of all other trees: take it out, update it,
// put its new leaf values back. The splitting probabilities then follow the split counts.
// After every tree a pending interrupt is looked for (at most ten times a second), so a
// quiet fit stops as promptly as one that prints progress.
template <class Errors>
void sampler<Errors>::update_ensemble(int j, int iter, fit_record& rec) {
  n_accept_[j] = 0;
  for (int m = 0; m < M_; ++m) {
    remove_tree(j, m);
    int accept = 0;
    errors_.update_tree(trees_[j][m], accept, j, sigma_, ss_train_[j][m], ss_test_[j][m], di_train_,
                        di_test_, tree_pi_[j], gen_, leaf_sums_);
    n_accept_[j] += accept;
    restore_tree(j, m);
    poll_interrupt_();
  }
  if (settings_.sparse) {
    int R = data_.R;
    update_theta_u(theta_[j], u_[j], var_count_[j], R, settings_.a_u, settings_.b_u, gen_);
    rec.record_theta(iter, j, theta_[j]);
  }
}

template <class Errors>
void sampler<Errors>::save_draw(int s, fit_record& rec) {
  rec.record_accept(s, n_accept_);
  if (settings_.save_trees) rec.record_trees(s, trees_, tree_pi_, set_str_);
  rec.record_train(s, fit_, coef_);
  if (data_.N_test >= 1) rec.record_test(s, fit_test_, coef_test_);
}

template <class Errors>
void sampler<Errors>::print_progress(int iter) {
  int burn = settings_.burn;
  int every = settings_.print_every;
  const char* phase = nullptr;
  int shown = iter;
  if (iter < burn && iter % every == 0) {
    phase = "Warmup";
  } else if (iter == burn || (iter > burn && iter % every == 0)) {
    phase = "Sampling";
  } else if (iter > burn && iter == T_ - 1) {
    phase = "Sampling";
    shown = iter + 1;
  }
  if (phase == nullptr) return;
  quorvane::console() << "  MCMC Iteration: " << shown << " of " << T_ << "; " << phase
                      << std::endl;
  quorvane::check_user_interrupt();
}

template <class Errors>
void sampler<Errors>::report_progress(int iter) {
  int done = iter + 1;
  if (done % extra_.progress_every != 0 && done != T_) return;
  extra_.progress->report(done, T_);
  quorvane::check_user_interrupt();
}

// ---- taking one tree out of the fit and putting it back --------------------------------

namespace {

// The bookkeeping is exact up to rounding; the tolerance follows the outcome's magnitude
// so that a large outcome does not fail through rounding alone. NaN never fails.
inline void check_residual(double rp, double y, double fit, const char* message) {
  const double gap = std::fabs(rp - (y - fit));
  if (gap <= 1e-12) return;  // within the tolerance at the smallest scale, 1
  double scale = std::max({1.0, std::fabs(y), std::fabs(fit)});
  if (gap > 1e-12 * scale) throw std::runtime_error(message);
}

}  // namespace

template <class Errors>
void sampler<Errors>::remove_tree(int j, int m) {
  tree& t = trees_[j][m];
  const double* x = data_.x;
  const double* y = data_.y;
  const int* subj = data_.subj_id;
  const int p = p_;
  double *fit = fit_.data(), *rp = rp_.data(), *coef = coef_.data();
  double *r_sum = r_sum_.data(), *r2_sum = r2_sum_.data();
  leaf_sums_.clear();
  for (auto& [nid, obs] : ss_train_[j][m]) {
    const double mu = t.get_ptr(nid)->mu;
    // The leaf's sums of x^2 and x * (new partial residual), as the moves would form them.
    double xx = 0.0;
    double xr = 0.0;
    for (int i : obs) {
      const double xj = x[j + p * i];
      const double d = mu * xj;
      const double f = fit[i] - d;
      const double r = rp[i] + d;
      fit[i] = f;
      rp[i] = r;
      if constexpr (Errors::checks_residuals) {
        check_residual(r, y[i], f,
                       "after removing fit of single tree, something is wrong with residual");
      }
      coef[i * p + j] -= mu;
      const int s = subj[i];
      r_sum[s] += d;
      r2_sum[s] += mu * (2.0 * xj) * r - d * d;  // (r + d)^2 - r^2, with r + d new
      if constexpr (Errors::sums_leaves) {
        xx += xj * xj;
        xr += xj * r;
      }
    }
    if constexpr (Errors::sums_leaves) leaf_sums_.push_back({nid, xx, xr});
  }
  if (track_test_) add_testing_contribution(j, m, -1.0);
}

template <class Errors>
void sampler<Errors>::restore_tree(int j, int m) {
  tree& t = trees_[j][m];
  const double* x = data_.x;
  const double* y = data_.y;
  const int* subj = data_.subj_id;
  const int p = p_;
  double *fit = fit_.data(), *rp = rp_.data(), *coef = coef_.data();
  double *r_sum = r_sum_.data(), *r2_sum = r2_sum_.data();
  for (auto& [nid, obs] : ss_train_[j][m]) {
    const double mu = t.get_ptr(nid)->mu;
    for (int i : obs) {
      const double xj = x[j + p * i];
      const double d = mu * xj;
      const int s = subj[i];
      const double r_old = rp[i];
      r2_sum[s] += d * d - mu * (2.0 * xj) * r_old;  // (r - d)^2 - r^2, with r old
      r_sum[s] -= d;
      const double f = fit[i] + d;
      const double r = r_old - d;
      fit[i] = f;
      rp[i] = r;
      if constexpr (Errors::checks_residuals) {
        check_residual(r, y[i], f,
                       "after restoring fit of single tree, something is wrong with residual");
      }
      coef[i * p + j] += mu;
    }
  }
  if (track_test_) add_testing_contribution(j, m, 1.0);
}

template <class Errors>
void sampler<Errors>::add_testing_contribution(int j, int m, double sign) {
  tree& t = trees_[j][m];
  const double* x = data_.x_test;
  for (auto& [nid, obs] : ss_test_[j][m]) {
    double mu = t.get_ptr(nid)->mu;
    for (int i : obs) {
      if (sign > 0) {
        fit_test_[i] += mu * x[j + p_ * i];
        coef_test_[i * p_ + j] += mu;
      } else {
        fit_test_[i] -= mu * x[j + p_ * i];
        coef_test_[i * p_ + j] -= mu;
      }
    }
  }
}

// From the first sampling iteration on the testing fits follow the trees; they start from
// the trees as they stand.
template <class Errors>
void sampler<Errors>::start_testing_fits() {
  for (int j = 0; j < p_; ++j) {
    for (int m = 0; m < M_; ++m) add_testing_contribution(j, m, 1.0);
  }
}

template class sampler<independent_errors>;
template class sampler<compound_symmetry>;

fit_record fit_independent(fit_data& data, const chain_settings& settings,
                           const fit_settings& extra) {
  sampler<independent_errors> chain(data, settings, independent_errors(), extra);
  return chain.run();
}

fit_record fit_compound_symmetry(fit_data& data, const chain_settings& settings, double rho_init,
                                 const fit_settings& extra) {
  sampler<compound_symmetry> chain(data, settings, compound_symmetry(rho_init), extra);
  return chain.run();
}
