// One Metropolis-Hastings update of one tree (grow, prune or change), then a fresh joint draw
// of all its leaf values. Each move is written once; the error structure only decides how a
// leaf-membership map becomes P and Theta, and the names the messages carry.
#include "sampler/moves.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "likelihood/leaf.h"
#include "model/console.h"
#include "proposal/draw_rule.h"

namespace {

// Each child of a grown leaf needs this many training observations.
constexpr std::size_t kMinChildObs = 3;

using move = tree_move;

// The likelihood's view of one tree: diagonal data precision, linear term, leaf id -> row.
struct leaf_system {
  // Independent errors: P is diagonal, kept as its diagonal p, and the leaves are those of
  // `diagonal` in its order. Compound symmetry: P dense, rows by leaf_map.
  const leaf_sums* diagonal = nullptr;
  arma::vec p;
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> leaf_map;
};

// The current leaves' sums under independent errors, formed from their lists when the caller
// has not formed them.
const leaf_sums& current_sums(move& m) {
  if (m.sums != nullptr) return *m.sums;
  leaf_sums& own = m.buffers.current;
  own.clear();
  for (const auto& [id, obs] : m.ss_train) {
    own.push_back({id, 0.0, 0.0});
    add_to_leaf_sum(own.back(), obs, m.j, m.di_train);
  }
  return own;
}

// The current sums with the leaves `gone` replaced by `added`, in increasing leaf id, written
// into out.
const leaf_sums& replaced(const leaf_sums& current, int gone1, int gone2,
                          std::initializer_list<leaf_sum> added, leaf_sums& out) {
  out.clear();
  for (const leaf_sum& s : current) {
    if (s.id != gone1 && s.id != gone2) out.push_back(s);
  }
  out.insert(out.end(), added.begin(), added.end());
  std::sort(out.begin(), out.end(), [](const leaf_sum& a, const leaf_sum& b) { return a.id < b.id; });
  return out;
}

const leaf_sum& sum_of_leaf(const leaf_sums& sums, int id) {
  const auto it = std::lower_bound(sums.begin(), sums.end(), id,
                                   [](const leaf_sum& s, int v) { return s.id < v; });
  if (it == sums.end() || it->id != id) throw std::runtime_error("leaf sums do not match the tree");
  return *it;
}

leaf_system system_of_sums(move& m, const leaf_sums& sums) {
  leaf_system s;
  s.diagonal = &sums;
  if (m.factors == nullptr) compute_p_theta_diagonal(sums, s.p, s.Theta, m.sigma);
  return s;
}

leaf_system leaf_system_of(move& m, suff_stat_map& ss) {
  leaf_system s;
  if (m.errors.compound_symmetry) {
    compute_p_theta_cs(m.j, s.P, s.Theta, s.leaf_map, ss, m.errors.rho, m.sigma, m.di_train);
  } else {
    compute_p_theta_ind(m.j, s.P, s.Theta, s.leaf_map, ss, m.sigma, m.di_train);
  }
  return s;
}

double log_integrated_likelihood(move& m, leaf_system& s) {
  if (m.factors != nullptr) return factor_log_evidence(*s.diagonal, *m.factors);
  if (s.diagonal != nullptr) return compute_lil_diagonal(s.p, s.Theta, m.tpi);
  return compute_lil_safe(s.P, s.Theta, m.tpi);
}

// Probability that a node at depth d splits under the tree prior.
double split_probability(const tree_prior_info& tpi, int d) {
  return tpi.alpha / std::pow(1.0 + d, tpi.beta);
}

// Index of a uniformly chosen element of a list of n; one uniform draw.
std::size_t uniform_index(std::size_t n, RNG& gen) {
  return static_cast<std::size_t>(std::floor(n * gen.uniform(0.0, 1.0)));
}

// The Metropolis-Hastings test on the log scale; one log-uniform draw. NaN rejects.
bool metropolis_accepts(move& m, double log_alpha) { return m.gen.log_uniform() <= log_alpha; }

// Every move ends here: all leaf values of the tree as it now stands are redrawn. Returns 1
// for an accepted proposal.
int finish(move& m, leaf_system& s, bool accepted) {
  if (accepted) m.accepted_sums = s.diagonal;
  if (m.factors != nullptr) {
    draw_factors(m.t, *s.diagonal, *m.factors, m.gen);
  } else if (s.diagonal != nullptr) {
    draw_mu_diagonal(m.t, s.p, s.Theta, *s.diagonal, m.tpi);
  } else {
    draw_mu_safe(m.t, s.P, s.Theta, s.leaf_map, m.tpi);
  }
  return accepted ? 1 : 0;
}

// Adds delta to the rule count of the modifier a rule splits on. Random-combination rules
// are not counted. The caller has ruled out a rule of both kinds.
void count_rule(move& m, const rule_t& rule, int delta) {
  if (rule.is_axis_aligned) {
    m.tpi.var_count->at(rule.aa_var) += delta;
  } else if (rule.is_categorical) {
    m.tpi.var_count->at(m.di_train.R_cont + rule.cat_var) += delta;
  }
}

std::string message(const char* name, const std::string& text) {
  return "[" + std::string(name) + "]: " + text;
}

suff_stat_map::iterator leaf_list(suff_stat_map& ss, int id, const char* missing) {
  const auto it = ss.find(id);
  if (it == ss.end()) throw std::runtime_error(missing);
  return it;
}

// The first n entries of a buffer, as a list of their own.
std::vector<int> list_of(const std::vector<int>& buffer, std::size_t n) {
  return std::vector<int>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

// A leaf's list becomes the buffer's entries, in storage of their size. The move buffers
// keep the capacity of the largest leaf ever split (up to every observation), so swapping
// a buffer into the map would leave that capacity with the leaf; accepted change and cut
// moves would pile it up leaf after leaf, and the chain's memory would grow with every
// iteration (at a million rows, by gigabytes over a long chain).
void take_list(std::vector<int>& list, const std::vector<int>& buffer) {
  list = list_of(buffer, buffer.size());
}

// Accepted grow at nx: the map takes the two children's lists and loses nx.
void adopt_children(suff_stat_map& ss, int nx, std::vector<int> left, std::vector<int> right) {
  ss.erase(nx);
  ss.emplace(2 * nx, std::move(left));
  ss.emplace(2 * nx + 1, std::move(right));
}

// Accepted prune of np: the map loses both children and takes their lists, left then right.
void adopt_merged(suff_stat_map& ss, int np, int nl, int nr) {
  const auto l = ss.find(nl), r = ss.find(nr);
  std::vector<int> merged;
  merged.reserve(l->second.size() + r->second.size());
  merged.insert(merged.end(), l->second.begin(), l->second.end());
  merged.insert(merged.end(), r->second.begin(), r->second.end());
  ss.erase(l);
  ss.erase(r);
  ss.emplace(np, std::move(merged));
}

// The two lists the leaf children of internal node np would hold under rule: their
// observations, left's then right's (gathered in merged), sent left or right by it.
void regroup(const suff_stat_map& ss, int np, const rule_t& rule, const data_info& di,
             std::vector<int>& merged, std::vector<int>& left, std::vector<int>& right) {
  merged.clear();
  for (int id : {2 * np, 2 * np + 1}) {
    const auto it = ss.find(id);
    if (it == ss.end()) throw std::runtime_error("[change_tree]: leaf child of a nog is not in the map");
    merged.insert(merged.end(), it->second.begin(), it->second.end());
  }
  const std::size_t nl = split_leaf_into(merged, rule, di, left, right);
  left.resize(nl);
  right.resize(merged.size() - nl);
}

// The leaves' system of the tree with nog np's children regrouped so that the left one's sums
// are l: the right one's are what the two children held less l.
leaf_system regrouped_by_difference(move& m, const leaf_sums& sums, int np, const leaf_sum& l) {
  const int nl = 2 * np, nr = 2 * np + 1;
  const leaf_sum &old_l = sum_of_leaf(sums, nl), &old_r = sum_of_leaf(sums, nr);
  const leaf_sum r{nr, (old_l.xx + old_r.xx) - l.xx, (old_l.xr + old_r.xr) - l.xr};
  return system_of_sums(m, replaced(sums, nl, nr, {l, r}, m.buffers.proposed));
}

// Whether a move can weigh a proposed rule from the sums of the observations it sends left,
// without writing the new leaves' lists out until it is accepted: lean chains (sums by
// difference) under independent errors, on coefficient trees, for the rules left_of_rule
// serves.
bool weighs_without_lists(const move& m, const rule_t& rule) {
  return !m.errors.compound_symmetry && m.sums_by_difference && m.factors == nullptr &&
         left_of_rule_serves(rule, m.di_train);
}

// The leaves' system of the tree with nog np's children holding the lists that regroup left
// in the buffers' left and right (the map is left as it was): from the current sums and the
// two new leaves' sums when sums is set (independent errors), else from the map.
leaf_system regrouped_system(move& m, const leaf_sums* sums, int np) {
  move_buffers& b = m.buffers;
  const int nl = 2 * np, nr = 2 * np + 1;
  if (sums) {
    leaf_sum l{nl, 0.0, 0.0}, r{nr, 0.0, 0.0};
    add_to_leaf_sum(l, b.left, m.j, m.di_train);
    if (m.sums_by_difference) return regrouped_by_difference(m, *sums, np, l);
    add_to_leaf_sum(r, b.right, m.j, m.di_train);
    return system_of_sums(m, replaced(*sums, nl, nr, {l, r}, b.proposed));
  }
  // The map in place: both children's lists swapped for the new ones, and back.
  std::vector<int>& left_list = m.ss_train.at(nl);
  std::vector<int>& right_list = m.ss_train.at(nr);
  left_list.swap(b.left);
  right_list.swap(b.right);
  leaf_system proposed = leaf_system_of(m, m.ss_train);
  left_list.swap(b.left);
  right_list.swap(b.right);
  return proposed;
}

// Nog np's testing observations regrouped by rule.
void regroup_testing(move& m, int np, const rule_t& rule) {
  if (m.di_test.N <= 0) return;
  move_buffers& b = m.buffers;
  regroup(m.ss_test, np, rule, m.di_test, b.merged, b.test_left, b.test_right);
  take_list(m.ss_test.at(2 * np), b.test_left);
  take_list(m.ss_test.at(2 * np + 1), b.test_right);
}

// Nog np's leaves take the training lists that regroup left in the buffers' left and right
// under rule, and their testing lists are regrouped by it.
void adopt_regrouped(move& m, int np, const rule_t& rule) {
  take_list(m.ss_train.at(2 * np), m.buffers.left);
  take_list(m.ss_train.at(2 * np + 1), m.buffers.right);
  regroup_testing(m, np, rule);
}

// A grow's draws: the leaf, uniformly among the tree's leaves, and the rule drawn there.
void draw_grow(move& m, tree_proposal& p) {
  std::vector<int>& ids = m.buffers.leaf_ids;
  ids.clear();
  for (const auto& entry : m.ss_train) ids.push_back(entry.first);
  int nx = ids[uniform_index(ids.size(), m.gen)];
  p.what = tree_proposal::kind::grow;
  p.node = m.t.get_ptr(nx);
  draw_rule(p.rule, m.t, nx, m.di_train, m.tpi, m.gen);
}

// The grow of p.node by p.rule; with `given` (a lean chain's first update after the pass that
// took the tree out), the count and sums of the observations the rule sends left.
int grow_from(move& m, tree_proposal& p, const rule_left* given) {
  const tree_prior_info& tpi = m.tpi;
  const double pb = tpi.prob_b;
  tree* node = p.node;
  const int nx = node->get_nid();

  // Transition: prune back from the grown tree (nnog_new nogs) over this grow (nbot leaves).
  const int nbot = m.t.get_nbots(), nnog = m.t.get_nnogs();
  double nnog_new = 1.0, pb_now = 1.0;  // a single-node tree always proposes a grow
  if (node->parent != nullptr) {
    nnog_new = node->parent->is_nog() ? nnog : nnog + 1;
    pb_now = pb;
  }
  const double trans =
      (std::log(1.0 - pb) - std::log(nnog_new)) - (std::log(pb_now) - std::log(nbot));
  // Prior: node splits and both children stay leaves, against node staying a leaf.
  const int d = node->get_depth();
  const double p_d = split_probability(tpi, d), p_child = split_probability(tpi, d + 1);
  const double prior =
      std::log(p_d) + std::log(1.0 - p_child) + std::log(1.0 - p_child) - std::log(1.0 - p_d);

  const rule_t& rule = p.rule;
  const int nl = 2 * nx, nr = 2 * nx + 1;
  move_buffers& b = m.buffers;
  std::vector<int>&left = b.left, &right = b.right, &test_left = b.test_left,
                  &test_right = b.test_right;
  // The children's lists are left[0, n_left) and right[0, n_right) of the reused buffers.
  const char* missing = "[compute_ss_grow]: leaf to split is not in suff stat map!";
  const std::vector<int>& parent_obs = leaf_list(m.ss_train, nx, missing)->second;
  const leaf_sums* sums = m.errors.compound_symmetry ? nullptr : &current_sums(m);
  // Weighed from the left observations' sums, the children's lists are written out (below)
  // only when the grow is accepted.
  const bool unwritten = weighs_without_lists(m, rule);
  leaf_sum l{nl, 0.0, 0.0}, r{nr, 0.0, 0.0};
  std::size_t n_left = 0;
  if (unwritten && given != nullptr) {
    n_left = given->count;
    l.xx = given->xx;
    l.xr = given->xr;
  } else if (unwritten) {
    n_left = left_of_rule(l, parent_obs.data(), parent_obs.size(), nullptr, 0, rule, m.j,
                          m.di_train);
  } else {
    n_left = split_leaf_into(parent_obs, rule, m.di_train, left, right);
  }
  const std::size_t n_right = parent_obs.size() - n_left;
  std::size_t n_test_left = 0, n_test_right = 0;
  auto split_testing = [&] {
    if (m.di_test.N <= 0) return;
    const std::vector<int>& test_obs = leaf_list(m.ss_test, nx, missing)->second;
    n_test_left = split_leaf_into(test_obs, rule, m.di_test, test_left, test_right);
    n_test_right = test_obs.size() - n_test_left;
  };
  if (!unwritten) split_testing();
  leaf_system current = sums ? system_of_sums(m, *sums) : leaf_system_of(m, m.ss_train);
  if (n_left < kMinChildObs || n_right < kMinChildObs) return finish(m, current, false);
  leaf_system proposed;
  if (sums) {
    if (!unwritten) add_to_leaf_sum(l, left.data(), n_left, m.j, m.di_train);
    if (m.sums_by_difference) {
      const leaf_sum& parent_sum = sum_of_leaf(*sums, nx);
      r.xx = parent_sum.xx - l.xx;
      r.xr = parent_sum.xr - l.xr;
    } else {
      add_to_leaf_sum(r, right.data(), n_right, m.j, m.di_train);
    }
    proposed = system_of_sums(m, replaced(*sums, nx, nx, {l, r}, b.proposed));
  } else {
    // The grown tree's map, in place: nx's node taken out and its children put in.
    auto parent = m.ss_train.extract(nx);
    const auto lit = m.ss_train.emplace(nl, list_of(left, n_left)).first;
    const auto rit = m.ss_train.emplace(nr, list_of(right, n_right)).first;
    proposed = leaf_system_of(m, m.ss_train);
    m.ss_train.erase(lit);
    m.ss_train.erase(rit);
    m.ss_train.insert(std::move(parent));
  }
  const double lil0 = log_integrated_likelihood(m, current);
  const double lil1 = log_integrated_likelihood(m, proposed);
  if (!metropolis_accepts(m, prior + (lil1 - lil0) + trans)) return finish(m, current, false);

  if (rule.is_axis_aligned && rule.is_categorical) {
    throw std::runtime_error(message(m.errors.grow_name(), "unable to resolve rule type!"));
  }
  if (unwritten) {
    split_leaf_into(parent_obs, rule, m.di_train, left, right);
    split_testing();
  }
  count_rule(m, rule, +1);
  adopt_children(m.ss_train, nx, list_of(left, n_left), list_of(right, n_right));
  if (m.di_test.N > 0) {
    adopt_children(m.ss_test, nx, list_of(test_left, n_test_left),
                   list_of(test_right, n_test_right));
  }
  m.t.birth(nx, rule);
  m.changed = nx;
  return finish(m, proposed, true);
}

int grow(move& m) {
  tree_proposal p;
  draw_grow(m, p);
  return grow_from(m, p, nullptr);
}

int prune(move& m) {
  const tree_prior_info& tpi = m.tpi;
  const double pb = tpi.prob_b;
  std::vector<tree*>& nogs = m.buffers.nogs;
  nogs.clear();
  m.t.get_nogs(nogs);
  tree* node = nogs[uniform_index(nogs.size(), m.gen)];

  // Transition: grow back from the pruned tree (nbot - 1 leaves) over this prune (nnog nogs).
  const int nbot = m.t.get_nbots(), nnog = m.t.get_nnogs();
  const double pb_new = node->parent != nullptr ? pb : 1.0;
  const double trans =
      (std::log(pb_new) - std::log(nbot - 1)) - (std::log(1.0 - pb) - std::log(nnog));
  // Prior: node as a leaf, against node split with two leaf children.
  const int d = node->get_depth();
  const double p_d = split_probability(tpi, d), p_child = split_probability(tpi, d + 1);
  const double prior =
      std::log(1.0 - p_d) - (std::log(1.0 - p_child) + std::log(1.0 - p_child) + std::log(p_d));

  const int np = node->get_nid(), nl = node->left->get_nid(), nr = node->right->get_nid();
  const auto left = leaf_list(m.ss_train, nl, "[compute_ss_prune]: did not find left node in suff stat map");
  const auto right = leaf_list(m.ss_train, nr, "[compute_ss_prune]: did not find right node in suff stat map");
  if (m.di_test.N > 0) {
    leaf_list(m.ss_test, nl, "[compute_ss_prune]: did not find left node in suff stat map");
    leaf_list(m.ss_test, nr, "[compute_ss_prune]: did not find right node in suff stat map");
  }
  const leaf_sums* sums = m.errors.compound_symmetry ? nullptr : &current_sums(m);
  leaf_system current = sums ? system_of_sums(m, *sums) : leaf_system_of(m, m.ss_train);
  leaf_system proposed;
  if (sums) {
    // The merged list is the left list followed by the right one: its sums carry on from
    // the left leaf's over the right leaf's observations, or, when they are summed in
    // blocks, are formed afresh over the merged list.
    leaf_sum merged = sum_of_leaf(*sums, nl);
    merged.id = np;
    if (m.sums_by_difference) {
      const leaf_sum& r = sum_of_leaf(*sums, nr);
      merged.xx += r.xx;
      merged.xr += r.xr;
    } else if (sums_in_blocks(m.di_train, left->second.size() + right->second.size())) {
      std::vector<int>& list = m.buffers.left;
      list.assign(left->second.begin(), left->second.end());
      list.insert(list.end(), right->second.begin(), right->second.end());
      merged = {np, 0.0, 0.0};
      add_to_leaf_sum(merged, list, m.j, m.di_train);
    } else {
      add_to_leaf_sum(merged, right->second, m.j, m.di_train);
    }
    proposed = system_of_sums(m, replaced(*sums, nl, nr, {merged}, m.buffers.proposed));
  } else {
    // The pruned tree's map, in place: both children's nodes taken out, the merged list put in.
    std::vector<int> merged = left->second;
    merged.insert(merged.end(), right->second.begin(), right->second.end());
    auto left_node = m.ss_train.extract(left);
    auto right_node = m.ss_train.extract(right);
    const auto it = m.ss_train.emplace(np, std::move(merged)).first;
    proposed = leaf_system_of(m, m.ss_train);
    m.ss_train.erase(it);
    m.ss_train.insert(std::move(left_node));
    m.ss_train.insert(std::move(right_node));
  }
  const double lil0 = log_integrated_likelihood(m, current);
  const double lil1 = log_integrated_likelihood(m, proposed);
  if (!metropolis_accepts(m, trans + ((lil1 - lil0) + prior))) return finish(m, current, false);

  if (node->rule.is_axis_aligned && node->rule.is_categorical) {
    quorvane::console() << "[" << m.errors.prune_rule_name() << "]: cannot resolve rule type at nog node "
                        << np << std::endl;
    try {
      m.t.print(true);
    } catch (const std::runtime_error&) {
      // The dump stops at the very rule it cannot show; the move's own error says more.
    }
    throw std::runtime_error("Cannot resolve rule type!");
  }
  count_rule(m, node->rule, -1);
  adopt_merged(m.ss_train, np, nl, nr);
  if (m.di_test.N > 0) adopt_merged(m.ss_test, np, nl, nr);
  m.t.death(np);
  m.changed = np;
  return finish(m, proposed, true);
}

// The start of a move at a nog: the current leaves' sums (independent errors) and system,
// and a uniformly chosen nog (none in a single-leaf tree, which draws nothing for it).
struct nog_choice {
  const leaf_sums* sums;
  leaf_system current;
  tree* node;
};

nog_choice choose_nog(move& m) {
  std::vector<tree*>& nogs = m.buffers.nogs;
  nogs.clear();
  m.t.get_nogs(nogs);
  nog_choice c;
  c.sums = m.errors.compound_symmetry ? nullptr : &current_sums(m);
  c.current = c.sums ? system_of_sums(m, *c.sums) : leaf_system_of(m, m.ss_train);
  c.node = nogs.empty() ? nullptr : nogs[uniform_index(nogs.size(), m.gen)];
  return c;
}

// Change: a uniformly chosen nog (a node whose two children are leaves) gets a fresh rule,
// drawn by draw_rule at that node exactly as a grow there would draw it; the shape of the
// tree stays.
//
// Acceptance. Write the tree prior as the product over nodes of the split probability
// p(d) or 1 - p(d) and, for every internal node, the density pi(rule | ancestors' rules) of
// its rule; the grow's acceptance ratio carries no rule term because pi is the density of
// draw_rule at that node (the proposal density of the rule cancels the prior's). For a
// change at nog n from rule r to r':
//   - the shape, hence every split-probability factor, is unchanged;
//   - the rules of n's ancestors are unchanged, so the only rule factor that differs is n's
//     own: pi(r' | anc) / pi(r | anc). No other node's rule density depends on r, because
//     n's children are leaves (a rule's range and available levels depend on its ancestors
//     only);
//   - forward: nog n chosen with probability 1 / nnog, r' drawn with q(r' | anc) =
//     pi(r' | anc); reverse: the same nog count (same shape), r drawn with pi(r | anc).
// So alpha = [L(r') pi(r') / (L(r) pi(r))] x [pi(r) / nnog] / [pi(r') / nnog] = L(r') / L(r):
// the ratio of the integrated likelihoods alone. The mixture probability of proposing a
// change is the same in both directions. A new rule that leaves either child with fewer
// training observations than a grow needs is rejected, as the grow rejects it, so the chain
// keeps to the same trees.
// A change's draws: the nog, uniformly among the tree's nogs (none in a single leaf, which
// draws nothing more), and the new rule drawn there.
void draw_change(move& m, tree_proposal& p) {
  std::vector<tree*>& nogs = m.buffers.nogs;
  nogs.clear();
  m.t.get_nogs(nogs);
  p.what = tree_proposal::kind::change;
  p.node = nogs.empty() ? nullptr : nogs[uniform_index(nogs.size(), m.gen)];
  if (p.node == nullptr) return;
  int np = p.node->get_nid();
  draw_rule(p.rule, m.t, np, m.di_train, m.tpi, m.gen);
}

// The change of p.node's rule to p.rule; `given` as for grow_from.
int change_from(move& m, tree_proposal& p, const rule_left* given) {
  const leaf_sums* sums = m.errors.compound_symmetry ? nullptr : &current_sums(m);
  leaf_system current = sums ? system_of_sums(m, *sums) : leaf_system_of(m, m.ss_train);
  tree* node = p.node;
  if (!node) return finish(m, current, false);  // a single leaf has no rule to change
  int np = node->get_nid();
  const int nl = 2 * np, nr = 2 * np + 1;
  rule_t& rule = p.rule;
  move_buffers& b = m.buffers;
  // Weighed from the left observations' sums, the regrouped lists are written out (below)
  // only when the change is accepted.
  const bool unwritten = weighs_without_lists(m, rule);
  leaf_system proposed;
  if (unwritten) {
    const char* missing = "[change_tree]: leaf child of a nog is not in the map";
    const std::vector<int>& a = leaf_list(m.ss_train, nl, missing)->second;
    const std::vector<int>& c = leaf_list(m.ss_train, nr, missing)->second;
    leaf_sum l{nl, 0.0, 0.0};
    std::size_t n_left = 0;
    if (given != nullptr) {
      n_left = given->count;
      l.xx = given->xx;
      l.xr = given->xr;
    } else {
      n_left = left_of_rule(l, a.data(), a.size(), c.data(), c.size(), rule, m.j, m.di_train);
    }
    if (n_left < kMinChildObs || a.size() + c.size() - n_left < kMinChildObs) {
      return finish(m, current, false);
    }
    proposed = regrouped_by_difference(m, *sums, np, l);
  } else {
    regroup(m.ss_train, np, rule, m.di_train, b.merged, b.left, b.right);
    if (b.left.size() < kMinChildObs || b.right.size() < kMinChildObs) {
      return finish(m, current, false);
    }
    proposed = regrouped_system(m, sums, np);
  }
  const double lil0 = log_integrated_likelihood(m, current);
  const double lil1 = log_integrated_likelihood(m, proposed);
  if (!metropolis_accepts(m, lil1 - lil0)) return finish(m, current, false);

  if (rule.is_axis_aligned && rule.is_categorical) {
    throw std::runtime_error(message(m.errors.grow_name(), "unable to resolve rule type!"));
  }
  if (unwritten) regroup(m.ss_train, np, rule, m.di_train, b.merged, b.left, b.right);
  count_rule(m, node->rule, -1);
  count_rule(m, rule, +1);
  adopt_regrouped(m, np, rule);
  node->rule = std::move(rule);
  m.changed = np;
  return finish(m, proposed, true);
}

int change(move& m) {
  tree_proposal p;
  draw_change(m, p);
  return change_from(m, p, nullptr);
}

// The observations of nog np (children nl, nr) as (value of continuous modifier v, index)
// in increasing value, ties by index; false when a value is missing or infinite. A large
// nog is read off the modifier's order over all observations, a small one sorted.
bool nog_by_value(move& m, int v, int nl, int nr, std::vector<std::pair<double, int>>& order) {
  const data_info& di = m.di_train;
  const auto& left = leaf_list(m.ss_train, nl, "[cut]: leaf child of a nog is not in the map")->second;
  const auto& right = leaf_list(m.ss_train, nr, "[cut]: leaf child of a nog is not in the map")->second;
  const std::size_t n = left.size() + right.size(), N = static_cast<std::size_t>(di.N);
  auto value = [&di, v](int i) {
    return di.z_cont_by_var != nullptr ? di.z_cont_by_var[static_cast<std::size_t>(v) * di.N + i]
                                       : di.z_cont[v + static_cast<std::size_t>(di.R_cont) * i];
  };
  order.clear();
  if (di.z_cont_order != nullptr && 16 * n >= N) {
    // A nog of every observation (a stump's, the commonest case) takes the modifier's order
    // as it is; others are picked out of it.
    const bool every = n == N;
    std::vector<unsigned char>& in_nog = m.buffers.in_nog;
    if (!every) {
      in_nog.assign(N, 0);
      for (int i : left) in_nog[i] = 1;
      for (int i : right) in_nog[i] = 1;
    }
    const int* all = di.z_cont_order + static_cast<std::size_t>(v) * N;
    for (std::size_t k = 0; k < N; ++k) {
      const int i = all[k];
      if (!every && !in_nog[i]) continue;
      const double z = value(i);
      if (!std::isfinite(z)) return false;
      order.emplace_back(z, i);
    }
    return true;
  }
  for (const auto* list : {&left, &right}) {
    for (int i : *list) {
      const double z = value(i);
      if (!std::isfinite(z)) return false;
      order.emplace_back(z, i);
    }
  }
  std::sort(order.begin(), order.end());
  return true;
}

// Cut: a uniformly chosen nog that splits a continuous modifier at a uniformly drawn
// cutpoint gets its cutpoint drawn afresh from its conditional given the tree's shape, the
// modifier it splits on and everything outside the tree, with the two leaves' values
// integrated out; then all leaf values are redrawn as after any move. Under the tree prior
// the cutpoint is uniform on the range (lower, upper) its ancestors leave it, and only the
// gap between two successive values of the modifier among the nog's observations matters
// to the likelihood, so the gap (u_k, u_k+1) is drawn with probability proportional to its
// length within the range times the integrated likelihood of the two leaves it makes, and
// the cutpoint uniformly within it. Gaps that leave either leaf with fewer training
// observations than a grow needs are excluded, as the grow excludes them. Together with
// the leaves' redraw this is a blocked Gibbs update of (cutpoint, leaf values), so it keeps
// the posterior; a uniform cutpoint proposal finds a narrow gap between two clusters of
// observations (a sharp step) only rarely, this update at once. Under independent errors
// the leaves' integrated likelihoods add up leaf by leaf, so the gap is drawn exactly from
// its conditional; under compound symmetry, where subjects tie the leaves together, that
// draw is a proposal, accepted by Metropolis-Hastings (below). A nog on another kind of rule
// has its leaves redrawn alone.
int cut(move& m) {
  auto [sums, current, node] = choose_nog(m);
  if (!node) return finish(m, current, false);
  const rule_t& rule = node->rule;
  if (!rule.is_axis_aligned || rule.is_categorical || m.tpi.unif_cuts == nullptr ||
      m.tpi.unif_cuts[rule.aa_var] == 0) {
    return finish(m, current, false);
  }
  int v = rule.aa_var;
  const int np = node->get_nid(), nl = 2 * np, nr = 2 * np + 1;
  // Weighing every gap costs a pass over the nog's observations with a square root and an
  // exponential per gap; a nog of more observations than this is left to the change moves.
  // Whether a nog is weighed depends on its observation count alone, which the move does
  // not change, so the rule keeps the move's invariance.
  constexpr std::size_t kMaxCutObs = 32768;
  if (m.ss_train.at(nl).size() + m.ss_train.at(nr).size() > kMaxCutObs) {
    return finish(m, current, false);
  }
  double lower = -1.0, upper = 1.0;  // as draw_rule bounds a uniform cutpoint
  node->get_rg_aa(v, lower, upper);
  if (lower >= upper) {
    lower = -1.0;
    upper = 1.0;
  }
  // The nog's observations in increasing value of the modifier (ties by index).
  const data_info& di = m.di_train;
  std::vector<std::pair<double, int>>& order = m.buffers.by_value;
  if (!nog_by_value(m, v, nl, nr, order)) return finish(m, current, false);
  const std::size_t n = order.size();
  leaf_sum total{0, 0.0, 0.0};
  std::vector<leaf_sum>& terms = m.buffers.terms;
  terms.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    terms[k] = observation_terms(order[k].second, m.j, di);
    total.xx += terms[k].xx;
    total.xr += terms[k].xr;
  }
  // Every admissible gap, weighed (see cut_gap and leaf_evidence) without a logarithm per
  // gap.
  std::vector<cut_gap>& gaps = m.buffers.gaps;
  gaps.clear();
  const double scale = 1.0 / (m.sigma * m.sigma);
  const double prior_precision = 1.0 / (m.tpi.sigma_mu * m.tpi.sigma_mu);
  leaf_sum left{0, 0.0, 0.0};
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k + 1 < n; ++k) {
    left.xx += terms[k].xx;
    left.xr += terms[k].xr;
    if (order[k].first == order[k + 1].first) continue;
    const std::size_t n_left = k + 1;
    if (n_left < kMinChildObs || n - n_left < kMinChildObs) continue;
    const double lo = std::max(order[k].first, lower), hi = std::min(order[k + 1].first, upper);
    if (!(hi > lo)) continue;
    const leaf_sum right{0, total.xx - left.xx, total.xr - left.xr};
    const leaf_evidence l = leaf_evidence_with(left, scale, prior_precision);
    const leaf_evidence r = leaf_evidence_with(right, scale, prior_precision);
    const double product = l.k * r.k, exponent = l.q + r.q;
    if (!std::isfinite(product) || !std::isfinite(exponent)) return finish(m, current, false);
    // the two leaves' log integrated likelihood, for compound symmetry's acceptance only
    const double log_lik = sums ? 0.0 : exponent - 0.5 * std::log(product);
    // Field by field: a braced temporary was assembled on the stack and copied back in
    // overlapping pieces, a store-forwarding stall on every gap.
    cut_gap& g = gaps.emplace_back();
    g.n_left = n_left;
    g.lo = lo;
    g.hi = hi;
    g.precision_product = product;
    g.exponent = exponent;
    g.log_lik = log_lik;
    best = std::max(best, exponent);
  }
  if (gaps.empty()) return finish(m, current, false);
  // A gap whose exponent lies more than kNegligible below the largest weighs less than
  // e^-kNegligible (times a length ratio) of the heaviest: nothing at double precision, so
  // its weight is 0 and its square root and exponential are not formed.
  constexpr double kNegligible = 60.0;
  double mass = 0.0;
  for (cut_gap& g : gaps) {
    const double gap = g.exponent - best;
    g.weight =
        gap < -kNegligible ? 0.0 : (g.hi - g.lo) / std::sqrt(g.precision_product) * std::exp(gap);
    mass += g.weight;
  }
  const double u = m.gen.uniform(0.0, 1.0) * mass;
  std::size_t pick = 0;
  for (double run = gaps[0].weight; run < u && pick + 1 < gaps.size(); run += gaps[pick].weight) {
    ++pick;
  }
  rule_t drawn = rule;
  drawn.c = m.gen.uniform(gaps[pick].lo, gaps[pick].hi);
  const std::size_t n_left_now = m.ss_train.at(nl).size();
  if (gaps[pick].n_left == n_left_now) {
    // The same gap: the training leaves stay as they are, only testing observations between
    // the old and the new cutpoint change sides.
    node->rule.c = drawn.c;
    regroup_testing(m, np, drawn);
    return finish(m, current, false);
  }

  move_buffers& b = m.buffers;
  regroup(m.ss_train, np, drawn, m.di_train, b.merged, b.left, b.right);
  leaf_system proposed = regrouped_system(m, sums, np);
  if (!sums) {
    // Compound symmetry: the gap was proposed as independent errors would weigh it, an
    // independence proposal for the cutpoint. With q(gap) proportional to its length times
    // the independent-errors likelihood L_ind, and the target to its length times the
    // compound-symmetric L_cs, the Metropolis-Hastings ratio is
    // [L_cs(new) / L_ind(new)] / [L_cs(old) / L_ind(old)].
    const auto now = std::find_if(gaps.begin(), gaps.end(),
                                  [n_left_now](const cut_gap& g) { return g.n_left == n_left_now; });
    if (now == gaps.end()) return finish(m, current, false);
    const double lil0 = log_integrated_likelihood(m, current);
    const double lil1 = log_integrated_likelihood(m, proposed);
    const double log_alpha = (lil1 - gaps[pick].log_lik) - (lil0 - now->log_lik);
    if (!metropolis_accepts(m, log_alpha)) return finish(m, current, false);
  }
  adopt_regrouped(m, np, drawn);
  node->rule.c = drawn.c;
  m.changed = np;
  return finish(m, proposed, true);
}

}  // namespace

// With cut moves on, a first uniform draw picks a cut with probability mix.cut; then, with
// change moves on, a uniform draw picks a change with probability mix.change and
// grow-or-prune otherwise, whatever the tree's shape (a change of a single leaf is a
// rejected proposal). The grow and the prune are then proposed with the probabilities they
// have without changes, times the same 1 - mix.change, which cancels in their Hastings
// ratios; so their transition terms stay as they are.
tree_proposal propose_tree_update(tree_move& m, const tree_move_mix& mix) {
  tree_proposal p;
  if (mix.cut > 0.0 && m.gen.uniform(0.0, 1.0) < mix.cut) {
    p.what = tree_proposal::kind::cut;
  } else if (mix.change > 0.0 && m.gen.uniform(0.0, 1.0) < mix.change) {
    draw_change(m, p);
  } else {
    // Grow or prune: a single-node tree can only grow; otherwise grow with probability prob_b.
    const double q = m.t.get_treesize() == 1 ? 1.0 : m.tpi.prob_b;
    if (m.gen.uniform(0.0, 1.0) < q) {
      draw_grow(m, p);
    } else {
      p.what = tree_proposal::kind::prune;
    }
  }
  return p;
}

bool weighs_left_of(const tree_move& m, const tree_proposal& p) {
  return (p.what == tree_proposal::kind::grow ||
          (p.what == tree_proposal::kind::change && p.node != nullptr)) &&
         weighs_without_lists(m, p.rule);
}

int complete_tree_update(tree_move& m, tree_proposal& p, const rule_left* left) {
  switch (p.what) {
    case tree_proposal::kind::grow: return grow_from(m, p, left);
    case tree_proposal::kind::change: return change_from(m, p, left);
    case tree_proposal::kind::prune: return prune(m);
    case tree_proposal::kind::cut: break;
  }
  return cut(m);
}

int update_tree(tree_move& m, const tree_move_mix& mix) {
  tree_proposal p = propose_tree_update(m, mix);
  return complete_tree_update(m, p, nullptr);
}

namespace {

// One move of a tree under the entry points' argument lists, with buffers of its own.
template <typename Move>
void run_move(Move move_fn, tree& t, int& accept, int j, double sigma, error_structure errors,
              suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
              data_info& di_test, tree_prior_info& tree_pi, RNG& gen, const leaf_sums* sums) {
  move_buffers buffers;
  tree_move m{t, j, sigma, errors, ss_train, ss_test, di_train, di_test, tree_pi, gen, buffers,
              sums};
  accept = 0;  // stays 0 when the move ends in an error
  accept = move_fn(m);
}

}  // namespace

void update_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen, const tree_move_mix& mix) {
  run_move([&mix](tree_move& m) { return update_tree(m, mix); }, t, accept, j, sigma,
           error_structure::independent(), ss_train, ss_test, di_train, di_test, tree_pi, gen,
           nullptr);
}

void update_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen, const leaf_sums& sums,
                     const tree_move_mix& mix) {
  run_move([&mix](tree_move& m) { return update_tree(m, mix); }, t, accept, j, sigma,
           error_structure::independent(), ss_train, ss_test, di_train, di_test, tree_pi, gen,
           &sums);
}

void grow_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                   suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen) {
  run_move(grow, t, accept, j, sigma, error_structure::independent(), ss_train, ss_test,
           di_train, di_test, tree_pi, gen, nullptr);
}

void prune_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                    suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                    tree_prior_info& tree_pi, RNG& gen) {
  run_move(prune, t, accept, j, sigma, error_structure::independent(), ss_train, ss_test,
           di_train, di_test, tree_pi, gen, nullptr);
}

void change_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen) {
  run_move(change, t, accept, j, sigma, error_structure::independent(), ss_train, ss_test,
           di_train, di_test, tree_pi, gen, nullptr);
}

void update_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                    suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                    data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                    const tree_move_mix& mix) {
  run_move([&mix](tree_move& m) { return update_tree(m, mix); }, t, accept, j, sigma,
           error_structure::compound(rho), ss_train, ss_test, di_train, di_test, tree_pi, gen,
           nullptr);
}

void grow_tree_cs(tree& t, int& accept, int j, double rho, double sigma, suff_stat_map& ss_train,
                  suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                  tree_prior_info& tree_pi, RNG& gen) {
  run_move(grow, t, accept, j, sigma, error_structure::compound(rho), ss_train, ss_test,
           di_train, di_test, tree_pi, gen, nullptr);
}

void prune_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                   suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                   data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  run_move(prune, t, accept, j, sigma, error_structure::compound(rho), ss_train, ss_test,
           di_train, di_test, tree_pi, gen, nullptr);
}

void change_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                    suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                    data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  run_move(change, t, accept, j, sigma, error_structure::compound(rho), ss_train, ss_test,
           di_train, di_test, tree_pi, gen, nullptr);
}
