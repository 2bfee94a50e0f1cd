// The error structures the sampler is parameterised by. Each says what a tree update needs
// to know of the errors, how the error variance (and correlation) are drawn, what else is recorded per iteration,
// and whether the residual bookkeeping is checked as trees are taken out and put back.
#ifndef QUORVANE_SAMPLER_ERRORS_H
#define QUORVANE_SAMPLER_ERRORS_H

#include "hyper/variance.h"
#include "sampler/moves.h"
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

  /// What a tree update needs to know of the errors.
  error_structure structure() const { return error_structure::independent(); }
  void update_variance(double& sigma, double& nu, double& lambda, data_info& di, RNG& gen) {
    update_sigma_ind(sigma, nu, lambda, di, gen);
  }
  /// With the error sd fixed (binary outcomes) there is nothing to draw.
  void update_correlation(double, data_info&, RNG&) {}
  void record(int, fit_record&) const {}
};

/// Errors of one subject share the correlation rho and the variance sigma^2; subjects are
/// independent. rho is chain state, drawn after sigma in every iteration.
struct compound_symmetry {
  static constexpr bool checks_residuals = false;
  static constexpr bool has_rho = true;
  static constexpr bool sums_leaves = false;
  double rho;
  // Draw rho by slice sampling instead of the fixed random walk.
  bool slice_rho = false;

  explicit compound_symmetry(double rho_init, bool slice = false)
      : rho(rho_init), slice_rho(slice) {}

  /// What a tree update needs to know of the errors, at the current rho.
  error_structure structure() const { return error_structure::compound(rho); }
  void update_variance(double& sigma, double& nu, double& lambda, data_info& di, RNG& gen) {
    update_sigma_cs(sigma, rho, nu, lambda, di, gen);
    update_correlation(sigma, di, gen);
  }
  /// rho alone, given the error sd (with binary outcomes, fixed; the residuals are latent).
  void update_correlation(double sigma, data_info& di, RNG& gen) {
    if (slice_rho) {
      update_rho_slice(rho, sigma, di, gen);
    } else {
      update_rho(rho, sigma, di, gen);
    }
  }
  void record(int iter, fit_record& rec) const { rec.record_rho(iter, rho); }
};

#endif
