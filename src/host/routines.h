// The .Call routines of the package. Each converts its arguments in order, opens R's
// random-number scope for the length of the call and turns any C++ exception into an R
// error condition whose message is the exception's text.
#ifndef QUORVANE_HOST_ROUTINES_H
#define QUORVANE_HOST_ROUTINES_H

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
SEXP _Quorvane_predict_tarvel(SEXP tree_draws, SEXP p, SEXP M, SEXP Z_cont, SEXP Z_cat,
                              SEXP verbose);
SEXP _Quorvane_rescale_beta_mean(SEXP beta_mean, SEXP y_mean, SEXP y_sd, SEXP x_mean, SEXP x_sd);
SEXP _Quorvane_rescale_beta(SEXP beta, SEXP y_mean, SEXP y_sd, SEXP x_mean, SEXP x_sd);
SEXP _Quorvane_tarvel_cs_fit(SEXP Y_train, SEXP rho_init, SEXP subj_id, SEXP ni, SEXP X_train,
                             SEXP Z_cont_train, SEXP Z_cat_train, SEXP X_test, SEXP Z_cont_test,
                             SEXP Z_cat_test, SEXP unif_cuts, SEXP cutpoints_list,
                             SEXP cat_levels_list, SEXP edge_mat_list, SEXP graph_split,
                             SEXP reserved_int, SEXP rc_split, SEXP prob_rc, SEXP reserved_real_1,
                             SEXP reserved_real_2, SEXP sparse, SEXP a_u, SEXP b_u,
                             SEXP reserved_vector_1, SEXP reserved_vector_2, SEXP sigma_lambda,
                             SEXP sigma_nu, SEXP M, SEXP nd, SEXP burn, SEXP thin,
                             SEXP save_samples, SEXP save_trees, SEXP verbose, SEXP print_every);
SEXP _Quorvane_tarvel_ind_fit(SEXP Y_train, SEXP subj_id, SEXP ni, SEXP X_train, SEXP Z_cont_train,
                              SEXP Z_cat_train, SEXP X_test, SEXP Z_cont_test, SEXP Z_cat_test,
                              SEXP unif_cuts, SEXP cutpoints_list, SEXP cat_levels_list,
                              SEXP edge_mat_list, SEXP graph_split, SEXP reserved_int,
                              SEXP rc_split, SEXP prob_rc, SEXP reserved_real_1,
                              SEXP reserved_real_2, SEXP sparse, SEXP a_u, SEXP b_u,
                              SEXP reserved_vector_1, SEXP reserved_vector_2, SEXP sigma_lambda,
                              SEXP sigma_nu, SEXP M, SEXP nd, SEXP burn, SEXP thin,
                              SEXP save_samples, SEXP save_trees, SEXP verbose, SEXP print_every);
}

/// The registration table, terminated by a null entry.
const R_CallMethodDef* quorvane_call_methods();

#endif
