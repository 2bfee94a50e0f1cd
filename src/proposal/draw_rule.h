// Proposal of the decision rule for one leaf of one tree.
#ifndef QUORVANE_PROPOSAL_DRAW_RULE_H
#define QUORVANE_PROPOSAL_DRAW_RULE_H

#include "model/records.h"
#include "model/rng.h"
#include "model/tree.h"

/// Clears rule and fills it with a random-combination, axis-aligned or categorical rule
/// for leaf nid of t that respects the rules of its ancestors.
void draw_rule(rule_t& rule, tree& t, int& nid, data_info& di, tree_prior_info& tree_pi,
               RNG& gen);

#endif
