#include <RcppArmadillo.h>

#include "host/fit_arguments.h"
#include "host/routines.h"
#include "sampler/sampler.h"

namespace {

Rcpp::List tree_strings(fit_record& rec) {
  Rcpp::List draws(rec.trees.size());
  for (std::size_t s = 0; s < rec.trees.size(); ++s) {
    Rcpp::List ensembles(rec.trees[s].size());
    for (std::size_t j = 0; j < rec.trees[s].size(); ++j) {
      ensembles[j] = Rcpp::wrap(rec.trees[s][j]);
    }
    draws[s] = ensembles;
    std::vector<std::vector<std::string>>().swap(rec.trees[s]);
  }
  return draws;
}

// Appends one element and releases its native container, so that the copies held in R and
// in C++ coexist only one element at a time.
template <typename T>
void append(Rcpp::List& out, T& values, const char* name) {
  Rcpp::RObject element = Rcpp::wrap(values);
  values.reset();
  out.push_back(element, name);
}

// The result list: elements in their fixed order, absent ones skipped. Column vectors
// become one-column matrices, cubes three-dimensional arrays.
Rcpp::List fit_list(fit_record& rec) {
  Rcpp::List out;
  append(out, rec.fit_train_mean, "fit_train_mean");
  append(out, rec.beta_train_mean, "beta_train_mean");
  if (rec.save_samples) {
    append(out, rec.fit_train, "fit_train");
    append(out, rec.beta_train, "beta_train");
  }
  if (rec.has_test) {
    append(out, rec.fit_test_mean, "fit_test_mean");
    append(out, rec.beta_test_mean, "beta_test_mean");
    if (rec.save_samples) {
      append(out, rec.fit_test, "fit_test");
      append(out, rec.beta_test, "beta_test");
    }
  }
  append(out, rec.sigma, "sigma");
  if (rec.has_rho) append(out, rec.rho, "rho");
  append(out, rec.total_accept, "total_accept");
  append(out, rec.var_count, "var_count");
  if (rec.save_trees) out.push_back(tree_strings(rec), "trees");
  if (rec.sparse) append(out, rec.theta, "theta");
  append(out, rec.tau, "tau");
  append(out, rec.c2, "c2");
  append(out, rec.lambda, "lambda");
  return out;
}

}  // namespace

// Both frames convert their arguments in order inside R's random-number scope, check and
// unpack them, run the chain and return the named list; BEGIN_RCPP / END_RCPP turn
// exceptions into R conditions and a noticed interrupt into R's own interrupt.
extern "C" SEXP _Quorvane_tarvel_ind_fit(
    SEXP Y_train, SEXP subj_id, SEXP ni, SEXP X_train, SEXP Z_cont_train, SEXP Z_cat_train,
    SEXP X_test, SEXP Z_cont_test, SEXP Z_cat_test, SEXP unif_cuts, SEXP cutpoints_list,
    SEXP cat_levels_list, SEXP edge_mat_list, SEXP graph_split, SEXP reserved_int, SEXP rc_split,
    SEXP prob_rc, SEXP reserved_real_1, SEXP reserved_real_2, SEXP sparse, SEXP a_u, SEXP b_u,
    SEXP reserved_vector_1, SEXP reserved_vector_2, SEXP sigma_lambda, SEXP sigma_nu, SEXP M,
    SEXP nd, SEXP burn, SEXP thin, SEXP save_samples, SEXP save_trees, SEXP verbose,
    SEXP print_every) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  fit_arguments args;
  args.Y_train = Rcpp::NumericVector(Y_train);
  const SEXP rest[fit_common_arguments] = {subj_id,
                                           ni,
                                           X_train,
                                           Z_cont_train,
                                           Z_cat_train,
                                           X_test,
                                           Z_cont_test,
                                           Z_cat_test,
                                           unif_cuts,
                                           cutpoints_list,
                                           cat_levels_list,
                                           edge_mat_list,
                                           graph_split,
                                           reserved_int,
                                           rc_split,
                                           prob_rc,
                                           reserved_real_1,
                                           reserved_real_2,
                                           sparse,
                                           a_u,
                                           b_u,
                                           reserved_vector_1,
                                           reserved_vector_2,
                                           sigma_lambda,
                                           sigma_nu,
                                           M,
                                           nd,
                                           burn,
                                           thin,
                                           save_samples,
                                           save_trees,
                                           verbose,
                                           print_every};
  convert_fit_arguments(args, rest);
  fit_data data;
  prepare_fit(args, data, false);
  fit_record record = fit_independent(data, args.settings);
  result = fit_list(record);
  return result;
  END_RCPP
}

extern "C" SEXP _Quorvane_tarvel_cs_fit(
    SEXP Y_train, SEXP rho_init, SEXP subj_id, SEXP ni, SEXP X_train, SEXP Z_cont_train,
    SEXP Z_cat_train, SEXP X_test, SEXP Z_cont_test, SEXP Z_cat_test, SEXP unif_cuts,
    SEXP cutpoints_list, SEXP cat_levels_list, SEXP edge_mat_list, SEXP graph_split,
    SEXP reserved_int, SEXP rc_split, SEXP prob_rc, SEXP reserved_real_1, SEXP reserved_real_2,
    SEXP sparse, SEXP a_u, SEXP b_u, SEXP reserved_vector_1, SEXP reserved_vector_2,
    SEXP sigma_lambda, SEXP sigma_nu, SEXP M, SEXP nd, SEXP burn, SEXP thin, SEXP save_samples,
    SEXP save_trees, SEXP verbose, SEXP print_every) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  fit_arguments args;
  args.Y_train = Rcpp::NumericVector(Y_train);
  args.rho_init = Rcpp::as<double>(rho_init);
  const SEXP rest[fit_common_arguments] = {subj_id,
                                           ni,
                                           X_train,
                                           Z_cont_train,
                                           Z_cat_train,
                                           X_test,
                                           Z_cont_test,
                                           Z_cat_test,
                                           unif_cuts,
                                           cutpoints_list,
                                           cat_levels_list,
                                           edge_mat_list,
                                           graph_split,
                                           reserved_int,
                                           rc_split,
                                           prob_rc,
                                           reserved_real_1,
                                           reserved_real_2,
                                           sparse,
                                           a_u,
                                           b_u,
                                           reserved_vector_1,
                                           reserved_vector_2,
                                           sigma_lambda,
                                           sigma_nu,
                                           M,
                                           nd,
                                           burn,
                                           thin,
                                           save_samples,
                                           save_trees,
                                           verbose,
                                           print_every};
  convert_fit_arguments(args, rest);
  fit_data data;
  prepare_fit(args, data, true);
  fit_record record = fit_compound_symmetry(data, args.settings, args.rho_init);
  result = fit_list(record);
  return result;
  END_RCPP
}
