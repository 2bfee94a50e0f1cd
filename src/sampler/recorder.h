// The result containers of a fit: traces recorded at every iteration (warm-up included)
// and draws recorded at the saved iterations. Plain Armadillo containers; the host turns
// them into the named R list.
#ifndef QUORVANE_SAMPLER_RECORDER_H
#define QUORVANE_SAMPLER_RECORDER_H

#include "model/armadillo.h"

#include <string>
#include <vector>

#include "hyper/shrinkage.h"
#include "model/records.h"
#include "model/tree.h"
#include "sampler/fit_inputs.h"
#include "sampler/fit_settings.h"
#include "sampler/pass_clock.h"
#include "storage/hex.h"

struct fit_record {
  pass_clock passes;  // when timed
  bool save_samples = false;
  bool keep_train = false;  // per-draw fits and coefficients at the training observations
  bool keep_test = false;   // the same at the testing observations
  bool save_trees = false;
  bool sparse = false;
  bool has_test = false;
  bool has_rho = false;
  int nd = 0;

  arma::vec fit_train_mean;   // N
  arma::mat beta_train_mean;  // N x p
  // Kept draws are stored a draw per column (slice), as the chain holds them; the results
  // list turns them draws-first (nd x N, nd x N x p).
  arma::mat fit_train;        // N x nd, when keep_train
  arma::cube beta_train;      // N x p x nd, when keep_train
  arma::vec fit_test_mean;    // N_test, when has_test
  arma::mat beta_test_mean;   // N_test x p
  arma::mat fit_test;         // N_test x nd, when keep_test
  arma::cube beta_test;       // N_test x p x nd
  arma::vec sigma;            // T
  arma::vec rho;              // T, compound symmetry only
  arma::mat total_accept;     // nd x p
  arma::cube var_count;       // T x R x p
  std::vector<std::vector<std::vector<std::string>>> trees;  // [draw][ensemble][tree]
  arma::cube theta;                                          // T x R x p, when sparse
  arma::vec tau;                                             // T
  arma::vec c2;                                              // T
  arma::mat lambda;                                          // T x p
  arma::mat linear;  // nd x (p q), the linear trends of every saved draw, when there are any
  // The error variance's trees, when the fit has them: their text at every saved draw and
  // their split counts per modifier at every iteration.
  bool has_variance = false;
  std::vector<std::vector<std::string>> variance_trees;  // [draw][tree]
  arma::mat variance_count;                              // T x R

  fit_record(const fit_data& data, const chain_settings& settings, bool with_rho,
             const fit_settings& extra = fit_settings());

  /// Splitting probabilities of ensemble j after its update in iteration t.
  void record_theta(int t, int j, const std::vector<double>& theta_j);
  /// Split counts of every ensemble after the tree updates of iteration t.
  void record_var_count(int t, const std::vector<std::vector<int>>& counts);
  void record_sigma(int t, double value) { sigma(t) = value; }
  void record_rho(int t, double value) { rho(t) = value; }
  void record_shrinkage(int t, const shrinkage_state& state);

  /// Draw s: acceptance counts, the trees' text when asked for, then the fits and
  /// coefficients of the training (and testing) observations, coef observation-major.
  void record_accept(int s, const std::vector<int>& n_accept);
  void record_trees(int s, std::vector<std::vector<tree>>& ensembles,
                    std::vector<tree_prior_info>& tree_pi, set_str_conversion& set_str);
  /// One draw of the fits (N) and coefficients (N x p, by column) at the saved draw s.
  void record_train(int s, const std::vector<double>& fit, const std::vector<double>& coef);
  void record_test(int s, const std::vector<double>& fit, const std::vector<double>& coef);
  /// The error variance's trees at saved draw s, and their split counts at iteration t.
  void record_variance_trees(int s, std::vector<tree>& trees, tree_prior_info& tree_pi,
                             set_str_conversion& set_str);
  void record_variance_count(int t, const std::vector<int>& counts);
  /// The linear trends of saved draw s.
  void record_linear(int s, const std::vector<double>& gamma);

  /// Turns the sums of the saved draws into their means.
  void finish();
};

#endif
