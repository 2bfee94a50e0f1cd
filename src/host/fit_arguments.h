// The arguments of the two fit routines, converted from R in their declared order, and the
// preparation that turns them into what the sampler reads.
#ifndef QUORVANE_HOST_FIT_ARGUMENTS_H
#define QUORVANE_HOST_FIT_ARGUMENTS_H

#include <Rcpp.h>

#include "sampler/fit_inputs.h"

struct fit_arguments {
  Rcpp::NumericVector Y_train;
  double rho_init = 0.0;  // compound symmetry only
  Rcpp::IntegerVector subj_id;
  Rcpp::IntegerVector ni;
  Rcpp::NumericMatrix X_train;
  Rcpp::NumericMatrix Z_cont_train;
  Rcpp::IntegerMatrix Z_cat_train;
  Rcpp::NumericMatrix X_test;
  Rcpp::NumericMatrix Z_cont_test;
  Rcpp::IntegerMatrix Z_cat_test;
  Rcpp::LogicalVector unif_cuts;
  Rcpp::RObject cutpoints_list;  // list or NULL
  Rcpp::RObject cat_levels_list;
  Rcpp::RObject edge_mat_list;
  Rcpp::LogicalVector graph_split;
  chain_settings settings;
};

/// Number of arguments that follow Y_train (and rho_init) in both routines.
constexpr int fit_common_arguments = 33;

/// Converts the 33 arguments that follow Y_train (and rho_init), in their order; a value
/// of the wrong shape or type ends the call with Rcpp's own conversion error.
void convert_fit_arguments(fit_arguments& args, const SEXP* rest);

/// Validates and unpacks the arguments in the fit's fixed order (dimension lines when
/// verbose), then refuses settings and data the chain is not defined for. Nothing is drawn.
void prepare_fit(fit_arguments& args, fit_data& data, bool compound_symmetry);

#endif
