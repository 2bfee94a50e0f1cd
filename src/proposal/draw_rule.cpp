#include "proposal/draw_rule.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "model/console.h"
#include "proposal/spanning.h"

namespace {

// A split of a random linear combination of the continuous modifiers: each enters with
// probability theta_rc and a weight uniform on (-1, 1); at least two must enter. The
// cutpoint is uniform on (-t, t) with t the sum of the absolute weights, the range the
// combination spans over modifiers scaled to [-1, 1].
void draw_rc_rule(rule_t& rule, int R_cont, double theta_rc, RNG& gen) {
  rule.is_axis_aligned = false;
  rule.is_categorical = false;
  double total = 0.0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    rule.rc_weights.clear();
    total = 0.0;
    for (int j = 0; j < R_cont; ++j) {
      if (gen.uniform(0.0, 1.0) < theta_rc) {
        double w = gen.uniform(-1.0, 1.0);
        rule.rc_weights[j] = w;
        total += std::fabs(w);
      }
    }
    if (rule.rc_weights.size() >= 2) {
      rule.c = gen.uniform(-1.0, 1.0) * total;
      return;
    }
  }
  throw std::runtime_error(
      "[propose_rule]: failed to generate a valid random combination rule in 1000 attempts!");
}

// Cutpoint uniform on the part of (-1, 1) that the ancestors leave to this node; the whole
// interval when they leave nothing.
double draw_uniform_cut(tree& node, int v, RNG& gen) {
  double lower = -1.0;
  double upper = 1.0;
  node.get_rg_aa(v, lower, upper);
  if (lower >= upper) {
    lower = -1.0;
    upper = 1.0;
  }
  return gen.uniform(lower, upper);
}

// Cutpoint from the modifier's set, among those strictly inside the range the ancestors
// leave, so that neither child is empty of cutpoints; all of them when none is inside.
double draw_set_cut(tree& node, int v, const std::set<double>& cuts, RNG& gen) {
  // Without cutpoints there is nothing to pick from (and no smallest or largest one).
  if (cuts.empty()) {
    throw std::out_of_range("[draw_rule]: no cutpoints for Z_cont[," + std::to_string(v + 1) + "]");
  }
  double lower = *cuts.begin();
  double upper = *cuts.rbegin();
  node.get_rg_aa(v, lower, upper);
  if (lower >= upper) {
    lower = *cuts.begin();
    upper = *cuts.rbegin();
  }
  if (!cuts.count(lower) || !cuts.count(upper)) {
    quorvane::console() << "[grow tree]: attempting to select a cutpoint from given set"
                        << std::endl;
    quorvane::console() << "  lower bound is: " << lower << " count in set is " << cuts.count(lower)
                        << std::endl;
    quorvane::console() << "  upper bound is: " << upper << " count in set is " << cuts.count(upper)
                        << std::endl;
    throw std::runtime_error(
        "we should never have a c that is outside the pre-defined set of cutpoints!");
  }
  std::vector<double> candidates(cuts.upper_bound(lower), cuts.lower_bound(upper));
  if (candidates.empty()) candidates.assign(cuts.begin(), cuts.end());
  double u = gen.uniform(0.0, 1.0);
  return candidates[static_cast<std::size_t>(std::floor(candidates.size() * u))];
}

// Each available level goes left or right with probability 1/2 until both sides are used.
void draw_uniform_levels(const std::set<int>& available, rule_t& rule, RNG& gen) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    rule.left_levels.clear();
    rule.right_levels.clear();
    for (int level : available) {
      if (gen.uniform(0.0, 1.0) <= 0.5) {
        rule.left_levels.insert(level);
      } else {
        rule.right_levels.insert(level);
      }
    }
    if (!rule.left_levels.empty() && !rule.right_levels.empty()) return;
  }
  throw std::runtime_error("failed to generate valid categorical split in 1000 attempts");
}

// Split of the levels of categorical modifier k that reach the node (all of its levels
// when fewer than two do), cutting its level graph when it has one.
void draw_cat_rule(rule_t& rule, tree& node, int k, tree_prior_info& tree_pi, RNG& gen) {
  rule.is_axis_aligned = false;
  rule.is_categorical = true;
  rule.cat_var = k;
  const std::set<int>& all_levels = tree_pi.cat_levels->at(k);
  std::set<int> available = all_levels;
  node.get_rg_cat(k, available);
  if (available.size() < 2) available = all_levels;
  rule.left_levels.clear();
  rule.right_levels.clear();
  if (tree_pi.graph_split[k] == 1 && !tree_pi.edges->at(k).empty()) {
    graph_partition(available, rule.left_levels, rule.right_levels, tree_pi.edges->at(k),
                    tree_pi.graph_cut_type, gen);
    if (rule.left_levels.empty() || rule.right_levels.empty()) {
      quorvane::console() << "[draw_rule]: proposed an invalid categorical rule" << std::endl;
      throw std::runtime_error("proposed an invalid categorical rule!");
    }
    return;
  }
  draw_uniform_levels(available, rule, gen);
}

}  // namespace

void draw_rule(rule_t& rule, tree& t, int& nid, data_info& di, tree_prior_info& tree_pi, RNG& gen) {
  rule.clear();
  tree* node = t.get_ptr(nid);
  // Proposing for a node the tree does not hold is a caller's error; stop before any draw.
  if (!node) throw std::runtime_error("[draw_rule]: invalid pointer to node!");
  double u = gen.uniform(0.0, 1.0);
  if (tree_pi.rc_split && u <= *tree_pi.prob_rc) {
    draw_rc_rule(rule, di.R_cont, *tree_pi.theta_rc, gen);
    return;
  }
  if (tree_pi.rc_split && !(u > *tree_pi.prob_rc)) {
    throw std::runtime_error(
        "[draw_rule]: unable to draw a rule. check values of rc_split & prob_rc");
  }
  int v = gen.categorical(tree_pi.theta);
  if (v >= di.R_cont) {
    draw_cat_rule(rule, *node, v - di.R_cont, tree_pi, gen);
    return;
  }
  rule.is_axis_aligned = true;
  rule.is_categorical = false;
  rule.aa_var = v;
  if (tree_pi.unif_cuts[v] != 0) {
    rule.c = draw_uniform_cut(*node, v, gen);
  } else {
    rule.c = draw_set_cut(*node, v, tree_pi.cutpoints->at(v), gen);
  }
}
