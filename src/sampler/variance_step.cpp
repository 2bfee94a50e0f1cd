// The error variance's trees as a step of the chain. Observation i's error is
// N(0, sigma^2 s_i), s_i the product of H trees' leaf factors over the variance's
// modifiers (likelihood/factor_leaf.h). Given s, the rest of the model is weighted least
// squares with weights 1 / s_i: every row of the outcome and the design is multiplied by
// s_i^-1/2, so the coefficient trees, the error variance and every other step run their
// passes unchanged on the reweighted rows. Given the mean and sigma, each variance tree in
// turn is updated by the shared grow, prune and change moves with its leaves' factors
// integrated out (inverse-gamma, conjugate), then its factors drawn exactly; the rows are
// reweighted after the last tree.
#include <cmath>

#include "sampler/sampler.h"

// The trees start as single leaves of factor 1 (s = 1), so the reweighted rows start as the
// rows given and the chain's first steps are those of the fit without a variance model.
template <class Errors>
void sampler<Errors>::start_variance() {
  const std::size_t N = data_.N;
  const int H = extra_.variance_trees;
  x_base_.assign(data_.x, data_.x + N * p_);
  y_base_.assign(data_.y, data_.y + N);
  x_scaled_ = x_base_;
  y_scaled_ = y_base_;
  data_.x = x_scaled_.data();
  data_.y = y_scaled_.data();
  di_train_.x = data_.x;
  log_s_.assign(N, 0.0);
  row_scale_.assign(N, 1.0);
  e2_.assign(N, 0.0);
  raw2_.assign(N, 0.0);
  ones_.assign(N, 1.0);

  var_theta_ = extra_.variance_theta;
  double total = 0.0;
  for (double t : var_theta_) total += t;
  for (double& t : var_theta_) t /= total;
  var_split_count_.assign(data_.R, 0);
  // The coefficient trees' prior record (cutpoints, levels, graphs, tree prior) with the
  // variance's own splitting probabilities and counts; no random combinations.
  var_pi_ = tree_pi_[0];
  var_pi_.theta = &var_theta_;
  var_pi_.var_count = &var_split_count_;
  var_pi_.rc_split = false;
  var_pi_.prob_rc = nullptr;
  var_pi_.theta_rc = nullptr;
  var_prior_ = factor_prior{extra_.variance_a, extra_.variance_b};
  var_mix_ = move_mix_;
  var_mix_.cut = 0.0;  // cut moves weigh Gaussian leaves only

  di_var_ = di_train_;
  di_var_.p = 1;
  di_var_.x = ones_.data();
  di_var_.x_by_var = ones_.data();
  di_var_.rp = e2_.data();
  di_var_.r_sum = nullptr;
  di_var_.r2_sum = nullptr;
  di_var_.xr_terms = nullptr;
  di_var_.blocks = nullptr;
  di_var_test_ = data_info();
  var_trees_.assign(H, tree());
  var_ss_.assign(H, suff_stat_map());
  var_ss_test_.assign(H, suff_stat_map());
  for (int h = 0; h < H; ++h) tree_traversal(var_ss_[h], var_trees_[h], di_var_);
}

// log_s_ afresh from the trees, added in tree order.
template <class Errors>
void sampler<Errors>::sum_log_factors() {
  std::fill(log_s_.begin(), log_s_.end(), 0.0);
  for (std::size_t h = 0; h < var_trees_.size(); ++h) {
    for (const auto& [nid, obs] : var_ss_[h]) {
      const double mu = var_trees_[h].get_ptr(nid)->mu;
      for (int i : obs) log_s_[i] += mu;
    }
  }
}

template <class Errors>
void sampler<Errors>::variance_step(int iter, fit_record& rec) {
  const int N = data_.N;
  // The modifiers laid out by variable once the columns are (for splitting leaves).
  di_var_.z_cont_by_var = di_train_.z_cont_by_var;
  di_var_.z_cont_complete = di_train_.z_cont_complete;
  di_var_.z_cont_order = di_train_.z_cont_order;
  // Squared residuals on the rows' own scale, over sigma^2: rp_ holds the residual times
  // row_scale_.
  const double inv_sigma2 = 1.0 / (sigma_ * sigma_);
  for (int i = 0; i < N; ++i) {
    const double e = rp_[i] / row_scale_[i];
    raw2_[i] = e * e * inv_sigma2;
  }
  for (std::size_t h = 0; h < var_trees_.size(); ++h) {
    tree& t = var_trees_[h];
    // Tree h out: each observation's squared residual over its variance from the others.
    for (const auto& [nid, obs] : var_ss_[h]) {
      const double mu = t.get_ptr(nid)->mu;
      for (int i : obs) log_s_[i] -= mu;
    }
    for (int i = 0; i < N; ++i) e2_[i] = raw2_[i] * std::exp(-log_s_[i]);
    for (int k = 0; k < extra_.tree_updates; ++k) {
      tree_move move{t,
                     0,
                     sigma_,
                     error_structure::independent(),
                     var_ss_[h],
                     var_ss_test_[h],
                     di_var_,
                     di_var_test_,
                     var_pi_,
                     gen_,
                     move_buffers_};
      move.factors = &var_prior_;
      update_tree(move, var_mix_);
    }
    for (const auto& [nid, obs] : var_ss_[h]) {
      const double mu = t.get_ptr(nid)->mu;
      for (int i : obs) log_s_[i] += mu;
    }
  }
  shift_along_ridge();
  rec.record_sigma(iter, sigma_);
  rec.record_variance_count(iter, var_split_count_);
  reweight_rows();
}

// sigma^2 and s trade off: sigma^2 e^d with every leaf factor times e^(-d / H) leaves every
// error variance sigma^2 s_i, hence the likelihood, as it is, and only the priors tell the
// points of this ridge apart. d is drawn from their conditional along it (a generalised
// Gibbs step on a translation in log sigma^2 and the log factors, whose Jacobian is 1),
// by slice sampling from d = 0: in log sigma^2 = v the scaled inverse chi-square prior is
// (nu / 2) v - nu lambda e^-v / 2 up to a constant, and in log f = u each factor's prior
// is -a u - b e^-u; the log target of d is their sum at the shifted point. Without it the
// chain moves along the ridge only by the small steps the two conditionals allow.
template <class Errors>
void sampler<Errors>::shift_along_ridge() {
  const double H = static_cast<double>(var_trees_.size());
  const double a = var_prior_.a;
  const double nu = settings_.sigma_nu;
  const double nu_lambda = nu * settings_.sigma_lambda / (sigma_ * sigma_);
  double leaves = 0.0, b_over_f = 0.0;
  std::vector<tree*> bots;
  for (tree& t : var_trees_) {
    bots.clear();
    t.get_bots(bots);
    for (const tree* leaf : bots) {
      leaves += 1.0;
      b_over_f += var_prior_.b * std::exp(-leaf->mu);
    }
  }
  auto log_target = [&](double d) {
    return -0.5 * nu * d - 0.5 * nu_lambda * std::exp(-d) + leaves * a * d / H -
           b_over_f * std::exp(d / H);
  };
  const double d = slice1d_on_log(log_target, 0.0, gen_, 1.0, 30, -30.0, 30.0);
  sigma_ *= std::exp(0.5 * d);
  for (tree& t : var_trees_) {
    bots.clear();
    t.get_bots(bots);
    for (tree* leaf : bots) leaf->mu -= d / H;
  }
}

// The rows multiplied by s_i^-1/2 at the trees' current factors, and everything formed
// from them: the columns the passes read, the trends' Gram matrix and part of the fit, the
// fit, residuals and their sums, and the leaves' sums of squared covariates.
template <class Errors>
void sampler<Errors>::reweight_rows() {
  const std::size_t N = data_.N;
  sum_log_factors();
  for (std::size_t i = 0; i < N; ++i) {
    const double c = std::exp(-0.5 * log_s_[i]);
    row_scale_[i] = c;
    y_scaled_[i] = y_base_[i] * c;
    for (int j = 0; j < p_; ++j) x_scaled_[j + p_ * i] = x_base_[j + p_ * i] * c;
  }
  for (int j = 0; j < p_; ++j) {
    for (std::size_t i = 0; i < N; ++i) x_col_[j * N + i] = data_.x[j + p_ * i];
  }
  unit_intercept_ = -1;  // the intercept's column is now the rows' scales
  if (linear_.size() > 0) {
    linear_gram();
    apply_linear_trends();
  }
  refresh_fit();
  for (int j = 0; j < p_; ++j) {
    for (int m = 0; m < M_; ++m) leaves_changed(j, m);
  }
}

template void sampler<independent_errors>::shift_along_ridge();
template void sampler<compound_symmetry>::shift_along_ridge();
template void sampler<independent_errors>::start_variance();
template void sampler<compound_symmetry>::start_variance();
template void sampler<independent_errors>::variance_step(int, fit_record&);
template void sampler<compound_symmetry>::variance_step(int, fit_record&);
