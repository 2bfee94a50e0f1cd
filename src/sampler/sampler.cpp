#include "sampler/sampler.h"

#include <algorithm>
#include <cmath>

#include "hyper/splitting.h"
#include "model/console.h"
#include "model/value_bins.h"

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
      blocks_(extra.threads),
      prob_rc_(settings.prob_rc) {
  if (extra.tree_moves) move_mix_ = extended_tree_moves();
  move_mix_.cut = extra.cut_moves;
  allocate_state();
  if (extra.probit) start_latent();
  build_prior_records();
  if (has_variance()) start_variance();
  start_shrinkage();
  if (!extra.linear_basis.empty()) start_linear();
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
  di_train_.blocks = &blocks_;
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
    tp.alpha = extra_.tree_base;
    tp.beta = extra_.tree_power;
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
  // Binary outcomes: the latent error sd is the scale (the latent outcomes are not data).
  double s_y = extra_.probit ? extra_.latent_sd : std::sqrt(ss / (N - 1));
  outcome_sd_ = s_y;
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
          coef_[static_cast<std::size_t>(j) * data_.N + i] += mu;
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
  set_residuals();
  lay_out_columns();
}

// Residuals and their per-subject sums from the outcome and the fit.
template <class Errors>
void sampler<Errors>::set_residuals() {
  std::fill(r_sum_.begin(), r_sum_.end(), 0.0);
  std::fill(r2_sum_.begin(), r2_sum_.end(), 0.0);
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
  warm_start(extra_.warm_start);
  clock_.on = extra_.time_passes;
  for (int iter = 0; iter < T_; ++iter) {
    const pass_timer timer(clock_, pass_clock::iteration);
    iterate(iter, rec);
  }
  rec.passes = clock_;
  rec.finish();
  return rec;
}

// One iteration: progress line; testing fits from the first sampling iteration on; latent
// outcomes (binary fits); the trees and splitting probabilities of every ensemble; ridge and
// pair moves; linear trends and their scales; split counts; error variance (and correlation); shrinkage scales; the draw, at the saved
// iterations; progress.
template <class Errors>
void sampler<Errors>::iterate(int iter, fit_record& rec) {
  int burn = settings_.burn;
  if (settings_.verbose) print_progress(iter);
  if (iter == burn && data_.N_test >= 1) start_testing_fits();
  track_test_ = iter >= burn && data_.N_test >= 1;
  if (extra_.probit) draw_latent();
  for (int j = 0; j < p_; ++j) update_ensemble(j, iter, rec);
  // The pair step reads the residual alone; the ridge step reads the coefficients.
  if (extra_.ridge_moves) {
    form_state();
    ridge_step(iter);
  }
  if (extra_.pair_moves > 0) pair_step(iter);
  form_state();
  if (linear_.size() > 0) linear_step();
  rec.record_var_count(iter, var_count_);
  update_errors();
  rec.record_sigma(iter, sigma_);
  errors_.record(iter, rec);
  if (has_variance()) variance_step(iter, rec);
  update_shrinkage(shrink_, trees_, tree_pi_, M_, gen_);
  if (extra_.scale_moves) scale_step(iter);
  rec.record_shrinkage(iter, shrink_);
  if (iter >= burn && (iter - burn) % settings_.thin == 0) {
    save_draw((iter - burn) / settings_.thin, rec);
  }
  if (extra_.progress != nullptr) report_progress(iter);
}

// A lean chain's proposal for the first update of tree m of ensemble j, and, when the update
// weighs it by its rule's left side, what the pass that takes the tree out is to form: the
// observations of the leaf to split (grow) or of the nog's two leaves (change) that the rule
// sends left, told apart by the bins of the modifier's values.
template <class Errors>
void sampler<Errors>::propose_first_update(int j, int m, int iter) {
  split_.active = false;
  split_.formed = false;
  if (!lean_) return;
  tree_move move{trees_[j][m],     j,        tree_sigma(iter), errors_.structure(),
                 ss_train_[j][m], ss_test_[j][m], di_train_, di_test_, tree_pi_[j], gen_,
                 move_buffers_,   &leaf_sums_};
  move.sums_by_difference = true;
  proposal_ = propose_tree_update(move, move_mix_);
  if (value_bins_ == 0 || !weighs_left_of(move, proposal_)) return;
  const rule_t& rule = proposal_.rule;
  split_.active = true;
  split_.j = j;
  split_.m = m;
  split_.var = rule.aa_var;
  split_.c = rule.c;
  split_.below = cutpoint_bin(
      bin_low_.data() + static_cast<std::size_t>(rule.aa_var) * value_bins_, value_bins_, rule.c);
  const int node = proposal_.node->get_nid();
  split_.target_ids.clear();
  if (proposal_.what == tree_proposal::kind::grow) {
    split_.target_ids.push_back(node);
  } else {
    split_.target_ids.push_back(2 * node);
    split_.target_ids.push_back(2 * node + 1);
  }
}

// Each tree is fitted to the partial residual of all other trees: take it out, update it
// (tree_updates times, one update after the other), put its new leaf values back. The
// splitting probabilities then follow the split counts. After every tree a pending
// interrupt is looked for (at most ten times a second), so a quiet fit stops as promptly as
// one that prints progress.
//
// In a lean chain the first update of every tree draws its proposal before the pass that
// takes the tree out (the pass draws nothing, so the draws keep their order), and that pass
// also forms the proposed rule's left side, which the update then does not form itself.
template <class Errors>
void sampler<Errors>::update_ensemble(int j, int iter, fit_record& rec) {
  n_accept_[j] = 0;
  propose_first_update(j, 0, iter);
  remove_tree(j, 0);
  for (int m = 0; m < M_; ++m) {
    // The products x_j * rp the pass that took the tree out left behind, for the moves'
    // sums over new leaves; valid only until the tree goes back. Lean passes leave none:
    // the moves then multiply the covariate and the residual themselves.
    if (Errors::sums_leaves && !lean_) di_train_.xr_terms = xr_terms_.data();
    for (int k = 0; k < extra_.tree_updates; ++k) {
      tree_move move{trees_[j][m],     j,        tree_sigma(iter), errors_.structure(),
                     ss_train_[j][m], ss_test_[j][m], di_train_, di_test_, tree_pi_[j], gen_,
                     move_buffers_,   Errors::sums_leaves ? &leaf_sums_ : nullptr};
      move.sums_by_difference = lean_;
      int accept = 0;
      if (k == 0 && lean_) {
        const rule_left* left = split_.active && split_.formed ? &split_.left : nullptr;
        split_.active = false;
        accept = complete_tree_update(move, proposal_, left);
      } else {
        accept = update_tree(move, move_mix_);
      }
      n_accept_[j] += accept;
      if (accept == 0) continue;
      leaves_changed(j, m, move.changed, move.accepted_sums);
      // The next update starts from the new leaves' sums at the same partial residual
      // (they live in the move's buffers, which that update overwrites).
      if (k + 1 < extra_.tree_updates && move.accepted_sums != nullptr) {
        leaf_sums_ = *move.accepted_sums;
      }
    }
    di_train_.xr_terms = nullptr;
    poll_interrupt_();
    if (m + 1 < M_) {
      propose_first_update(j, m + 1, iter);
      restore_and_remove_next(j, m);
    } else {
      restore_tree(j, m);
    }
  }
  if (settings_.sparse) {
    const double share = extra_.exchange_moves;
    if (share > 0.0 && (share >= 1.0 || gen_.uniform(0.0, 1.0) < share)) exchange_step(j, iter);
    int R = data_.R;
    update_theta_u(theta_[j], u_[j], var_count_[j], R, settings_.a_u, settings_.b_u, gen_);
    rec.record_theta(iter, j, theta_[j]);
  }
}

// Tempering: early in the warm-up the moves see the likelihood raised to a power below one,
// which for Gaussian errors is the error sd divided by the power's square root. Splits then
// need stronger evidence, so the trees grow into the fit gradually instead of fixing
// spurious structure early; the error variance itself is always drawn untempered.
template <class Errors>
double sampler<Errors>::tree_sigma(int iter) const {
  const int span = std::min(extra_.temper, settings_.burn);
  if (iter >= span) return sigma_;
  constexpr double kTemperStart = 0.1;
  const double power = kTemperStart + (1.0 - kTemperStart) * iter / span;
  return sigma_ / std::sqrt(power);
}

template <class Errors>
void sampler<Errors>::save_draw(int s, fit_record& rec) {
  rec.record_accept(s, n_accept_);
  if (settings_.save_trees) rec.record_trees(s, trees_, tree_pi_, set_str_);
  if (has_variance()) {
    rec.record_variance_trees(s, var_trees_, var_pi_, set_str_);
    // The fit on the outcome's own scale: the running fit is that of the reweighted rows.
    if (linear_.size() > 0) {
      add_linear_parts();
    } else {
      fit_out_ = fit_;
    }
    for (int i = 0; i < data_.N; ++i) fit_out_[i] /= row_scale_[i];
    rec.record_train(s, fit_out_, linear_.size() > 0 ? coef_out_ : coef_);
    if (linear_.size() > 0) rec.record_linear(s, linear_.gamma);
  } else if (linear_.size() > 0) {
    add_linear_parts();
    rec.record_train(s, fit_out_, coef_out_);
    rec.record_linear(s, linear_.gamma);
  } else {
    rec.record_train(s, fit_, coef_);
  }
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

template <class Errors>
std::size_t sampler<Errors>::list_storage() const {
  std::size_t room = 0;
  for (const auto* maps : {&ss_train_, &ss_test_}) {
    for (const auto& ensemble : *maps) {
      for (const suff_stat_map& leaves : ensemble) {
        for (const auto& leaf : leaves) room += leaf.second.capacity();
      }
    }
  }
  return room;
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
  sampler<compound_symmetry> chain(data, settings, compound_symmetry(rho_init, extra.slice_rho), extra);
  return chain.run();
}
