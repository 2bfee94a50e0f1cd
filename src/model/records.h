// The data record (one for training, one for testing data) and the per-ensemble prior
// record. Neither owns anything: every pointer refers to arrays owned by the sampler or
// to the data of the R objects handed to a routine.
#ifndef QUORVANE_MODEL_RECORDS_H
#define QUORVANE_MODEL_RECORDS_H

#include <cmath>
#include <set>
#include <vector>

#include "model/blocks.h"
#include "model/edge.h"

struct data_info {
  int N = 0;          // observations
  int n = 0;          // subjects (0 in the testing record)
  int p = 0;          // covariates = coefficient ensembles
  int R = 0;          // modifiers, R_cont + R_cat
  int R_cont = 0;     // continuous modifiers
  int R_cat = 0;      // categorical modifiers
  int* subj_id = nullptr;   // N entries, 0-based subject of each observation
  int* ni = nullptr;        // n entries, observations per subject
  double* x = nullptr;      // p x N column-major: covariate j of observation i is x[j + p*i]
  double* z_cont = nullptr; // R_cont x N column-major
  int* z_cat = nullptr;     // R_cat x N column-major level codes
  double* rp = nullptr;     // N partial residuals
  double* r_sum = nullptr;  // n per-subject sums of rp
  double* r2_sum = nullptr; // n per-subject sums of rp^2
  // Optional copies laid out by variable, for passes over one variable's values: covariate j
  // of observation i at x_by_var[j*N + i], continuous modifier r at z_cont_by_var[r*N + i].
  const double* x_by_var = nullptr;
  const double* z_cont_by_var = nullptr;
  // Optional, with z_cont_by_var: per continuous modifier, nonzero when none of its values
  // is missing (NaN), so a finite cutpoint decides every observation.
  const unsigned char* z_cont_complete = nullptr;
  // Optional, with z_cont_by_var: per continuous modifier r, the observations in increasing
  // value at z_cont_order[r*N + k], k = 0, ..., N - 1 (ties by index, missing values last).
  const int* z_cont_order = nullptr;
  // Optional x_by_var[j*N + i] * rp[i] for the ensemble whose tree is out of the fit, formed
  // as that product is, so that sums over a leaf can add them instead.
  const double* xr_terms = nullptr;
  // Optional: the chain's threads and whether its sums over observations go by blocks
  // (model/blocks.h); without it every pass is one sweep on the calling thread.
  const quorvane::block_threads* blocks = nullptr;
};

struct tree_prior_info {
  double alpha = 0.95;  // a node at depth d splits with probability alpha * (1 + d)^-beta
  double beta = 2.0;
  double prob_b = 0.5;  // probability of proposing a grow once the tree has split
  std::vector<double>* theta = nullptr;  // splitting probabilities, continuous first
  std::vector<int>* var_count = nullptr; // rules per modifier, same indexing as theta
  int* unif_cuts = nullptr;              // per continuous modifier: nonzero = uniform cutpoints
  std::vector<std::set<double>>* cutpoints = nullptr;
  std::vector<std::set<int>>* cat_levels = nullptr;
  std::vector<std::vector<edge>>* edges = nullptr;
  std::vector<int>* K = nullptr;          // level count of each categorical modifier
  int* graph_split = nullptr;             // per categorical modifier: 1 = follow its graph
  int graph_cut_type = 0;                 // 0 Wilson, 1 Boruvka
  bool rc_split = false;
  double* prob_rc = nullptr;
  double* theta_rc = nullptr;
  double sigma_mu = 1.0;  // prior sd of leaf values; the sampler starts it at 1/sqrt(M)
};

#endif
