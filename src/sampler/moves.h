// One Metropolis-Hastings update of one tree (grow or prune, and in the extended sampler
// also change) followed by a fresh draw of all its leaf values. The move joins the rule
// proposal, the leaf likelihood and the tree; it is written once, for an error structure
// handed down by the sampler. The _ind and _cs names are entry points for the two error
// structures.
#ifndef QUORVANE_SAMPLER_MOVES_H
#define QUORVANE_SAMPLER_MOVES_H

#include <cstddef>
#include <utility>
#include <vector>

#include "likelihood/factor_leaf.h"
#include "likelihood/suff_stat.h"
#include "model/records.h"
#include "model/rng.h"
#include "model/tree.h"

/// Which tree moves an update mixes. The default is grow and prune alone, with the draws
/// and results of the update as first written; change > 0 adds change moves (a nog's rule
/// redrawn, the tree's shape kept), proposed with that probability per update.
struct tree_move_mix {
  double change = 0.0;
  // Share of updates that redraw a nog's continuous cutpoint from its conditional (cut
  // moves); 0 draws nothing for it, so the other moves' draws stay.
  double cut = 0.0;
};

/// The mix of the extended sampler: a quarter of the updates propose a change, the rest grow
/// or prune as before.
inline tree_move_mix extended_tree_moves() { return tree_move_mix{0.25}; }

/// The errors a tree update works under: independent, or compound symmetry with
/// correlation rho. It decides how a leaf-membership map becomes the leaves' data
/// precision and linear term, and the names the moves' messages carry.
struct error_structure {
  bool compound_symmetry = false;
  double rho = 0.0;  // read only under compound symmetry

  static error_structure independent() { return {}; }
  static error_structure compound(double rho) { return {true, rho}; }
  /// Prefix of the grow's messages.
  const char* grow_name() const { return compound_symmetry ? "grow_tree_cs" : "grow_tree_ind"; }
  /// Prefix of the prune's line about a rule it cannot resolve.
  const char* prune_rule_name() const { return compound_symmetry ? "prune_tree_cs" : "prune tree"; }
};

/// A gap between successive values of a modifier among a nog's observations, as a cut move
/// weighs it: the two leaves' integrated likelihood is (k_l k_r)^-1/2 exp(exponent) up to a
/// constant, k the leaves' posterior precisions; the gap's weight is its length times that,
/// relative to the heaviest gap.
struct cut_gap {
  std::size_t n_left;  // observations below the gap
  double lo, hi;       // its ends within the nog's range
  double precision_product, exponent;
  double log_lik;  // the two leaves' log integrated likelihood (compound symmetry only)
  double weight;
};

/// Space a tree update reuses from one update to the next, owned by whoever runs updates
/// (the sampler holds one), so that an update allocates nothing for it.
struct move_buffers {
  std::vector<int> left, right, test_left, test_right;  // children's lists of a proposal
  std::vector<int> merged;                             // a nog's two lists, joined
  leaf_sums current, proposed;                         // leaves' sums, independent errors
  std::vector<int> leaf_ids;
  std::vector<tree*> nogs;
  // cut moves: a nog's observations by value, their terms, the admissible gaps
  std::vector<std::pair<double, int>> by_value;
  std::vector<unsigned char> in_nog;
  std::vector<leaf_sum> terms;
  std::vector<cut_gap> gaps;
};

/// Everything one tree update reads and writes. With sums set (independent errors), they
/// are the sums of the tree's current leaves at its partial residual, formed by the pass
/// that took the tree out of the fit, so that a move only sums over the observations of
/// the leaves it changes; the draws and results are those without them.
struct tree_move {
  tree& t;
  int j;  // ensemble of t
  double sigma;
  error_structure errors;
  suff_stat_map& ss_train;
  suff_stat_map& ss_test;
  data_info& di_train;
  data_info& di_test;
  tree_prior_info& tpi;
  RNG& gen;
  move_buffers& buffers;
  const leaf_sums* sums = nullptr;
  // Set by an accepted move: the node whose leaves it changed (the leaves are that node or
  // its two children).
  int changed = 0;
  // Set by an accepted move under independent errors: the sums of the tree's new leaves, in
  // increasing id (they stay valid until the next update through the same buffers).
  const leaf_sums* accepted_sums = nullptr;
  // Set for a tree of the error variance (likelihood/factor_leaf.h): its leaves are factors
  // with this prior, and the leaves' sums are their counts (xx, the covariate being 1) and
  // sums of scaled squared residuals (xr, di_train.rp holding them). Independent errors
  // only; grow, prune and change then weigh and draw leaves as factors, and sigma is unused.
  const factor_prior* factors = nullptr;
  // With sums set: the sums of two new leaves that split (or regroup) observations whose
  // sums are known are formed over the left list alone, the right ones by difference, and a
  // pruned node's are its children's added (the chain's sums are then no longer those of
  // the lists in order; the lean passes form theirs in another order anyway).
  bool sums_by_difference = false;
};

/// One update of m's tree with the moves of mix; returns 1 when its proposal was accepted.
int update_tree(tree_move& m, const tree_move_mix& mix = tree_move_mix());

/// What an update proposes, drawn before it reads the observations: the kind of move and,
/// for a grow or a change, the node (the leaf to split, the nog to change; none for a
/// change in a single leaf) and the new rule.
struct tree_proposal {
  enum class kind { grow, prune, change, cut };
  kind what = kind::grow;
  tree* node = nullptr;
  rule_t rule;
};

/// The observations a proposed rule sends left (of the leaf to split, or of the nog's two
/// leaves): their count and their sums of x^2 and x times the partial residual.
struct rule_left {
  std::size_t count = 0;
  double xx = 0.0;
  double xr = 0.0;
};

/// update_tree in two steps, with the same draws in the same order: the proposal's draws,
/// then the rest of the update. Between the two the caller may visit the observations (a
/// pass draws nothing) and hand the update the left side of the proposed rule, which it then
/// does not form itself; only for proposals weighs_left_of accepts.
tree_proposal propose_tree_update(tree_move& m, const tree_move_mix& mix);
int complete_tree_update(tree_move& m, tree_proposal& p, const rule_left* left = nullptr);

/// Whether the update would weigh p by its rule's left side alone (lean chains under
/// independent errors, coefficient trees, an axis-aligned rule on a continuous modifier
/// without missing values, at a finite cutpoint), so that a pass may form it.
bool weighs_left_of(const tree_move& m, const tree_proposal& p);

/// The update with the sums of the tree's leaves at the current partial residual already
/// formed (by the pass that took the tree out of the fit), so that a move only sums over the
/// observations of the leaves it changes. Same draws and results as without them.
void update_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen, const leaf_sums& sums,
                     const tree_move_mix& mix = tree_move_mix());
void update_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen, const tree_move_mix& mix = tree_move_mix());
void grow_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                   suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen);
void prune_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                    suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                    tree_prior_info& tree_pi, RNG& gen);

void update_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                    suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                    data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                    const tree_move_mix& mix = tree_move_mix());
void grow_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                  suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                  data_info& di_test, tree_prior_info& tree_pi, RNG& gen);
void prune_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                   suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                   data_info& di_test, tree_prior_info& tree_pi, RNG& gen);

/// One change move alone: a uniformly chosen nog gets a rule drawn as a grow at that node
/// would draw it, accepted on the ratio of integrated likelihoods; then all leaf values are
/// redrawn. A single-leaf tree only has its leaf value redrawn.
void change_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen);
void change_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                    suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                    data_info& di_test, tree_prior_info& tree_pi, RNG& gen);

#endif
