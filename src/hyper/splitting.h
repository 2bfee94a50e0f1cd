// Splitting probabilities of one ensemble under the sparsity (Dirichlet) prior.
#ifndef QUORVANE_HYPER_SPLITTING_H
#define QUORVANE_HYPER_SPLITTING_H

#include <vector>

#include "model/rng.h"

/// Gibbs step for theta given the split counts, then an independence MH step for u.
void update_theta_u(std::vector<double>& theta, double& u, std::vector<int>& var_count, int& R,
                    double& a_u, double& b_u, RNG& gen);

#endif
