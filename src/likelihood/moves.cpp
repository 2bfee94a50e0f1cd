// One Metropolis-Hastings grow/prune update of one tree, then a fresh joint draw of all its
// leaf values. The grow and the prune are written once; the error structure only decides
// how a leaf-membership map becomes P and Theta, and the names the messages carry.
#include "likelihood/moves.h"

#include <cmath>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "likelihood/leaf.h"
#include "model/console.h"
#include "proposal/draw_rule.h"

namespace {

// Each child of a grown leaf needs this many training observations.
constexpr std::size_t kMinChildObs = 3;

struct error_structure {
  bool compound_symmetry;
  double rho;                   // read only under compound symmetry
  const char* grow_name;        // prefix of the grow's messages
  const char* prune_name;       // prefix of the prune's map messages
  const char* prune_rule_name;  // prefix of the prune's line about an unresolvable rule
};

const error_structure kIndependent = {false, 0.0, "grow_tree_ind", "prune_tree_ind", "prune tree"};

error_structure compound_symmetry(double rho) {
  return {true, rho, "grow_tree_cs", "prune_tree_cs", "prune_tree_cs"};
}

// Everything one update reads and writes.
struct move {
  tree& t;
  int& accept;
  int& j;
  double sigma;
  suff_stat_map& ss_train;
  suff_stat_map& ss_test;
  data_info& di_train;
  data_info& di_test;
  tree_prior_info& tpi;
  RNG& gen;
  error_structure es;
};

// The likelihood's view of one tree: diagonal data precision, linear term, leaf id -> row.
struct leaf_system {
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> leaf_map;
};

leaf_system leaf_system_of(move& m, suff_stat_map& ss) {
  leaf_system s;
  if (m.es.compound_symmetry) {
    compute_p_theta_cs(m.j, s.P, s.Theta, s.leaf_map, ss, m.es.rho, m.sigma, m.di_train);
  } else {
    compute_p_theta_ind(m.j, s.P, s.Theta, s.leaf_map, ss, m.sigma, m.di_train);
  }
  return s;
}

double log_integrated_likelihood(move& m, leaf_system& s) {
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

// Every move ends here: all leaf values of the tree as it now stands are redrawn.
void finish(move& m, leaf_system& s, bool accepted) {
  draw_mu_safe(m.t, s.P, s.Theta, s.leaf_map, m.tpi);
  m.accept = accepted ? 1 : 0;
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

bool children_large_enough(const suff_stat_map& prop, int nx) {
  const auto l = prop.find(2 * nx), r = prop.find(2 * nx + 1);
  return l != prop.end() && r != prop.end() && l->second.size() >= kMinChildObs &&
         r->second.size() >= kMinChildObs;
}

// Accepted grow at nx: the tree's map takes the two children's lists and loses nx.
void adopt_children(suff_stat_map& ss, const suff_stat_map& prop, int nx,
                    const std::string& missing) {
  const auto l = prop.find(2 * nx), r = prop.find(2 * nx + 1);
  if (l == prop.end() || r == prop.end()) throw std::runtime_error(missing);
  ss.insert(*l);
  ss.insert(*r);
  ss.erase(nx);
}

// Accepted prune of np: the tree's map loses both children and takes np's merged list.
void adopt_merged(suff_stat_map& ss, const suff_stat_map& prop, int np, int nl, int nr,
                  const std::string& missing) {
  const auto merged = prop.find(np);
  if (merged == prop.end()) throw std::runtime_error(missing);
  ss.erase(nl);
  ss.erase(nr);
  ss.insert(*merged);
}

void grow(move& m) {
  const tree_prior_info& tpi = m.tpi;
  const double pb = tpi.prob_b;
  std::vector<int> ids;
  ids.reserve(m.ss_train.size());
  for (const auto& entry : m.ss_train) ids.push_back(entry.first);
  int nx = ids[uniform_index(ids.size(), m.gen)];
  tree* node = m.t.get_ptr(nx);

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

  rule_t rule;
  draw_rule(rule, m.t, nx, m.di_train, m.tpi, m.gen);
  suff_stat_map prop_train, prop_test;
  compute_suff_stat_grow(m.ss_train, prop_train, nx, rule, m.t, m.di_train);
  if (m.di_test.N > 0) compute_suff_stat_grow(m.ss_test, prop_test, nx, rule, m.t, m.di_test);
  leaf_system current = leaf_system_of(m, m.ss_train);
  if (!children_large_enough(prop_train, nx)) return finish(m, current, false);
  leaf_system proposed = leaf_system_of(m, prop_train);
  const double lil0 = log_integrated_likelihood(m, current);
  const double lil1 = log_integrated_likelihood(m, proposed);
  if (!metropolis_accepts(m, prior + (lil1 - lil0) + trans)) return finish(m, current, false);

  if (rule.is_axis_aligned && rule.is_categorical) {
    throw std::runtime_error(message(m.es.grow_name, "unable to resolve rule type!"));
  }
  count_rule(m, rule, +1);
  adopt_children(m.ss_train, prop_train, nx,
                 message(m.es.grow_name, "missing child ids in proposed training suff-stat map"));
  if (m.di_test.N > 0) {
    adopt_children(m.ss_test, prop_test, nx,
                   message(m.es.grow_name, "missing child ids in proposed testing suff-stat map"));
  }
  m.t.birth(nx, rule);
  finish(m, proposed, true);
}

void prune(move& m) {
  const tree_prior_info& tpi = m.tpi;
  const double pb = tpi.prob_b;
  std::vector<tree*> nogs;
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

  int np = node->get_nid(), nl = node->left->get_nid(), nr = node->right->get_nid();
  suff_stat_map prop_train, prop_test;
  compute_suff_stat_prune(m.ss_train, prop_train, nl, nr, np, m.t, m.di_train);
  if (m.di_test.N > 0) {
    compute_suff_stat_prune(m.ss_test, prop_test, nl, nr, np, m.t, m.di_test);
  }
  leaf_system current = leaf_system_of(m, m.ss_train);
  leaf_system proposed = leaf_system_of(m, prop_train);
  const double lil0 = log_integrated_likelihood(m, current);
  const double lil1 = log_integrated_likelihood(m, proposed);
  if (!metropolis_accepts(m, trans + ((lil1 - lil0) + prior))) return finish(m, current, false);

  if (node->rule.is_axis_aligned && node->rule.is_categorical) {
    quorvane::console() << "[" << m.es.prune_rule_name << "]: cannot resolve rule type at nog node "
                        << np << std::endl;
    try {
      m.t.print(true);
    } catch (const std::runtime_error&) {
      // The dump stops at the very rule it cannot show; the move's own error says more.
    }
    throw std::runtime_error("Cannot resolve rule type!");
  }
  count_rule(m, node->rule, -1);
  adopt_merged(
      m.ss_train, prop_train, np, nl, nr,
      message(m.es.prune_name, "new leaf id not found in proposed training suff-stat map"));
  if (m.di_test.N > 0) {
    adopt_merged(
        m.ss_test, prop_test, np, nl, nr,
        message(m.es.prune_name, "new leaf id not found in proposed testing suff-stat map"));
  }
  m.t.death(np);
  finish(m, proposed, true);
}

// A single-node tree can only grow; otherwise grow with probability prob_b.
void update(move& m) {
  m.accept = 0;
  const double q = m.t.get_treesize() == 1 ? 1.0 : m.tpi.prob_b;
  if (m.gen.uniform(0.0, 1.0) < q) {
    grow(m);
  } else {
    prune(m);
  }
}

}  // namespace

void update_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                     suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                     tree_prior_info& tree_pi, RNG& gen) {
  move m{t, accept, j, sigma, ss_train, ss_test, di_train, di_test, tree_pi, gen, kIndependent};
  update(m);
}

void grow_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                   suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen) {
  move m{t, accept, j, sigma, ss_train, ss_test, di_train, di_test, tree_pi, gen, kIndependent};
  grow(m);
}

void prune_tree_ind(tree& t, int& accept, int& j, double& sigma, suff_stat_map& ss_train,
                    suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                    tree_prior_info& tree_pi, RNG& gen) {
  move m{t, accept, j, sigma, ss_train, ss_test, di_train, di_test, tree_pi, gen, kIndependent};
  prune(m);
}

void update_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                    suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                    data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  const error_structure cs = compound_symmetry(rho);
  move m{t, accept, j, sigma, ss_train, ss_test, di_train, di_test, tree_pi, gen, cs};
  update(m);
}

void grow_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma, suff_stat_map& ss_train,
                  suff_stat_map& ss_test, data_info& di_train, data_info& di_test,
                  tree_prior_info& tree_pi, RNG& gen) {
  const error_structure cs = compound_symmetry(rho);
  move m{t, accept, j, sigma, ss_train, ss_test, di_train, di_test, tree_pi, gen, cs};
  grow(m);
}

void prune_tree_cs(tree& t, int& accept, int& j, double& rho, double& sigma,
                   suff_stat_map& ss_train, suff_stat_map& ss_test, data_info& di_train,
                   data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  const error_structure cs = compound_symmetry(rho);
  move m{t, accept, j, sigma, ss_train, ss_test, di_train, di_test, tree_pi, gen, cs};
  prune(m);
}
