// Settings of a fit beyond the routine's positional arguments, each with a default that
// keeps the fit exactly as the positional arguments alone describe it. The host fills the
// record from a named list; the sampler and its recorder read it.
#ifndef QUORVANE_SAMPLER_FIT_SETTINGS_H
#define QUORVANE_SAMPLER_FIT_SETTINGS_H

#include <vector>

/// Receives the progress of a chain. Implemented by the host (for instance by calling an
/// R function), so the core reports progress without writing to the console itself.
class progress_hook {
 public:
  virtual ~progress_hook() = default;
  /// `done` of `total` iterations are complete.
  virtual void report(int done, int total) = 0;
};

struct fit_settings {
  // With save_samples, keep the per-draw fits and coefficients at the training (testing)
  // observations; their means are kept either way.
  bool keep_train_draws = true;
  bool keep_test_draws = true;

  // Non-owning; when set it is called every progress_every iterations and after the last,
  // each call followed by an interrupt check, and the fit prints no lines of its own.
  progress_hook* progress = nullptr;
  int progress_every = 1;

  // After the shrinkage update of every iteration, also move each local scale and then the
  // global scale jointly with the leaf values they govern (hyper/scale_move.h).
  bool scale_moves = false;
  // With scale_moves, also move the slab variance c2 jointly with every leaf value.
  bool slab_moves = false;
  // With scale_moves, also move c2 against every lambda_j so that each ensemble's leaf scale
  // stays as it is (hyper/scale_move.h, move_slab_exchange).
  bool slab_exchange = false;

  // Sweeps of regrowing every tree from its root before the first iteration; 0 for none.
  int warm_start = 0;
  // Every tree update also mixes in change moves (sampler/moves.h, extended_tree_moves).
  bool tree_moves = false;
  // The within-subject correlation is drawn by slice sampling on its logit.
  bool slice_rho = false;
  // Warm-up iterations over which the tree and scale moves see a tempered likelihood, its
  // power rising linearly from kTemperStart to 1 (sampler.h, tree_sigma); 0 for none. Only
  // the warm-up is tempered, so the kept draws come from the untempered chain.
  int temper = 0;
  // After the trees of every iteration, draw each slope together with the intercept
  // (ensemble 0) along the direction that keeps their fit nearly unchanged
  // (hyper/ridge_move.h). Meant for designs whose first column is the intercept.
  bool ridge_moves = false;
  // After the trees (and ridge moves) of every iteration, draw the leaves of this many trees
  // of every slope ensemble (at most all of them, in turn over iterations), each jointly
  // with those of one intercept tree (ensemble 0), exactly from their conditional
  // (hyper/pair_draw.h); 0 for none.
  int pair_moves = 0;
  // Share of the tree updates that redraw a nog's continuous cutpoint from its conditional
  // (cut moves, sampler/moves.h); 0 for none.
  double cut_moves = 0.0;
  // Metropolis-Hastings updates of each tree while it is out of the fit, one after the
  // other (each followed by a draw of the tree's leaves); 1 is the chain as first written.
  int tree_updates = 1;
  // With the sparsity prior, the probability that, after the trees of an ensemble, two of
  // its continuous modifiers are proposed to exchange places in all its rules
  // (sampler/exchange_step.cpp); 0 for never.
  double exchange_moves = 0.0;
  // The tree prior: a node at depth d splits with probability tree_base * (1 + d)^-tree_power
  // (the records' start values unless given).
  double tree_base = 0.95;
  double tree_power = 2.0;

  // Binary outcomes (probit): y holds 0 or 1, and each iteration first draws latent outcomes
  // w_i ~ N(fit_i, latent_sd^2) truncated to w_i > threshold_i when y_i = 1 and to
  // w_i <= threshold_i when y_i = 0 (jointly per subject under compound symmetry); the
  // trees are fitted to w, and the error sd is fixed at latent_sd. Thresholds are 0 unless
  // given (one per observation: minus an offset on the sampler's scale).
  bool probit = false;
  double latent_sd = 1.0;
  std::vector<double> latent_threshold;

  // Linear trends of the coefficient functions (hyper/linear_terms.h): the basis, q values
  // per training observation (q = size / N), typically the continuous modifiers centred and
  // scaled; empty for none. Fits with testing data have none.
  std::vector<double> linear_basis;
  // The scale of the half-Cauchy prior of the trends' global scale; 0 for the outcome's sd
  // over sqrt(N), as the trees' global scale.
  double linear_tau0 = 0.0;

  // The error variance's trees (sampler/variance_step.cpp): the error variance of training
  // observation i is sigma^2 s_i, s the product of variance_trees trees' leaf factors, each
  // with prior IG(variance_a, variance_b); a tree splits on modifier r with probability
  // variance_theta[r] (R entries, continuous modifiers first). Empty for one error variance
  // for all observations, the chain as before. Independent Gaussian errors only.
  std::vector<double> variance_theta;
  int variance_trees = 10;
  double variance_a = 1.0;
  double variance_b = 1.0;

  // Threads of the chain (model/blocks.h). 0 keeps the plain chain's arithmetic, every sum
  // over a leaf one sweep; from 1 on, sums over observations go by fixed blocks, so the draws
  // are the same for every number of threads (and as with 0 while no leaf's list exceeds a
  // block).
  int threads = 0;

  // Lean passes (independent errors, every subject one observation): taking a tree out,
  // putting it back and the joint leaf draws move only the residual, and the coefficients,
  // fits and squared residuals are formed afresh from the trees once the trees of an
  // iteration (or the joint draws) are done. The chain is the same; its numbers differ from
  // those of the running sums in the last digits.
  bool lean = false;
  // Time the passes over the observations by kind (sampler/pass_clock.h), for benchmarks.
  bool time_passes = false;
};

#endif
