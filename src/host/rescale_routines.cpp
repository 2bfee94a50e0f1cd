#include <RcppArmadillo.h>

#include "host/routines.h"
#include "storage/rescale.h"

// BEGIN_RCPP / END_RCPP are the frame Rcpp's generated export wrappers use: native
// exceptions become R conditions carrying the calling expression, interrupts become R
// interrupts, and R errors raised during conversion continue their unwinding.
extern "C" SEXP _Quorvane_rescale_beta_mean(SEXP beta_meanSEXP, SEXP y_meanSEXP,
                                            SEXP y_sdSEXP, SEXP x_meanSEXP, SEXP x_sdSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  auto beta_mean = Rcpp::as<arma::mat>(beta_meanSEXP);
  auto y_mean = Rcpp::as<double>(y_meanSEXP);
  auto y_sd = Rcpp::as<double>(y_sdSEXP);
  auto x_mean = Rcpp::as<arma::vec>(Rcpp::NumericVector(x_meanSEXP));
  auto x_sd = Rcpp::as<arma::vec>(Rcpp::NumericVector(x_sdSEXP));
  result = Rcpp::wrap(rescale_beta_mean(beta_mean, y_mean, y_sd, x_mean, x_sd));
  return result;
  END_RCPP
}

extern "C" SEXP _Quorvane_rescale_beta(SEXP betaSEXP, SEXP y_meanSEXP, SEXP y_sdSEXP,
                                       SEXP x_meanSEXP, SEXP x_sdSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  auto beta = Rcpp::as<arma::cube>(betaSEXP);
  auto y_mean = Rcpp::as<double>(y_meanSEXP);
  auto y_sd = Rcpp::as<double>(y_sdSEXP);
  auto x_mean = Rcpp::as<arma::vec>(Rcpp::NumericVector(x_meanSEXP));
  auto x_sd = Rcpp::as<arma::vec>(Rcpp::NumericVector(x_sdSEXP));
  result = Rcpp::wrap(rescale_beta(beta, y_mean, y_sd, x_mean, x_sd));
  return result;
  END_RCPP
}
