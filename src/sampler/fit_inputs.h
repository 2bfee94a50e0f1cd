// What a fit is handed once the host has checked and unpacked the routine's arguments:
// the data (non-owning pointers into the caller's arrays), the containers parsed from the
// list arguments, and the chain settings.
#ifndef QUORVANE_SAMPLER_FIT_INPUTS_H
#define QUORVANE_SAMPLER_FIT_INPUTS_H

#include <set>
#include <vector>

#include "model/edge.h"

struct fit_data {
  int N = 0;       // training observations
  int n = 0;       // subjects
  int p = 0;       // covariates = coefficient ensembles
  int R = 0;       // modifiers, R_cont + R_cat
  int R_cont = 0;  // continuous modifiers
  int R_cat = 0;   // categorical modifiers
  int N_test = 0;  // testing observations, 0 when there are none

  // Training data, one column per observation (see data_info for the layouts).
  const double* y = nullptr;  // N outcomes
  int* subj_id = nullptr;     // N subject indices
  int* ni = nullptr;          // n observation counts
  double* x = nullptr;        // p x N
  double* z_cont = nullptr;   // R_cont x N, null when R_cont = 0
  int* z_cat = nullptr;       // R_cat x N, null when R_cat = 0

  // Testing data; null when N_test = 0 or the kind of modifier is absent.
  double* x_test = nullptr;
  double* z_cont_test = nullptr;
  int* z_cat_test = nullptr;

  std::vector<int> unif_cuts;               // per continuous modifier
  std::vector<std::set<double>> cutpoints;  // per continuous modifier; may be empty
  std::vector<std::set<int>> cat_levels;    // per categorical modifier
  std::vector<int> K;                       // per categorical modifier
  std::vector<std::vector<edge>> edges;     // per categorical modifier
  std::vector<int> graph_split;             // per categorical modifier
};

struct chain_settings {
  bool rc_split = false;  // random-combination rules allowed
  double prob_rc = 0.0;   // probability of proposing one
  bool sparse = false;    // update the splitting probabilities
  double a_u = 0.5;       // Beta prior of the sparsity parameter u
  double b_u = 1.0;
  double sigma_lambda = 1.0;  // scaled inverse chi-square prior of sigma^2
  double sigma_nu = 3.0;
  int M = 1;     // trees per ensemble
  int nd = 1;    // saved draws
  int burn = 0;  // warm-up iterations
  int thin = 1;  // save every thin-th iteration after warm-up
  bool save_samples = true;
  bool save_trees = false;
  bool verbose = false;
  int print_every = 1;

  /// burn + (nd - 1) * thin + 1 iterations in all.
  int total_iterations() const { return burn + (nd - 1) * thin + 1; }
};

#endif
