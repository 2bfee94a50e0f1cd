// The change move: a nog's rule redrawn as a grow there would draw it, accepted on the ratio
// of integrated likelihoods; the maps, rule counts and tree it leaves; and chains mixing it
// with grow and prune that keep the tree prior when the data cannot tell trees apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "move_scene.h"
#include "proposal/draw_rule.h"

using test_data::axis_rule;
using test_data::scene;
using test_data::trend_data;

namespace {

// Root on z1 at 0 with both children split on z0 (at 0 and at 0.2): nogs 2 and 3.
void plant_two_nogs(scene& s) {
  s.t.birth(1, axis_rule(1, 0.0));
  s.t.birth(2, axis_rule(0, 0.0));
  s.t.birth(3, axis_rule(0, 0.2));
  s.prior.var_count = {2, 1};
  s.route();
}

// Rules per modifier column (continuous first, then categorical) in the tree.
std::vector<int> rules_in(tree& t, int R_cont, int R) {
  std::vector<int> out(R, 0);
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  for (tree* n : nodes) {
    if (n->left == nullptr) continue;
    if (n->rule.is_axis_aligned) out[n->rule.aa_var] += 1;
    if (n->rule.is_categorical) out[R_cont + n->rule.cat_var] += 1;
  }
  return out;
}

// The map with each leaf's list in increasing order: the moves keep lists in the order in
// which their observations arrived (a merged list is the left one followed by the right).
suff_stat_map sorted(suff_stat_map ss) {
  for (auto& entry : ss) std::sort(entry.second.begin(), entry.second.end());
  return ss;
}

int max_depth(tree& t) {
  std::vector<tree*> bots;
  t.get_bots(bots);
  int d = 0;
  for (tree* b : bots) d = std::max(d, b->get_depth());
  return d;
}

}  // namespace

TEST(ChangeMoveTest, AcceptsOnTheLikelihoodRatioAlone) {
  // Trend data, sigma = 0.4, sigma_mu = 0.5, alpha = 0.6 and beta = 1 (so that a prior or
  // transition term, had one been left in, would move decisions). For 150 seeds the draws
  // are replayed by hand: the nog index from one uniform, the rule from draw_rule at that
  // nog, then the log-uniform value v; the change is accepted exactly when both children keep
  // at least 3 observations and v <= lil(new) - lil(old). The accepted rule is the replayed
  // one, the maps are those of the new tree and the rule counts follow; a rejection leaves
  // all three as they were.
  trend_data d;
  int accepted = 0, rejected = 0, too_small = 0;
  for (int seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    scene s(d.x1, d.z0, d.z1, d.rp);
    s.sigma = 0.4;
    s.prior.tpi.sigma_mu = 0.5;
    s.prior.tpi.alpha = 0.6;
    s.prior.tpi.beta = 1.0;
    plant_two_nogs(s);
    const suff_stat_map before = s.ss_train;
    const double lil0 = s.lil(s.ss_train);

    test_r::set_seed(seed);
    int nid = 0;
    rule_t rule;
    double v = 0.0;
    {
      Rcpp::RNGScope scope;
      RNG gen;
      nid = 2 + static_cast<int>(std::floor(2 * gen.uniform(0.0, 1.0)));
      draw_rule(rule, s.t, nid, s.train.di, s.prior.tpi, gen);
      v = gen.log_uniform();
    }
    tree changed = s.t;
    changed.get_ptr(nid)->rule = rule;
    suff_stat_map routed;
    tree_traversal(routed, changed, s.train.di);
    const bool big_enough = routed.at(2 * nid).size() >= 3 && routed.at(2 * nid + 1).size() >= 3;
    const bool expect_accept = big_enough && v <= s.lil(routed) - lil0;

    s.seeded(scene::change_step, seed);
    ASSERT_EQ(s.accept, expect_accept ? 1 : 0);
    EXPECT_EQ(s.t.get_treesize(), 7);
    if (expect_accept) {
      ++accepted;
      EXPECT_EQ(s.t.get_ptr(nid)->rule.aa_var, rule.aa_var);
      EXPECT_EQ(s.t.get_ptr(nid)->rule.c, rule.c);
      EXPECT_EQ(sorted(s.ss_train), routed);
    } else {
      ++(big_enough ? rejected : too_small);
      EXPECT_EQ(s.t.get_ptr(nid)->rule.c, nid == 2 ? 0.0 : 0.2);
      EXPECT_EQ(s.ss_train, before);
    }
    EXPECT_EQ(s.prior.var_count, rules_in(s.t, 2, 2));
  }
  // The replay covered all three outcomes.
  EXPECT_GT(accepted, 10);
  EXPECT_GT(rejected, 10);
  EXPECT_GT(too_small, 0);
}

TEST(ChangeMoveTest, MapsAndRuleCountsFollowTheTreeThroughMixedUpdates) {
  // Trend data with a categorical modifier of two levels and six testing observations;
  // 400 updates, half of them proposing a change and a fifth a cut, under both error
  // structures. After every
  // update the training and testing maps hold the leaves and lists of routing every
  // observation through the tree, and the rule counts are those of the tree's rules. Changes are accepted and
  // rejected along the way.
  trend_data d;
  std::vector<int> levels;
  for (size_t i = 0; i < d.z0.size(); ++i) levels.push_back(d.z0[i] < 0.1 ? 1 : 2);
  for (bool cs : {false, true}) {
    SCOPED_TRACE(cs ? "compound symmetry" : "independent");
    scene s(d.x1, d.z0, d.z1, d.rp);
    s.add_categorical(levels);
    s.prior.theta = {0.4, 0.3, 0.3};
    s.add_testing_data({-0.5, 0.1, 0.5, -0.2, -0.1, 0.3, 0.9, 0.0, -0.8, 0.7, 0.2, 0.6},
                       {1, 2, 1, 2, 1, 2});
    s.sigma = 0.3;
    s.mix.change = 0.5;
    s.mix.cut = 0.2;  // under compound symmetry a cut move only redraws the leaves
    if (cs) {
      std::vector<int> subj;
      for (size_t i = 0; i < d.z0.size(); ++i) subj.push_back(static_cast<int>(i % 16));
      s.set_subjects(subj);
      s.compound_symmetry = true;
      s.rho = 0.3;
    }
    s.route();
    int changes_kept = 0;
    test_r::set_seed(77);
    Rcpp::RNGScope scope;
    for (int it = 0; it < 400; ++it) {
      const tree before = s.t;
      s.run(scene::update_step);
      // An accepted change keeps the shape and the node ids but alters a rule.
      if (s.accept == 1 && s.t.get_treesize() == before.get_treesize()) ++changes_kept;
      suff_stat_map routed;
      tree_traversal(routed, s.t, s.train.di);
      ASSERT_EQ(sorted(s.ss_train), routed) << "update " << it;
      tree_traversal(routed, s.t, s.di_test);
      ASSERT_EQ(sorted(s.ss_test), routed) << "update " << it;
      ASSERT_EQ(s.prior.var_count, rules_in(s.t, 2, 3)) << "update " << it;
    }
    EXPECT_GT(changes_kept, 5);
  }
}

namespace {

// Summary of one tree for the prior checks: leaves, depth, rules per modifier and, over the
// nogs, the modifier split on, where a continuous cut lies in the nog's range (0 at its
// lower end, 1 at its upper end) and how many levels a categorical nog sends left.
struct tree_stats {
  double leaves, depth, rules[3], nog_var[3], cut_position, cut_nogs, left_levels, cat_nogs;
};

tree_stats stats_of(tree& t) {
  tree_stats s{};
  s.leaves = t.get_nbots();
  s.depth = max_depth(t);
  const std::vector<int> r = rules_in(t, 2, 3);
  for (int v = 0; v < 3; ++v) s.rules[v] = r[v];
  std::vector<tree*> nogs;
  t.get_nogs(nogs);
  for (tree* n : nogs) {
    if (n->rule.is_categorical) {
      s.nog_var[2] += 1;
      s.left_levels += n->rule.left_levels.size();
      s.cat_nogs += 1;
      continue;
    }
    int v = n->rule.aa_var;
    double lower = -1.0, upper = 1.0;
    n->get_rg_aa(v, lower, upper);
    s.nog_var[v] += 1;
    s.cut_position += (n->rule.c - lower) / (upper - lower);
    s.cut_nogs += 1;
  }
  return s;
}

// The statistics as a row: leaves, depth, rules per modifier, nogs per modifier, summed cut
// positions, continuous nogs, summed left level counts, categorical nogs.
arma::rowvec as_row(const tree_stats& s) {
  return {s.leaves,     s.depth,      s.rules[0],    s.rules[1], s.rules[2],  s.nog_var[0],
          s.nog_var[1], s.nog_var[2], s.cut_position, s.cut_nogs, s.left_levels, s.cat_nogs};
}

const char* const kStatNames[] = {"leaves",          "depth",         "rules on z0",
                                  "rules on z1",     "rules on cat",  "nogs on z0",
                                  "nogs on z1",      "nogs on cat",   "sum of cut positions",
                                  "continuous nogs", "left levels",   "categorical nogs"};

// 600 observations whose covariate is 0, so that every tree has the same integrated
// likelihood: uniform z0, z1 on (-1, 1) and a categorical modifier of four equally common
// levels; splitting probabilities 0.4, 0.3, 0.3; uniform cutpoints.
struct flat_data {
  std::vector<double> x1, z0, z1, rp;
  std::vector<int> levels;
  flat_data() {
    test_r::run("set.seed(11); z0 <- runif(600, -1, 1); z1 <- runif(600, -1, 1); "
                "lev <- sample(1:4, 600, TRUE)");
    z0 = test_data::r_draws("z0");
    z1 = test_data::r_draws("z1");
    for (double l : test_data::r_draws("lev")) levels.push_back(static_cast<int>(l));
    x1.assign(600, 0.0);
    rp = test_data::r_draws("rnorm(600)");
  }
  void prepare(scene& s) const {
    s.add_categorical(levels);
    s.cat_levels = {{1, 2, 3, 4}};
    s.level_count = {4};
    s.prior.theta = {0.4, 0.3, 0.3};
    s.route();
  }
};

// Means and batch-means standard errors of the rows of draws (batches of 50 rows).
void mean_and_se(const arma::mat& draws, arma::rowvec& mean, arma::rowvec& se) {
  const arma::uword batch = 50, nb = draws.n_rows / batch;
  arma::mat means(nb, draws.n_cols);
  for (arma::uword b = 0; b < nb; ++b) {
    means.row(b) = arma::mean(draws.rows(b * batch, (b + 1) * batch - 1), 0);
  }
  mean = arma::mean(means, 0);
  se = arma::stddev(means, 0, 0) / std::sqrt(double(nb));
}

}  // namespace

TEST(ChangeMoveTest, ChainsWithChangesKeepTheTreePrior) {
  // With the likelihood flat, the grow/prune chain samples the tree prior (restricted to
  // trees whose leaves keep 3 observations). Two checks, every tree summarised as in
  // stats_of:
  // 1. A grow/prune chain of 60000 updates, thinned by 20, and a chain of the same length
  //    in which a quarter of the updates propose a change: their means agree within 4.5
  //    combined batch-means standard errors (plus 0.005 for statistics that barely vary).
  // 2. Every 20th tree of the grow/prune chain, a copy is given 5 change moves alone, and
  //    another copy 5 cut moves alone: a draw from the prior must stay one. The copies'
  //    means equal the originals' within 4.5 batch-means standard errors of the paired
  //    differences (plus 0.005). The mixed chain of 1. also mixes in cut moves.
  // Also: the nogs split on each modifier in proportion 0.4 : 0.3 : 0.3 and continuous cuts
  // sit on average mid-range, in both chains (within 0.04 and 0.02, about 4 standard errors
  // of a share and of a mean position over some 3000 nogs).
  const flat_data data;
  scene plain(data.x1, data.z0, data.z1, data.rp);
  scene mixed(data.x1, data.z0, data.z1, data.rp);
  scene copy(data.x1, data.z0, data.z1, data.rp);
  scene cut(data.x1, data.z0, data.z1, data.rp);
  for (scene* s : {&plain, &mixed, &copy, &cut}) data.prepare(*s);
  mixed.mix.change = 0.25;
  mixed.mix.cut = 0.1;
  cut.mix.cut = 1.0;

  const int burn = 1000, iters = 60000, thin = 20, rows = iters / thin;
  arma::mat a(rows, 12), b(rows, 12), c(rows, 12), e(rows, 12);
  test_r::set_seed(5);
  {
    Rcpp::RNGScope scope;
    for (int it = 0; it < burn + iters; ++it) {
      plain.run(scene::update_step);
      mixed.run(scene::update_step);
      if (it < burn || (it - burn) % thin != 0) continue;
      const int row = (it - burn) / thin;
      a.row(row) = as_row(stats_of(plain.t));
      b.row(row) = as_row(stats_of(mixed.t));
      // A copy of the grow/prune chain's tree given 5 moves of one kind.
      for (auto [s, st, out] : {std::tuple{&copy, scene::change_step, &c},
                                std::tuple{&cut, scene::update_step, &e}}) {
        s->t = plain.t;
        s->ss_train = plain.ss_train;
        s->prior.var_count = plain.prior.var_count;
        for (int k = 0; k < 5; ++k) s->run(st);
        out->row(row) = as_row(stats_of(s->t));
        ASSERT_EQ(s->prior.var_count, rules_in(s->t, 2, 3));
      }
    }
  }
  arma::rowvec ma, sa, mb, sb, mc, sc, md, sd, me, se;
  mean_and_se(a, ma, sa);
  mean_and_se(b, mb, sb);
  mean_and_se(c, mc, sc);
  mean_and_se(c - a, md, sd);
  mean_and_se(e - a, me, se);
  for (arma::uword k = 0; k < 12; ++k) {
    SCOPED_TRACE(kStatNames[k]);
    EXPECT_NEAR(mb(k), ma(k), 4.5 * std::hypot(sa(k), sb(k)) + 0.005)
        << "grow/prune " << ma(k) << " (se " << sa(k) << "), with changes " << mb(k) << " (se "
        << sb(k) << ")";
    EXPECT_NEAR(md(k), 0.0, 4.5 * sd(k) + 0.005)
        << "before changes " << ma(k) << ", after " << mc(k) << " (se of difference " << sd(k)
        << ")";
    EXPECT_NEAR(me(k), 0.0, 4.5 * se(k) + 0.005)
        << "before cut moves " << ma(k) << ", difference after " << me(k) << " (se " << se(k)
        << ")";
  }
  // Proportions of nogs per modifier and mean cut position, from ratios of means.
  for (const arma::rowvec* m : {&ma, &mb}) {
    const arma::rowvec& x = *m;
    const double nogs = x(5) + x(6) + x(7);
    EXPECT_NEAR(x(5) / nogs, 0.4, 0.04);
    EXPECT_NEAR(x(6) / nogs, 0.3, 0.04);
    EXPECT_NEAR(x(8) / x(9), 0.5, 0.02);
  }
  // The chains did grow trees with several nogs, and the changes moved rules.
  EXPECT_GT(ma(0), 1.5);
  EXPECT_GT(arma::accu(arma::abs(c.col(8) - a.col(8))), 1.0);
  EXPECT_GT(arma::accu(arma::abs(e.col(8) - a.col(8))), 1.0);
}
