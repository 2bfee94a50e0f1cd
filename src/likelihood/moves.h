// One Metropolis-Hastings update of one tree (grow or prune, and in the extended sampler
// also change) followed by a fresh draw of all its leaf values. The _ind and _cs names are
// the entry points for the two error structures; they share one implementation.
#ifndef QUORVANE_LIKELIHOOD_MOVES_H
#define QUORVANE_LIKELIHOOD_MOVES_H

#include "likelihood/suff_stat.h"
#include "model/records.h"
#include "model/rng.h"
#include "model/tree.h"

/// Which tree moves an update mixes. The default is grow and prune alone, with the draws
/// and results of the update as first written; change > 0 adds change moves (a nog's rule
/// redrawn, the tree's shape kept), proposed with that probability per update.
struct tree_move_mix {
  double change = 0.0;
};

/// The mix of the extended sampler: a quarter of the updates propose a change, the rest grow
/// or prune as before.
inline tree_move_mix extended_tree_moves() { return tree_move_mix{0.25}; }

/// The update with the sums of the tree's leaves at the current partial residual already
/// formed (by the pass that took the tree out of the fit), so that a move only sums over the
/// observations of the leaves it changes. Same draws and results as without them.
void update_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen, const leaf_sums& sums,
                     const tree_move_mix& mix = tree_move_mix());
void update_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen, const tree_move_mix& mix = tree_move_mix());
void grow_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                   suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen);
void prune_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                    suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                    tree_prior_info& tree_pi, RNG& gen);

void update_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                    suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                    data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                    const tree_move_mix& mix = tree_move_mix());
void grow_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                  suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                  data_info& di_test, tree_prior_info& tree_pi, RNG& gen);
void prune_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                   suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                   data_info& di_test, tree_prior_info& tree_pi, RNG& gen);

/// One change move alone: a uniformly chosen nog gets a rule drawn as a grow at that node
/// would draw it, accepted on the ratio of integrated likelihoods; then all leaf values are
/// redrawn. A single-leaf tree only has its leaf value redrawn.
void change_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen);
void change_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                    suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                    data_info& di_test, tree_prior_info& tree_pi, RNG& gen);

#endif
