// Coefficients fitted to a standardised outcome on standardised covariates (covariate 0
// the intercept) turned back into coefficients on the data's own scale.
#ifndef QUORVANE_STORAGE_RESCALE_H
#define QUORVANE_STORAGE_RESCALE_H

#include "model/armadillo.h"

/// beta: draws x observations x coefficients. Throws when x_mean or x_sd has fewer
/// entries than there are coefficients.
arma::cube rescale_beta(const arma::cube& beta, double y_mean, double y_sd,
                        const arma::vec& x_mean, const arma::vec& x_sd);

/// beta_mean: observations x coefficients.
arma::mat rescale_beta_mean(const arma::mat& beta_mean, double y_mean, double y_sd,
                            const arma::vec& x_mean, const arma::vec& x_sd);

#endif
