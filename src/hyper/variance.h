// Gibbs draw of the error standard deviation and the Metropolis-Hastings step of the
// within-subject correlation.
#ifndef QUORVANE_HYPER_VARIANCE_H
#define QUORVANE_HYPER_VARIANCE_H

#include "model/records.h"
#include "model/rng.h"

void update_sigma_ind(double& sigma, double& nu, double& lambda, data_info& di, RNG& gen);
void update_sigma_cs(double& sigma, double& rho, double& nu, double& lambda, data_info& di,
                     RNG& gen);
void update_rho(double& rho, double& sigma, data_info& di, RNG& gen);
/// One slice-sampling step of rho on the logit scale, for the same target as update_rho.
void update_rho_slice(double& rho, double sigma, const data_info& di, RNG& gen);

#endif
