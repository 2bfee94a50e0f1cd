// The .Call routines of the package. Each converts its arguments in order, opens R's
// random-number scope for the length of the call and turns any C++ exception into an R
// error condition whose message is the exception's text.
#ifndef QUORVANE_HOST_ROUTINES_H
#define QUORVANE_HOST_ROUTINES_H

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

// The 33 arguments both fit routines share, in their order after Y_train (and rho_init),
// applied to F: once to declare them, once to pass them on.
#define QUORVANE_FIT_COMMON_ARGUMENTS(F) \
  F(subj_id) F(ni) F(X_train) F(Z_cont_train) F(Z_cat_train) F(X_test) \
  F(Z_cont_test) F(Z_cat_test) F(unif_cuts) F(cutpoints_list) F(cat_levels_list) F(edge_mat_list) \
  F(graph_split) F(reserved_int) F(rc_split) F(prob_rc) F(reserved_real_1) F(reserved_real_2) \
  F(sparse) F(a_u) F(b_u) F(reserved_vector_1) F(reserved_vector_2) F(sigma_lambda) \
  F(sigma_nu) F(M) F(nd) F(burn) F(thin) F(save_samples) \
  F(save_trees) F(verbose) F(print_every)
#define QUORVANE_SEXP_PARAMETER(name) , SEXP name

extern "C" {
SEXP _Quorvane_predict_tarvel(SEXP tree_draws, SEXP p, SEXP M, SEXP Z_cont, SEXP Z_cat,
                              SEXP verbose);
/// The checksum of a fit's stored trees (16 hexadecimal digits).
SEXP _Quorvane_tree_checksum(SEXP trees);
/// The checksum of any R object (16 hexadecimal digits; see add_object()).
SEXP _Quorvane_object_checksum(SEXP x);
/// Means over the given rows of a draws x rows x columns array, as R's mean() gives them.
SEXP _Quorvane_monitor_average(SEXP at, SEXP rows);
/// Seconds for `reps` plain copies of N doubles on `threads` threads (benchmarks' yardstick
/// for the passes).
SEXP _Quorvane_copy_loop(SEXP N, SEXP reps, SEXP threads);
SEXP _Quorvane_read_forest(SEXP tree_draws, SEXP p, SEXP M);
SEXP _Quorvane_predict_forest(SEXP forest, SEXP Z_cont, SEXP Z_cat, SEXP threads);
/// Quantiles of the per-row mixtures of normals given by draws x rows matrices of means and
/// sds: a rows x probabilities matrix.
SEXP _Quorvane_mixture_quantiles(SEXP mean, SEXP sd, SEXP probs, SEXP threads);
SEXP _Quorvane_rescale_beta_mean(SEXP beta_mean, SEXP y_mean, SEXP y_sd, SEXP x_mean, SEXP x_sd);
SEXP _Quorvane_rescale_beta(SEXP beta, SEXP y_mean, SEXP y_sd, SEXP x_mean, SEXP x_sd);
SEXP _Quorvane_tarvel_cs_fit(SEXP Y_train,
                             SEXP rho_init QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_PARAMETER));
SEXP _Quorvane_tarvel_ind_fit(
    SEXP Y_train QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_PARAMETER));
SEXP _Quorvane_tarvel_fit_ext(SEXP Y_train,
                              SEXP rho_init QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_PARAMETER),
                              SEXP error_structure, SEXP settings);
}

/// The registration table, terminated by a null entry.
const R_CallMethodDef* quorvane_call_methods();

#endif
