// The leaves of several trees of one ensemble taken together. Given the trees' shapes and
// everything else, an observation's residual r_i (the trees taken out) is x_i times the sum
// of its leaves' values plus error, so with leaf prior N(0, sigma_mu^2) the leaves are
// jointly Gaussian a posteriori with precision A = X'X / sigma^2 + I / sigma_mu^2 and
// A mean = X'r / sigma^2, X holding x_i in observation i's leaf of every tree.
#ifndef QUORVANE_LIKELIHOOD_JOINT_LEAVES_H
#define QUORVANE_LIKELIHOOD_JOINT_LEAVES_H

#include <RcppArmadillo.h>

#include "model/rng.h"

/// log of the data's density with the leaves integrated out, up to terms that depend only on
/// the number of leaves, sigma and the residuals: -log det(A) / 2 + b' A^-1 b / 2, b = X'r /
/// sigma^2. -infinity when A is numerically singular.
double joint_leaf_evidence(const arma::mat& xtx, const arma::vec& xr, double sigma,
                           double sigma_mu);

/// A draw of the leaves from their joint conditional; draws xr.n_elem normals, in order.
arma::vec draw_joint_leaves(const arma::mat& xtx, const arma::vec& xr, double sigma,
                            double sigma_mu, RNG& gen);

#endif
