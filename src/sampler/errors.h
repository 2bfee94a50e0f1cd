// The error structures the sampler is parameterised by. Each says how one tree is updated,
// how the error variance (and correlation) are drawn, what else is recorded per iteration,
// and whether the residual bookkeeping is checked as trees are taken out and put back.
#ifndef QUORVANE_SAMPLER_ERRORS_H
#define QUORVANE_SAMPLER_ERRORS_H

#include "hyper/variance.h"
#include "likelihood/moves.h"
#include "likelihood/suff_stat.h"
#include "model/records.h"
#include "model/rng.h"
#include "model/tree.h"
#include "sampler/recorder.h"

/// Independent N(0, sigma^2) errors.
struct independent_errors {
  static constexpr bool checks_residuals = true;
  static constexpr bool has_rho = false;
  // The moves read the sums of each leaf formed as the tree is taken out of the fit.
  static constexpr bool sums_leaves = true;
  tree_move_mix moves;  // grow and prune alone unless the sampler sets more

  void update_tree(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                   suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen, const leaf_sums& sums) {
    update_tree_ind(t, accept, j, sigma, ss_train, ss_test, di_train, di_test, tree_pi, gen,
                    sums, moves);
  }
  void update_variance(double& sigma, double& nu, double& lambda, data_info& di, RNG& gen) {
    update_sigma_ind(sigma, nu, lambda, di, gen);
  }
  void record(int, fit_record&) const {}
};

/// Errors of one subject share the correlation rho and the variance sigma^2; subjects are
/// independent. rho is chain state, drawn after sigma in every iteration.
struct compound_symmetry {
  static constexpr bool checks_residuals = false;
  static constexpr bool has_rho = true;
  static constexpr bool sums_leaves = false;
  double rho;
  tree_move_mix moves;  // grow and prune alone unless the sampler sets more

  explicit compound_symmetry(double rho_init) : rho(rho_init) {}

  void update_tree(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                   suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen, const leaf_sums& /*sums*/) {
    update_tree_cs(t, accept, j, rho, sigma, ss_train, ss_test, di_train, di_test, tree_pi, gen,
                   moves);
  }
  void update_variance(double& sigma, double& nu, double& lambda, data_info& di, RNG& gen) {
    update_sigma_cs(sigma, rho, nu, lambda, di, gen);
    update_rho(rho, sigma, di, gen);
  }
  void record(int iter, fit_record& rec) const { rec.record_rho(iter, rho); }
};

#endif
