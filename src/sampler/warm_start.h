// Growing a tree afresh from its root to fit a partial residual: at every node, starting at
// the root, "no split" and each candidate split are weighed by their prior probability times
// the integrated likelihood of the node's observations (leaf values integrated out), one is
// drawn in proportion to those weights, and the children are grown the same way. The
// likelihood is that of independent errors with a given sd; the tree only serves as a
// starting point for the chain, whose moves then target the posterior.
#ifndef QUORVANE_SAMPLER_WARM_START_H
#define QUORVANE_SAMPLER_WARM_START_H

#include <vector>

#include "model/records.h"
#include "model/rng.h"
#include "model/tree.h"

struct regrow_options {
  int max_cuts = 32;      // candidate cutpoints per continuous modifier and node
  int min_child = 3;      // training observations each child must receive
  int graph_tries = 4;    // graph-respecting level splits drawn per categorical modifier
  int max_depth = 12;     // nodes this deep are not split further
};

/// Log integrated likelihood of one leaf, up to a term common to all leaves: with
/// a = sum x^2 and b = sum x r over its observations, errors N(0, sigma^2) and the leaf value
/// N(0, sigma_mu^2), -1/2 log(1 + sigma_mu^2 a / sigma^2) + 1/2 (b / sigma^2)^2 / K with
/// K = a / sigma^2 + 1 / sigma_mu^2.
double leaf_log_marginal(double a, double b, double sigma, double sigma_mu);

/// Replaces t by a tree grown from its root over the training observations obs of di,
/// fitting covariate j's column of di.x to the partial residual di.rp. Leaf values are left
/// at 0 for the caller to draw. Rules are axis-aligned (cutpoints from the modifier's set,
/// or between observed values when its cutpoints are uniform) or categorical (splits of the
/// node's levels ordered by their mean residual, or graph-respecting splits). Returns the
/// number of leaves.
int regrow_tree(tree& t, const std::vector<int>& obs, int j, double sigma, const data_info& di,
                tree_prior_info& tpi, RNG& gen, const regrow_options& opt = regrow_options());

/// Adds sign times the rules of t to the split counts (axis-aligned rules on continuous
/// modifier v at v, categorical rules on modifier k at R_cont + k).
void count_rules(const tree& t, std::vector<int>& var_count, int R_cont, int sign);

#endif
