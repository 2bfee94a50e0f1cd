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
}

/// The registration table, terminated by a null entry.
const R_CallMethodDef* quorvane_call_methods();

#endif
