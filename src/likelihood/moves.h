// One Metropolis-Hastings grow/prune update of one tree followed by a fresh draw of all
// its leaf values. The _ind and _cs names are the entry points for the two error
// structures; they share one implementation.
#ifndef QUORVANE_LIKELIHOOD_MOVES_H
#define QUORVANE_LIKELIHOOD_MOVES_H

#include "likelihood/suff_stat.h"
#include "model/records.h"
#include "model/rng.h"
#include "model/tree.h"

/// The update with the sums of the tree's leaves at the current partial residual already
/// formed (by the pass that took the tree out of the fit), so that a move only sums over the
/// observations of the leaves it changes. Same draws and results as without them.
void update_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen, const leaf_sums& sums);
void update_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen);
void grow_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                   suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen);
void prune_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                    suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                    tree_prior_info& tree_pi, RNG& gen);

void update_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                    suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                    data_info& di_test, tree_prior_info& tree_pi, RNG& gen);
void grow_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                  suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                  data_info& di_test, tree_prior_info& tree_pi, RNG& gen);
void prune_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                   suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                   data_info& di_test, tree_prior_info& tree_pi, RNG& gen);

#endif
