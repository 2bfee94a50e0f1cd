// Leaf-membership maps: for one tree and one data set, leaf id -> indices of the
// observations that reach that leaf.
#ifndef QUORVANE_LIKELIHOOD_SUFF_STAT_H
#define QUORVANE_LIKELIHOOD_SUFF_STAT_H

#include <map>
#include <vector>

#include "model/records.h"
#include "model/tree.h"

using suff_stat_map = std::map<int, std::vector<int>>;

/// Builds the map of t from scratch by routing every observation of di.
void tree_traversal(suff_stat_map& ss, tree& t, data_info& di);

/// The map t would have if leaf nx were split by rule.
void compute_suff_stat_grow(suff_stat_map& ss, suff_stat_map& new_ss, int& nx, rule_t& rule,
                            tree& t, data_info& di);

/// The map t would have if the leaf children nl_nid, nr_nid of np were merged into np.
void compute_suff_stat_prune(suff_stat_map& ss, suff_stat_map& new_ss, int& nl_nid,
                             int& nr_nid, int& np, tree& t, data_info& di);

/// fit[i] = sum over the trees of their value at observation i of di.
void fit_ensemble(std::vector<double>& fit, std::vector<tree>& trees, data_info& di);

#endif
