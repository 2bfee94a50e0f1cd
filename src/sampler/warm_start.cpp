/*
 * Draws a regression tree top down by sampling its splits, weighing them with a closed-form
 * Gaussian marginal of the leaf values. The entry point empties the tree and passes the root and a
 * copy of the row indices to a recursive grower, which lists a node's candidate splits, draws one
 * or none, divides the rows and descends. The candidate lists are shared by the whole recursion
 * and rebuilt at each node that may split. The residual must already exclude the tree being
 * replaced. A separate helper takes a tree's rules out of the split counts or adds them back.
 */
#include "sampler/warm_start.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "proposal/spanning.h"

// With sigma = sigma_mu = 1, a = 4 and b = 2, K is 5 and the result is -0.5 log 5 + 0.4, about
// -0.40. A leaf without observations (a = b = 0) gives 0. Both standard deviations are divided by,
// so they must be positive.
double leaf_log_marginal(double a, double b, double sigma, double sigma_mu) {
  const double s2 = sigma * sigma;
  const double v = sigma_mu * sigma_mu;
  const double K = a / s2 + 1.0 / v;
  const double t = b / s2;
  return -0.5 * std::log1p(v * a / s2) + 0.5 * t * t / K;
}

// Called with -1 before a tree is replaced and +1 afterwards, so the counts stay those of the
// current trees. Rules that are neither purely axis-aligned nor purely categorical are not
// counted.
void count_rules(const tree& t, std::vector<int>& var_count, int R_cont, int sign) {
  std::vector<const tree*> nodes;
  t.get_nodes(nodes);
  for (const tree* n : nodes) {
    if (n->left == nullptr) continue;
    const rule_t& r = n->rule;
    if (r.is_axis_aligned && !r.is_categorical) {
      var_count.at(r.aa_var) += sign;
    } else if (r.is_categorical && !r.is_axis_aligned) {
      var_count.at(R_cont + r.cat_var) += sign;
    }
  }
}

namespace {

// One candidate split of a node: an axis-aligned cut of continuous modifier v at c, or a
// categorical split of modifier v sending `left` (an index into the node's level splits).
struct candidate {
  // Log prior of the split plus the log marginals of its two children, both taken as leaves;
  // splits further down are not anticipated.
  double log_weight;
  bool categorical;
  int v;
  double c;
  int split;  // categorical: index into the node's list of left level sets
};

// Sums of x^2 and x r over the observations of one level (or one side of a split), and their number.
struct level_sum {
  double a;
  double b;
  int n;
};

class grower {
 public:
  grower(tree& root, int j, double sigma, const data_info& di, tree_prior_info& tpi, RNG& gen,
         const regrow_options& opt)
      : root_(root), j_(j), sigma_(sigma), di_(di), tpi_(tpi), gen_(gen), opt_(opt) {}

  int leaves = 0;

  // Consumes obs: the list is emptied once the node splits, so a caller must not rely on it
  // afterwards.
  void grow(tree* node, std::vector<int>& obs, int depth) {
    double a = 0.0, b = 0.0;
    for (int i : obs) {
      const double x = xj(i);
      a += x * x;
      b += x * di_.rp[i];
    }
    // With alpha = 0.95 and beta = 2 this is 0.95 at the root and 0.2375 at depth 1.
    const double p_split = tpi_.alpha / std::pow(1.0 + depth, tpi_.beta);
    const int n = static_cast<int>(obs.size());
    // Fewer than 2 * min_child rows cannot fill two children (6 rows at the default of 3). The
    // negated comparisons also stop on NaN, and keep both log(p_split) and log(1 - p_split) finite
    // below.
    if (depth >= opt_.max_depth || n < 2 * opt_.min_child || !(p_split > 0.0) ||
        !(p_split < 1.0)) {
      ++leaves;
      return;
    }
    cands_.clear();
    level_splits_.clear();
    const double log_split = std::log(p_split);
    // Probabilities of the continuous modifiers come first, then the categorical ones from R_cont
    // on; zero entries are skipped before their log is taken.
    const std::vector<double>& theta = *tpi_.theta;
    for (int v = 0; v < di_.R_cont; ++v) {
      if (theta[v] > 0.0) continuous_candidates(node, obs, v, log_split + std::log(theta[v]));
    }
    for (int k = 0; k < di_.R_cat; ++k) {
      double w = theta[di_.R_cont + k];
      if (w > 0.0) categorical_candidates(node, obs, k, log_split + std::log(w));
    }
    const double log_stay = std::log1p(-p_split) + leaf_log_marginal(a, b, sigma_, tpi_.sigma_mu);
    // Draw "no split" or a candidate in proportion to the weights.
    double top = log_stay;
    // Measuring weights against the largest makes that term exactly 1, so exp cannot overflow and
    // the total is at least 1.
    for (const candidate& c : cands_) top = std::max(top, c.log_weight);
    double total = std::exp(log_stay - top);
    for (const candidate& c : cands_) total += std::exp(c.log_weight - top);
    // With relative weights 1 (stay), 0.5 and 0.25 the total is 1.75; a uniform draw of 0.8 gives
    // u = 1.4, then 0.4 after staying, then -0.1, which picks the first candidate.
    double u = gen_.uniform(0.0, 1.0) * total;
    u -= std::exp(log_stay - top);
    int chosen = -1;
    for (std::size_t k = 0; k < cands_.size() && u > 0.0; ++k) {
      u -= std::exp(cands_[k].log_weight - top);
      if (u <= 0.0) chosen = static_cast<int>(k);
    }
    // Also reached when rounding leaves u above 0 after the last candidate; the node then stays a
    // leaf.
    if (chosen < 0) {
      ++leaves;
      return;
    }
    // Everything needed from cands_ and level_splits_ is read before the recursive calls below,
    // which clear both.
    const candidate pick = cands_[chosen];
    rule_t rule;
    if (pick.categorical) {
      rule.is_axis_aligned = false;
      rule.is_categorical = true;
      rule.cat_var = pick.v;
      rule.left_levels = level_splits_[pick.split].first;
      rule.right_levels = level_splits_[pick.split].second;
    } else {
      rule.is_axis_aligned = true;
      rule.is_categorical = false;
      rule.aa_var = pick.v;
      rule.c = pick.c;
    }
    std::vector<int> left, right;
    for (int i : obs) (goes_left(rule, i) ? left : right).push_back(i);
    root_.birth(node->get_nid(), rule);
    // The children's lists now hold these rows, so the parent's copy is released before
    // descending.
    obs.clear();
    obs.shrink_to_fit();
    grow(node->left, left, depth + 1);
    grow(node->right, right, depth + 1);
  }

 private:
  // Covariates of one observation are adjacent; widening p before the product keeps the index from
  // overflowing int on large data.
  double xj(int i) const { return di_.x[j_ + static_cast<std::size_t>(di_.p) * i]; }
  double zc(int i, int v) const { return di_.z_cont[v + static_cast<std::size_t>(di_.R_cont) * i]; }
  int zk(int i, int k) const { return di_.z_cat[k + static_cast<std::size_t>(di_.R_cat) * i]; }

  bool goes_left(const rule_t& r, int i) const {
    if (r.is_categorical) return r.left_levels.count(zk(i, r.cat_var)) > 0;
    // A value equal to the cutpoint goes right; the candidate sums use the same strict comparison,
    // so they describe the children actually formed.
    return zc(i, r.aa_var) < r.c;
  }

  double split_log_lik(double al, double bl, double ar, double br) const {
    return leaf_log_marginal(al, bl, sigma_, tpi_.sigma_mu) +
           leaf_log_marginal(ar, br, sigma_, tpi_.sigma_mu);
  }

  // At most max_cuts of the n values, evenly spread over their order.
  std::vector<double> thin(const std::vector<double>& all) const {
    if (static_cast<int>(all.size()) <= opt_.max_cuts) return all;
    std::vector<double> out;
    const double step = static_cast<double>(all.size()) / opt_.max_cuts;
    for (int k = 0; k < opt_.max_cuts; ++k) {
      // Takes the middle of max_cuts equal stretches: 100 values cut to 32 have step 3.125 and use
      // indices 1, 4, ..., 98. The step exceeds 1 here, so no index repeats.
      out.push_back(all[static_cast<std::size_t>((k + 0.5) * step)]);
    }
    return out;
  }

  void continuous_candidates(tree* node, const std::vector<int>& obs, int v, double log_prior) {
    order_.assign(obs.begin(), obs.end());
    std::sort(order_.begin(), order_.end(), [&](int p, int q) { return zc(p, v) < zc(q, v); });
    const double lo_z = zc(order_.front(), v), hi_z = zc(order_.back(), v);
    if (!(lo_z < hi_z)) return;
    std::vector<double> grid;
    if (tpi_.unif_cuts[v] != 0) {
      // Midway between consecutive distinct values at the node.
      for (std::size_t k = 1; k < order_.size(); ++k) {
        double z0 = zc(order_[k - 1], v), z1 = zc(order_[k], v);
        if (z0 < z1) grid.push_back(0.5 * (z0 + z1));
      }
    } else {
      // Members of the modifier's cutpoint set inside the range its ancestors leave, so that
      // later proposals below this node find their bounds in the set.
      const std::set<double>& S = (*tpi_.cutpoints)[v];
      if (S.empty()) return;
      double lower = *S.begin(), upper = *S.rbegin();
      node->get_rg_aa(v, lower, upper);
      // When the ancestors leave no interval, the ends of the whole set serve as bounds instead.
      if (lower >= upper) {
        lower = *S.begin();
        upper = *S.rbegin();
      }
      for (double c : S) {
        // The observed range keeps both children non-empty: c above lo_z sends the smallest value
        // left, and c up to hi_z sends the largest right.
        if (c > lower && c < upper && c > lo_z && c <= hi_z) grid.push_back(c);
      }
    }
    grid = thin(grid);
    if (grid.empty()) return;
    // The prior is shared evenly over the grid before the min_child check, so cuts dropped there
    // keep their share and the others gain nothing.
    const double log_rule = log_prior - std::log(static_cast<double>(grid.size()));
    double a_tot = 0.0, b_tot = 0.0;
    for (int i : order_) {
      const double x = xj(i);
      a_tot += x * x;
      b_tot += x * di_.rp[i];
    }
    const int n = static_cast<int>(order_.size());
    double al = 0.0, bl = 0.0;
    int nl = 0;
    for (double c : grid) {
      // The grid is increasing, so the left sums only grow and one pass over the sorted rows
      // serves all cuts.
      while (nl < n && zc(order_[nl], v) < c) {
        const double x = xj(order_[nl]);
        al += x * x;
        bl += x * di_.rp[order_[nl]];
        ++nl;
      }
      if (nl < opt_.min_child || n - nl < opt_.min_child) continue;
      cands_.push_back({log_rule + split_log_lik(al, bl, a_tot - al, b_tot - bl), false, v, c, -1});
    }
  }

  void categorical_candidates(tree* node, const std::vector<int>& obs, int k, double log_prior) {
    std::set<int> available = (*tpi_.cat_levels)[k];
    node->get_rg_cat(k, available);
    // With fewer than two levels left by the ancestors, no split could be formed, so the full
    // level set is used.
    if (available.size() < 2) available = (*tpi_.cat_levels)[k];
    std::map<int, level_sum> sums;
    // Levels without rows at this node get a zero entry too, so the rule still assigns them a
    // side.
    for (int lev : available) sums[lev] = {0.0, 0.0, 0};
    for (int i : obs) {
      auto it = sums.find(zk(i, k));
      if (it == sums.end()) return;  // a level the node cannot route; leave this modifier out
      const double x = xj(i);
      it->second.a += x * x;
      it->second.b += x * di_.rp[i];
      ++it->second.n;
    }
    // Splits of modifiers handled earlier stay in the list, so this one's begin here and
    // candidates store absolute positions.
    const std::size_t first = level_splits_.size();
    const bool graph = tpi_.graph_split != nullptr && tpi_.graph_split[k] == 1 &&
                       !(*tpi_.edges)[k].empty();
    if (graph) {
      for (int t = 0; t < opt_.graph_tries; ++t) {
        std::set<int> l, r, avail = available;
        graph_partition(avail, l, r, (*tpi_.edges)[k], tpi_.graph_cut_type, gen_);
        if (!l.empty() && !r.empty()) level_splits_.emplace_back(std::move(l), std::move(r));
      }
    } else {
      // Levels ordered by their least-squares slope of residual on covariate; every split of
      // that order into a lower and an upper part.
      std::vector<std::pair<double, int>> order;
      for (const auto& [lev, s] : sums) {
        order.push_back({s.a > 0.0 ? s.b / s.a : 0.0, lev});
      }
      std::sort(order.begin(), order.end());
      // Slopes -1, 0.2 and 0.5 for levels 3, 1 and 2 give {3} | {1, 2} and {3, 1} | {2}: L levels
      // need L - 1 splits rather than all 2^(L-1) - 1.
      for (std::size_t cut = 1; cut < order.size(); ++cut) {
        std::set<int> l, r;
        for (std::size_t q = 0; q < order.size(); ++q) (q < cut ? l : r).insert(order[q].second);
        level_splits_.emplace_back(std::move(l), std::move(r));
      }
    }
    const std::size_t count = level_splits_.size() - first;
    if (count == 0) return;
    const double log_rule = log_prior - std::log(static_cast<double>(count));
    for (std::size_t s = first; s < level_splits_.size(); ++s) {
      level_sum left{0.0, 0.0, 0}, right{0.0, 0.0, 0};
      for (const auto& [lev, sum] : sums) {
        level_sum& side = level_splits_[s].first.count(lev) ? left : right;
        side.a += sum.a;
        side.b += sum.b;
        side.n += sum.n;
      }
      if (left.n < opt_.min_child || right.n < opt_.min_child) continue;
      cands_.push_back({log_rule + split_log_lik(left.a, left.b, right.a, right.b), true, k, 0.0,
                        static_cast<int>(s)});
    }
  }

  tree& root_;
  int j_;
  double sigma_;
  const data_info& di_;
  tree_prior_info& tpi_;
  RNG& gen_;
  const regrow_options& opt_;
  std::vector<candidate> cands_;
  // Candidates refer to these pairs by index, so this list and cands_ must be cleared together.
  std::vector<std::pair<std::set<int>, std::set<int>>> level_splits_;
  std::vector<int> order_;
};

}  // namespace

int regrow_tree(tree& t, const std::vector<int>& obs, int j, double sigma, const data_info& di,
                tree_prior_info& tpi, RNG& gen, const regrow_options& opt) {
  t.to_null();
  grower g(t, j, sigma, di, tpi, gen, opt);
  // Copied because growing empties the list it is given, while the caller reuses obs for other
  // trees.
  std::vector<int> all(obs);
  g.grow(&t, all, 0);
  return g.leaves;
}
