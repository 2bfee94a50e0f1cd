// Armadillo as the core uses it, through RcppArmadillo, which configures it for R (random
// numbers from R's generator, R's BLAS and LAPACK). The core uses none of Rcpp's modules
// or sugar, whose headers take about a fifth of the time every core file spends compiling
// this one. Leaving them out only leaves out declarations, so files with and without them
// agree on everything they share.
#ifndef QUORVANE_MODEL_ARMADILLO_H
#define QUORVANE_MODEL_ARMADILLO_H

#ifndef RCPP_NO_MODULES
#define RCPP_NO_MODULES
#endif
#ifndef RCPP_NO_SUGAR
#define RCPP_NO_SUGAR
#endif
#include <RcppArmadillo.h>

#endif
