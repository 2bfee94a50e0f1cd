// The Markov chain of a varying-coefficient fit, parameterised by the error structure.
// The sampler owns all chain state: p ensembles of M trees, their leaf-membership maps for
// the training and testing data, the running fits, coefficients and residual sums, and the
// hyper-parameters. Trees are taken out of and put back into the fit one at a time, so only
// the observations of that tree's leaves are touched.
#ifndef QUORVANE_SAMPLER_SAMPLER_H
#define QUORVANE_SAMPLER_SAMPLER_H

#include <cstdint>
#include <utility>
#include <vector>

#include "hyper/linear_terms.h"
#include "hyper/pair_draw.h"
#include "hyper/scale_move.h"
#include "hyper/shrinkage.h"
#include "likelihood/suff_stat.h"
#include "model/console.h"
#include "model/records.h"
#include "model/rng.h"
#include "model/tree.h"
#include "sampler/errors.h"
#include "sampler/fit_inputs.h"
#include "sampler/fit_settings.h"
#include "sampler/moves.h"
#include "sampler/pass_clock.h"
#include "sampler/recorder.h"
#include "storage/hex.h"

template <class Errors>
class sampler {
 public:
  /// Sets the chain up: residual bookkeeping, prior records, starting shrinkage scales,
  /// single-leaf trees and their maps. Draws nothing.
  sampler(fit_data& data, const chain_settings& settings, const Errors& errors,
          const fit_settings& extra = fit_settings());
  sampler(const sampler&) = delete;
  sampler& operator=(const sampler&) = delete;

  /// Runs every iteration and returns the results with their means taken.
  fit_record run();

  /// One iteration of the chain, recorded into rec.
  void iterate(int iter, fit_record& rec);

  /// Sweeps before the first iteration in which every tree in turn is regrown from its root
  /// to fit its partial residual (sampler/warm_start.h), each sweep followed by the error
  /// variance and shrinkage updates of an iteration. Nothing is recorded.
  void warm_start(int sweeps);

  int total_iterations() const { return T_; }
  const std::vector<double>& fit() const { return fit_; }
  /// Coefficient j at training observation i.
  double coef(int i, int j) const { return coef_[static_cast<std::size_t>(j) * data_.N + i]; }
  /// Per-subject sums of the residuals (the residuals themselves when every subject has one
  /// observation).
  std::vector<double> r_sum() const { return {di_train_.r_sum, di_train_.r_sum + data_.n}; }
  const std::vector<double>& r2_sum() const { return r2_sum_; }
  const std::vector<double>& residuals() const { return rp_; }
  double sigma() const { return sigma_; }
  const Errors& errors() const { return errors_; }
  std::vector<std::vector<tree>>& ensembles() { return trees_; }
  const tree_prior_info& prior(int j) const { return tree_pi_[j]; }
  const shrinkage_state& shrinkage() const { return shrink_; }
  const scale_move_tuning& scale_tuning() const { return scale_tuning_; }
  const linear_terms& linear() const { return linear_; }
  /// The linear trends' part of the fit at every training observation (empty without trends).
  const std::vector<double>& linear_fit() const { return lin_; }
  /// Observations the leaves' lists (training and testing) have room for, summed over
  /// every tree: what the lists hold in memory, in units of one observation's index.
  std::size_t list_storage() const;

 private:
  void allocate_state();
  void build_prior_records();
  void start_shrinkage();
  void plant_trees();
  void start_residuals();
  void set_residuals();

  // Binary outcomes: the latent outcomes the trees are fitted to (sampler/latent_step.cpp).
  void start_latent();
  void draw_latent();
  void update_errors();
  // Linear trends of the coefficient functions in the continuous modifiers
  // (sampler/linear_step.cpp).
  void start_linear();
  void linear_design(int i, double* d) const;
  void linear_step();
  void linear_gram();
  void apply_linear_trends();
  void add_linear_parts();
  // The error variance's trees and the rows' weights they set (sampler/variance_step.cpp).
  bool has_variance() const { return !extra_.variance_theta.empty(); }
  void start_variance();
  void variance_step(int iter, fit_record& rec);
  void shift_along_ridge();
  void sum_log_factors();
  void reweight_rows();

  void print_progress(int iter);
  void report_progress(int iter);
  void update_ensemble(int j, int iter, fit_record& rec);
  void save_draw(int s, fit_record& rec);
  // The per-observation passes, their column layout, leaf labels and the testing fits
  // (sampler/passes.cpp).
  void start_testing_fits();
  void lay_out_columns();
  void remove_tree(int j, int m);
  void restore_tree(int j, int m);
  void restore_and_remove_next(int j, int m);
  template <bool Single>
  void take_out_pass(int j, int m);
  template <bool Single>
  void put_back_pass(int j, int m);
  void swap_pass(int j, int m);
  template <class Values>
  void swap_observations(int j, Values done, Values next);
  void lay_out_blocks(int j, int m);
  template <class Task>
  void run_blocks(bool threaded, const Task& task);
  void spread_values(int j, int m, std::vector<double>& values);
  void start_leaf_labels();
  void label_leaves(int j, int m, int changed = 0);
  void leaves_changed(int j, int m, int changed = 0, const leaf_sums* sums = nullptr);
  bool labelled(int j, int m) const;
  const std::uint16_t* leaf_labels(int j, int m) const;
  void add_testing_contribution(int j, int m, double sign);
  // Lean passes (sampler/lean_passes.cpp): while the trees are updated only the residual
  // follows them; the coefficients, fits and squared residuals are formed from the trees
  // when a step reads them.
  void lean_pass(int j, int done, int next);
  template <bool Split, class Done, class Next>
  void lean_observations(int j, const Done& done, const Next& next, std::size_t L);
  void sum_leaves_from_terms(int j, int m);
  void form_state();
  void start_value_bins();
  // Lean chains: tree m of ensemble j's first update drawn before the pass that takes the
  // tree out, which then also forms the left side of the proposed rule (split_).
  void propose_first_update(int j, int m, int iter);
  // Joint moves of the shrinkage scales and their leaves (sampler/scale_step.cpp).
  void scale_step(int iter);
  /// The error sd the tree and scale moves see at iteration iter: sigma, divided by the
  /// square root of the likelihood's power while the warm-up is tempered.
  double tree_sigma(int iter) const;
  void rescale_ensembles(const std::vector<double>& k);
  void refresh_fit();
  // Two continuous modifiers exchanged in every rule of ensemble j (sampler/exchange_step.cpp).
  void exchange_step(int j, int iter);
  // Exact draws along the intercept-slope ridges (sampler/ridge_step.cpp).
  void ridge_step(int iter);
  void shift_ensemble(int j, double leaf_shift, double coef_shift);
  // Joint draws of the leaves of a slope tree and an intercept tree (sampler/pair_step.cpp).
  // A pair: slope tree m of ensemble j with intercept tree ma; their leaf ids in map order
  // (tree a's, the intercept's, then tree b's), their values and the draw's changes, and per
  // tree its leaf at each observation as an index into those (tree b's after tree a's):
  // through its labels (a table by leaf id) or, unlabelled, a table by observation.
  struct pair_trees {
    int j = 0, m = 0, ma = 0, la = 0, lb = 0;
    std::vector<int> ids_a, ids_b, slot_a, slot_b;
    const std::uint16_t* label_a = nullptr;
    const std::uint16_t* label_b = nullptr;
    std::vector<double> mu, before, change;
  };
  void pair_step(int iter);
  void index_pair(pair_trees& pair);
  void pair_pass(const pair_trees* done, pair_trees* next, const pair_errors& errors);
  template <bool Labelled>
  void pair_pass_with(const pair_trees* done, pair_trees* next, const pair_errors& errors);
  bool unit_intercept();
  void shift_test_leaves(int j, int m, const std::vector<int>& ids, const double* after,
                         const double* before);

  fit_data& data_;
  chain_settings settings_;
  fit_settings extra_;
  Errors errors_;
  int p_, M_, T_;

  data_info di_train_;
  data_info di_test_;
  std::vector<std::vector<tree>> trees_;
  std::vector<std::vector<suff_stat_map>> ss_train_;
  std::vector<std::vector<suff_stat_map>> ss_test_;
  std::vector<double> fit_, fit_test_;
  std::vector<double> coef_, coef_test_;  // N x p (N_test x p), one column per ensemble
  std::vector<double> x_col_;             // the covariates as N x p, one column per ensemble
  std::vector<double> z_col_, z_col_test_;  // the continuous modifiers, one column each
  std::vector<unsigned char> z_complete_, z_complete_test_;  // per modifier: no NaN
  std::vector<int> z_order_;  // per continuous modifier, the training observations by value
  std::vector<double> rp_, r_sum_, r2_sum_;
  bool single_obs_subjects_ = false;  // subject i is observation i alone
  // The values of the tree just updated and of the one taken out after it: by leaf id when
  // both trees are labelled, else per observation.
  std::vector<double> value_of_done_;
  std::vector<double> value_of_next_;
  // x_j[i] * rp[i] of the tree last taken out of ensemble j by the combined pass.
  std::vector<double> xr_terms_;
  // Lean passes: on when the settings ask for them and every subject is one observation
  // (independent errors); stale_ while the coefficients, fits and squared residuals lag
  // behind the trees. The bins of the tree taken out (bin_ids_), its leaves' sums per block
  // (lean_bins_), each observation's leaf slot for a tree without labels, and the tables of
  // the trees' values by leaf id when the state is formed.
  bool lean_ = false;
  bool stale_ = false;
  pass_clock clock_;
  std::vector<double> lean_bins_;
  std::vector<int> bin_ids_, lean_obs_slot_;
  std::vector<std::vector<double>> tree_tables_, pair_tables_;
  // Lean chains, per continuous modifier without missing values: each observation's bin
  // among value_bins_ bins of (nearly) equal counts in increasing value (value_bin_ by
  // variable) and each bin's smallest value (bin_low_), so that a pass tells which side of a
  // cutpoint an observation lies on from its 16-bit bin, reading the value only in the one
  // bin the cutpoint falls into.
  std::size_t value_bins_ = 0;
  std::vector<std::uint16_t> value_bin_;
  std::vector<double> bin_low_;
  // The proposal of the tree the next lean pass takes out, and the rule's left side that pass
  // forms (when `active`): the observations of the leaves marked in `target` (by bin) that
  // the rule sends left, per block.
  struct pass_split {
    bool active = false;
    int j = -1, m = -1;  // the tree
    int var = 0;
    double c = 0.0;
    int below = 0;  // the cutpoint's bin: bins below lie left of it, bins above right
    std::vector<unsigned char> target;
    std::vector<int> target_ids;  // the leaves' ids
    std::vector<rule_left> parts;  // per block
    rule_left left;
    bool formed = false;
  } split_;
  tree_proposal proposal_;
  // Per tree and training observation, the id of its leaf (sampler/passes.cpp, leaf labels).
  static constexpr int kMaxLabel = 65535;
  // Labels are kept while they take at most 512 MB (1,000,000 rows of 3 coefficients of 50
  // trees take 300 MB), else each tree's values are spread over the observations instead.
  static constexpr std::size_t kLabelBytes = std::size_t{1} << 29;
  bool use_labels_ = false;
  std::vector<std::uint16_t> labels_;
  std::vector<char> label_ok_;
  // Per tree, (leaf id, sum of x^2 over the leaf) in map order (sampler/passes.cpp).
  std::vector<std::vector<std::pair<int, double>>> leaf_xx_;
  leaf_sums leaf_sums_;  // of the tree taken out, when the error structure reads them
  // The chain's threads and whether its sums over observations go by blocks; the passes over
  // one tree's leaves run over the blocks of their lists (pass_blocks_, blocks of the leaves
  // in pass_leaves_, sums per block in block_sums_, residual checks in block_drift_).
  quorvane::block_threads blocks_;
  struct pass_leaf {
    int id;
    double mu;
    const int* obs;
  };
  std::vector<pass_leaf> pass_leaves_;
  std::vector<quorvane::list_block> pass_blocks_;
  std::size_t pass_work_ = 0;  // observations in pass_blocks_
  std::vector<leaf_sum> block_sums_;
  std::vector<char> block_drift_;
  // The pair step's work space, kept from iteration to iteration: two pairs (one applied
  // while the next is summed), the sums by block and the draw's matrices.
  pair_trees pairs_[2];
  std::vector<double> pair_block_sums_, pair_cell_sums_;
  // Lean passes over labelled pairs: the draw's changes and the cells' offsets by leaf id.
  std::vector<double> pair_change_a_, pair_change_b_;
  std::vector<std::size_t> pair_cell_a_, pair_cell_b_;
  pair_work pair_work_;
  int unit_intercept_ = -1;  // unknown until the pair step first asks
  // The scale step's change of the fit and its sums by subject (sampler/scale_step.cpp).
  std::vector<double> scale_delta_, scale_work_;
  tree_move_mix move_mix_;      // grow and prune alone unless the extended sampler adds more
  move_buffers move_buffers_;   // reused by every tree update
  std::vector<std::vector<double>> theta_;
  std::vector<std::vector<int>> var_count_;
  std::vector<double> u_;
  std::vector<double> theta_rc_;
  double prob_rc_;
  std::vector<tree_prior_info> tree_pi_;
  double sigma_ = 1.0;
  // Binary outcomes: the 0/1 outcomes, the latent ones (data_.y points at them) and the
  // observations of every subject (subject s: subject_obs_[subject_start_[s] ...]).
  std::vector<double> outcome_, latent_;
  std::vector<int> subject_obs_, subject_start_;
  // Linear trends: their state, their part of the fit (lin_), the outcome the trees are
  // fitted to (y_eff_ = y_source_ - lin_; data_.y points at it), the Gram matrix of their
  // design and, under compound symmetry, its sums per subject (one column each); the fits
  // and coefficients of a draw with the trends added.
  linear_terms linear_;
  double outcome_sd_ = 1.0;
  std::vector<double> lin_, y_eff_;
  const double* y_source_ = nullptr;
  arma::mat lin_gram_, lin_subject_;
  std::vector<double> fit_out_, coef_out_;
  // The error variance's trees: observation i's error variance is sigma^2 s_i with
  // log s_i = log_s_[i], the sum of the trees' leaf values (log factors). The coefficient
  // trees and every step after them see the outcome and the design rows multiplied by
  // row_scale_[i] = s_i^-1/2 (y_scaled_, x_scaled_; data_.y and data_.x point at them),
  // which is weighted least squares with weights 1 / s_i; y_base_ and x_base_ hold the rows
  // as given. The trees' moves read di_var_: covariate 1 (ones_) and, as the partial
  // residual, each observation's squared residual over its variance from all other factors
  // (e2_).
  std::vector<tree> var_trees_;
  std::vector<suff_stat_map> var_ss_, var_ss_test_;
  data_info di_var_, di_var_test_;
  tree_prior_info var_pi_;
  std::vector<double> var_theta_;
  std::vector<int> var_split_count_;
  factor_prior var_prior_;
  tree_move_mix var_mix_;
  std::vector<double> log_s_, row_scale_, e2_, raw2_, ones_;
  std::vector<double> x_base_, y_base_, x_scaled_, y_scaled_;
  shrinkage_state shrink_;
  scale_move_tuning scale_tuning_;
  std::vector<int> n_accept_;
  bool track_test_ = false;
  RNG gen_;
  set_str_conversion set_str_;
  quorvane::interrupt_poll poll_interrupt_;
};

/// Whether putting trees back and taking them out may run four observations at a time in
/// 256-bit registers, and forming coefficients from the trees read eight at a time with
/// 512-bit gathers, where the processor has them (the default); results are the same bit
/// for bit either way, which tests check by turning it off.
void allow_wide_lanes(bool allow);
/// Whether the processor has 512-bit gathers and allow_wide_lanes allows them.
bool wide_gathers_available();

/// Whether chains started from now on may keep per-observation leaf labels (the default) or
/// spread the trees' values over the observations instead; results are the same bit for bit.
void allow_leaf_labels(bool allow);

/// fit[i] = sum_j x[j + p i] coef[j N + i] for N observations (coefficients by column).
void refit(const double* x, const double* coef, int N, int p, double* fit);

/// Runs the whole chain with independent errors.
fit_record fit_independent(fit_data& data, const chain_settings& settings,
                           const fit_settings& extra = fit_settings());

/// Runs the whole chain with compound-symmetric errors, starting the correlation at rho_init.
fit_record fit_compound_symmetry(fit_data& data, const chain_settings& settings, double rho_init,
                                 const fit_settings& extra = fit_settings());

#endif
