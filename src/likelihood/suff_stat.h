// Leaf-membership maps: for one tree and one data set, leaf id -> indices of the
// observations that reach that leaf.
#ifndef QUORVANE_LIKELIHOOD_SUFF_STAT_H
#define QUORVANE_LIKELIHOOD_SUFF_STAT_H

#include <cstddef>
#include <map>
#include <vector>

#include "model/records.h"
#include "model/tree.h"

using suff_stat_map = std::map<int, std::vector<int>>;

/// Sums over the training observations of one leaf, accumulated in the order of its list
/// from 0: the covariate's square (xx) and its product with the partial residual (xr).
struct leaf_sum {
  int id;
  double xx;
  double xr;
};
/// One entry per leaf, in increasing leaf id (the order of the leaf-membership map).
using leaf_sums = std::vector<leaf_sum>;

/// Builds the map of t from scratch by routing every observation of di.
void tree_traversal(suff_stat_map& ss, tree& t, const data_info& di);

/// Splits the observation list obs by rule into left[0, nl) and right[0, obs.size() - nl),
/// each in the order of obs, and returns nl. The two buffers are enlarged to at least
/// obs.size() and never shrunk, so that reusing them costs nothing.
std::size_t split_leaf_into(const std::vector<int>& obs, const rule_t& rule, const data_info& di,
                            std::vector<int>& left, std::vector<int>& right);

/// The lists of the two children leaf nx of ss would have if split by rule, each in the
/// order of nx's list.
void split_leaf_list(const suff_stat_map& ss, int nx, const rule_t& rule, const data_info& di,
                     std::vector<int>& left, std::vector<int>& right);

/// The map t would have if leaf nx were split by rule.
void compute_suff_stat_grow(const suff_stat_map& ss, suff_stat_map& new_ss, int nx,
                            const rule_t& rule, const tree& t, const data_info& di);

/// The map t would have if the leaf children nl_nid, nr_nid of np were merged into np.
void compute_suff_stat_prune(const suff_stat_map& ss, suff_stat_map& new_ss, int nl_nid,
                             int nr_nid, int np, const tree& t, const data_info& di);

/// fit[i] = sum over the trees of their value at observation i of di.
void fit_ensemble(std::vector<double>& fit, std::vector<tree>& trees, const data_info& di);

#endif
