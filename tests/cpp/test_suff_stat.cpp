/*
 * These tests check the code that sorts observations into the leaves of a decision tree and sums
 * leaf values into fits. A suff_stat_map takes a leaf id to the list of observation indices in
 * that leaf. tree_traversal builds it by routing the data from the root, while the grow and prune
 * functions derive a proposal map from the current one without changing the tree. The tests pin
 * exact lists, their order and the error texts, and one random test compares the derived maps with
 * a fresh routing. Children of node n have ids 2n and 2n + 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "likelihood/suff_stat.h"
#include "tree_fixtures.h"

using fixtures::aa_rule;
using fixtures::cat_rule;
using fixtures::error_of;
using fixtures::rc_rule;
using fixtures::run_captured;

namespace {

// Observations with two continuous and one categorical modifier, one column each.
struct data_set {
  // Stored by observation: modifier j of observation i is at 2 * i + j.
  std::vector<double> z_cont;
  std::vector<int> z_cat;
  data_info di;

  // The pointers in di refer to this object's own vectors. A plain copy therefore still reads the
  // source's data until its pointers are set again. N comes from the categorical column, so a data
  // set without one must have N set by hand.
  data_set(std::vector<double> cont, std::vector<int> cat) : z_cont(cont), z_cat(cat) {
    di.N = static_cast<int>(z_cat.size());
    di.R_cont = 2;
    di.R_cat = 1;
    di.R = 3;
    di.z_cont = z_cont.empty() ? nullptr : z_cont.data();
    di.z_cat = z_cat.empty() ? nullptr : z_cat.data();
  }
};

// Six observations for the example tree (root: z1 < 0.5; node 3: level in {0,2,4} left).
data_set example_data() {
  // Under the example tree, observations 1 and 4 (z1 = 0.1 and 0.2) go to leaf 2. The others reach
  // node 3, where levels 0 and 4 send 2 and 5 to leaf 6, and levels 1 and 3 send 0 and 3 to leaf
  // 7.
  return data_set({0.0, 0.9, 0.0, 0.1, 0.0, 0.5, 0.0, 0.7, 0.0, 0.2, 0.0, 0.6}, {1, 3, 0, 3, 0, 4});
}

using list = std::vector<int>;

}  // namespace

TEST(SuffStatTest, TraversalListsEveryLeafInIncreasingOrder) {
  data_set d = example_data();
  tree t;
  suff_stat_map ss = {{99, {1}}};  // stale content is discarded
  tree_traversal(ss, t, d.di);
  EXPECT_EQ(ss, (suff_stat_map{{1, {0, 1, 2, 3, 4, 5}}}));

  fixtures::example_tree(t);
  tree_traversal(ss, t, d.di);
  EXPECT_EQ(ss, (suff_stat_map{{2, {1, 4}}, {6, {2, 5}}, {7, {0, 3}}}));

  // A leaf no observation reaches keeps its key.
  t.birth(2, aa_rule(0, -1.0));
  // The new rule z0 < -1 holds for no observation, so leaf 4 is empty and leaf 5 takes over the
  // whole list of leaf 2.
  tree_traversal(ss, t, d.di);
  EXPECT_EQ(ss, (suff_stat_map{{4, {}}, {5, {1, 4}}, {6, {2, 5}}, {7, {0, 3}}}));

  // With N = 0 and null data pointers the map must still have a key for each leaf.
  data_set empty({}, {});
  tree_traversal(ss, t, empty.di);
  EXPECT_EQ(ss, (suff_stat_map{{4, {}}, {5, {}}, {6, {}}, {7, {}}}));
}

TEST(SuffStatTest, TraversalWithoutCategoricalModifiersUsesContinuousRulesOnly) {
  data_set d({0.3, 0.0, -0.2, 2.0, 0.1, 0.1}, {});
  // The constructor saw no categorical values and left N at 0.
  d.di.N = 3;
  d.di.R_cat = 0;
  d.di.R = 2;
  ASSERT_EQ(d.di.z_cat, nullptr);
  tree t;
  t.birth(1, rc_rule({{0, 1.0}, {1, 1.0}}, 0.2));  // z0 + z1 < 0.2 goes left
  t.birth(3, aa_rule(1, 1.0));
  suff_stat_map ss;
  tree_traversal(ss, t, d.di);
  // 0.1 + 0.1 is exactly the double 0.2, so observation 2 ties and goes right.
  EXPECT_EQ(ss, (suff_stat_map{{2, {}}, {6, {0, 2}}, {7, {1}}}));
  d.di.N = 3;
  // The replacement has as many values as before, so the vector keeps its buffer and di.z_cont
  // stays valid. The sums are now 0.15, 0.2 and 0.3: only observation 0 goes left at the root.
  d.z_cont = {0.1, 0.05, 0.1, 0.1, 0.3, 0.0};
  tree_traversal(ss, t, d.di);
  EXPECT_EQ(ss, (suff_stat_map{{2, {0}}, {6, {1, 2}}, {7, {}}}));
}

TEST(SuffStatTest, TraversalStopsAtAnUnroutableObservation) {
  // Observation 0 goes left at the root and never meets the categorical rule. Observation 1 (z1 =
  // 0.8) reaches node 3 with level 7, which is in neither set, so routing ends there with an error
  // and a dump of the tree.
  data_set d({0.0, 0.1, 0.0, 0.8, 0.0, 0.9}, {0, 7, 1});
  tree t;
  t.birth(1, aa_rule(1, 0.5));
  t.birth(3, cat_rule(0, {0}, {1}));
  suff_stat_map ss;
  auto out = run_captured([&] { tree_traversal(ss, t, d.di); });
  EXPECT_EQ(out.error, "[tree_traversal]: could not find bottom node!");
  EXPECT_EQ(out.console,
            "[get_bn]: could not find value of categorical predictor in either left or right "
            "cutset!\n"
            "i = 1\n"
            "tree size:5\n"
            "id.1  axis-aligned split on Z_cont[,2] at c = 0.5\n"
            "id.2  mu: 0\n"
            "id.3  split on categorical Z_cat[,1]\n"
            "    left levels:  0\n"
            "    right levels:  1\n"
            "id.6  mu: 0\n"
            "id.7  mu: 0\n");
}

TEST(SuffStatTest, GrowSplitsOnlyTheParentListKeepingItsOrder) {
  data_set d = example_data();
  // An unsorted parent list, as a prune leaves it.
  suff_stat_map ss = {{2, {4, 1}}, {3, {5, 0, 2, 3}}};
  // Key 42 must be gone after the first call: the output map is rebuilt, not added to.
  suff_stat_map new_ss = {{42, {0}}};
  int nx = 3;
  struct Case {
    rule_t rule;
    list left, right;
  };
  const std::vector<Case> cases = {
      {aa_rule(1, 0.6), {2}, {5, 0, 3}},  // 0.6 is on the cutpoint: right
      {cat_rule(0, {0, 4}, {1, 2, 3}), {5, 2}, {0, 3}},
      {rc_rule({{0, 1.0}, {1, 2.0}}, 1.2), {2}, {5, 0, 3}},  // 2 * 0.6 = 1.2: right
      {rc_rule({}, 0.0), {}, {5, 0, 2, 3}},                  // empty weights: 0 >= 0 goes right
      {rc_rule({}, 0.5), {5, 0, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    rule_t rule = c.rule;
    tree unused;
    compute_suff_stat_grow(ss, new_ss, nx, rule, unused, d.di);
    EXPECT_EQ(new_ss, (suff_stat_map{{2, {4, 1}}, {6, c.left}, {7, c.right}}));
  }
  // Growing reads the current map but must not change it, since a rejected proposal keeps using
  // it.
  EXPECT_EQ(ss, (suff_stat_map{{2, {4, 1}}, {3, {5, 0, 2, 3}}}));

  // A leaf without observations gives two empty children.
  suff_stat_map sparse = {{2, {}}, {3, {0, 1, 2, 3, 4, 5}}};
  int two = 2;
  rule_t rule = aa_rule(0, 0.0);
  tree unused;
  compute_suff_stat_grow(sparse, new_ss, two, rule, unused, d.di);
  EXPECT_EQ(new_ss, (suff_stat_map{{3, {0, 1, 2, 3, 4, 5}}, {4, {}}, {5, {}}}));

  // Id 5 is not a key of ss, which differs from a leaf that is present with an empty list.
  int absent = 5;
  EXPECT_EQ(error_of([&] { compute_suff_stat_grow(ss, new_ss, absent, rule, unused, d.di); }),
            "[compute_ss_grow]: leaf to split is not in suff stat map!");
}

TEST(SuffStatTest, GrowReportsObservationsItCannotPlace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Observation 0 has a missing z1 and comes last in the parent list {2, 1, 0}. The failures that
  // concern it therefore appear only after the other two have been placed.
  data_set d({0.0, nan, 0.5, 0.25, 0.0, 0.0}, {3, 8, 2});
  suff_stat_map ss = {{1, {2, 1, 0}}};
  int nx = 1;
  // An axis-aligned rule that is also flagged categorical has no single kind, and is refused
  // before any observation is looked at.
  rule_t invalid = aa_rule(0, 0.0);
  invalid.is_categorical = true;
  struct Case {
    rule_t rule;
    std::string console, error;
  };
  // In the messages i is the observation and v its position in the parent list. For the sets {1,
  // 2} and {}, observation 2 at v = 0 has level 2 and goes left, then observation 1 at v = 1 has
  // level 8 and fits nowhere.
  const std::vector<Case> cases = {
      {invalid, "", "[compute_ss_grow]: cannot resolve the type of decision rule!"},
      {aa_rule(1, 0.5), "  i = 0 v = 2  value = nan cutpoint = 0.5\n",
       "[compute_ss_grow]: could not assign observation to left or right child in "
       "axis-aligned decision!"},
      {cat_rule(0, {2, 3}, {3, 8}), "",
       "[compute_ss_grow]: observation goes to both left and right child!"},
      {cat_rule(0, {1, 2}, {}), "  i = 1 v = 1  value = 8\nleft values: 1 2\nright values:\n",
       "[compute_ss_grow]: could not assign observation to left or right child in "
       "categorical rule!"},
      {rc_rule({{0, 1.0}, {1, 4.0}}, 1.0), "  i = 0 tmp_z = nan cutpoint = 1\n",
       "[compute_ss_grow]: could not resolve random combination rule!"},
  };
  for (const Case& c : cases) {
    rule_t rule = c.rule;
    suff_stat_map new_ss;
    tree unused;
    auto out = run_captured([&] { compute_suff_stat_grow(ss, new_ss, nx, rule, unused, d.di); });
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.console, c.console) << c.error;
  }
}

TEST(SuffStatTest, PruneAppendsTheRightListToTheLeftOne) {
  suff_stat_map ss = {{2, {1, 4}}, {6, {5, 2}}, {7, {0, 3}}};
  suff_stat_map new_ss;
  int nl = 6, nr = 7, np = 3;
  // Pruning only joins two lists, so a data_info with no data is enough.
  data_info di;
  tree unused;
  compute_suff_stat_prune(ss, new_ss, nl, nr, np, unused, di);
  EXPECT_EQ(new_ss, (suff_stat_map{{2, {1, 4}}, {3, {5, 2, 0, 3}}}));

  int missing = 12;
  EXPECT_EQ(error_of([&] { compute_suff_stat_prune(ss, new_ss, missing, nr, np, unused, di); }),
            "[compute_ss_prune]: did not find left node in suff stat map");
  EXPECT_EQ(error_of([&] { compute_suff_stat_prune(ss, new_ss, nl, missing, np, unused, di); }),
            "[compute_ss_prune]: did not find right node in suff stat map");
  // A parent id equal to a child id is erased with the child.
  EXPECT_EQ(error_of([&] { compute_suff_stat_prune(ss, new_ss, nl, nr, nl, unused, di); }),
            "[compute_ss_prune]: didn't create element in new suff stat map for np correctly");
}

TEST(SuffStatTest, GrowAndPruneAgreeWithRoutingRandomTrees) {
  // 200 random trees over random data: the proposal maps hold exactly the observations
  // that routing the changed tree from scratch puts in each leaf.
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::uniform_int_distribution<int> level(0, 5);
  const int n = 300;
  std::vector<double> cont(2 * n);
  std::vector<int> cat(n);
  // Data and axis-aligned cutpoints share a grid of step 0.05, which makes the strict "less than
  // goes left" comparison matter often.
  for (double& z : cont) z = std::round(unif(gen) * 20) / 20;  // many ties with cutpoints
  for (int& v : cat) v = level(gen);
  data_set d(cont, cat);
  auto random_rule = [&]() {
    int kind = static_cast<int>(unif(gen) * 3);
    if (kind == 0) return aa_rule(unif(gen) < 0.5 ? 0 : 1, std::round(unif(gen) * 20) / 20);
    if (kind == 1) {
      std::set<int> left, right;
      // Each of the six levels goes to exactly one side, so a categorical rule can always place an
      // observation, though one side may be empty.
      for (int v = 0; v < 6; ++v) (unif(gen) < 0.5 ? left : right).insert(v);
      return cat_rule(0, left, right);
    }
    return rc_rule({{0, unif(gen) - 0.5}, {1, unif(gen) - 0.5}}, unif(gen) - 0.5);
  };
  // The maps are taken by value so that sorting leaves the caller's lists alone. Pruning appends
  // the right list to the left one, so its result need not be in increasing order as a fresh
  // routing is.
  auto sorted_equal = [](suff_stat_map a, suff_stat_map b) {
    for (auto& entry : a) std::sort(entry.second.begin(), entry.second.end());
    for (auto& entry : b) std::sort(entry.second.begin(), entry.second.end());
    return a == b;
  };
  for (int rep = 0; rep < 200; ++rep) {
    tree t;
    suff_stat_map ss, proposal, routed;
    tree_traversal(ss, t, d.di);
    for (int step = 0; step < 6; ++step) {
      std::vector<tree*> bots;
      t.get_bots(bots);
      int nx = bots[static_cast<std::size_t>(unif(gen) * bots.size())]->get_nid();
      rule_t rule = random_rule();
      // The proposal is derived from the lists of the tree before the split; only then is the
      // split made and the changed tree routed for comparison.
      compute_suff_stat_grow(ss, proposal, nx, rule, t, d.di);
      t.birth(nx, rule);
      tree_traversal(routed, t, d.di);
      ASSERT_EQ(proposal, routed) << "grow " << rep << "/" << step;  // order too: sorted parent
      // Taking over the proposal keeps ss in step with the tree, so later steps build on earlier
      // derived maps and errors would accumulate.
      ss = proposal;
    }
    std::vector<tree*> nogs;
    t.get_nogs(nogs);
    // A node from get_nogs has two leaves as children, so both ids are keys of ss. After six
    // splits at least one such node exists.
    int np = nogs.front()->get_nid(), nl = 2 * np, nr = 2 * np + 1;
    compute_suff_stat_prune(ss, proposal, nl, nr, np, t, d.di);
    t.death(np);
    tree_traversal(routed, t, d.di);
    ASSERT_TRUE(sorted_equal(proposal, routed)) << "prune " << rep;
  }
}

TEST(SuffStatTest, FitEnsembleSumsTreesAndPropagatesNaN) {
  data_set d = example_data();
  std::vector<tree> trees(2);
  fixtures::example_tree(trees[0]);
  trees[1].mu = 0.125;
  // The starting value -1 must be overwritten, not added to.
  std::vector<double> fit(6, -1.0);
  fit_ensemble(fit, trees, d.di);
  // The second tree is a lone root that adds 0.125 everywhere. Observation 0 lies in leaf 7 of the
  // first tree, so its fit is 3 + 0.125 = 3.125. These values are exact in binary, which allows
  // comparison with equality.
  EXPECT_EQ(fit, (std::vector<double>{3.125, 0.375, -1.375, 3.125, 0.375, -1.375}));

  std::vector<tree> none;
  fit_ensemble(fit, none, d.di);
  EXPECT_EQ(fit, std::vector<double>(6, 0.0));

  // di points into this vector, so the change is seen without further setup.
  d.z_cat[3] = 9;  // in neither level set of node 3
  auto out = run_captured([&] { fit_ensemble(fit, trees, d.di); });
  EXPECT_TRUE(std::isnan(fit[3]));
  // The previous call left zeros in fit, so 0.375 here shows that an unroutable observation spoils
  // its own entry and not the next one.
  EXPECT_EQ(fit[4], 0.375);
  EXPECT_EQ(out.console,
            "[get_bn]: could not find value of categorical predictor in either left or right "
            "cutset!\n");

  std::vector<double> wrong(5);
  EXPECT_EQ(error_of([&] { fit_ensemble(wrong, trees, d.di); }),
            "[fit_ensemble]: size of fit must be equal to di.N!");
}

// With the modifiers also laid out by variable (as the sampler lays them out), a split gives
// the lists the row layout gives, and an observation that a rule cannot place is still
// reported: a modifier with a missing value is not marked complete, and a cutpoint that is
// not a number is never taken to decide.
TEST(SuffStatTest, SplitByVariableAgreesWithRowsAndStillReportsUndecided) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  data_set d({0.3, nan, 0.5, 0.25, 0.9, 0.0, 0.1, 0.7}, {3, 8, 2, 1});
  // Same values as d, stored by variable: modifier j of observation i is at j * 4 + i.
  const std::vector<double> by_var = {0.3, 0.5, 0.9, 0.1, nan, 0.25, 0.0, 0.7};
  // One flag per continuous modifier; the second is 0 because observation 0 lacks z1.
  const unsigned char complete[] = {1, 0};
  data_set v = d;
  // The copied di still points into d, so it is set to the vectors of v. Only v gets the layout by
  // variable, which leaves d as the row-layout reference.
  v.di.z_cont = v.z_cont.data();
  v.di.z_cat = v.z_cat.data();
  v.di.z_cont_by_var = by_var.data();
  v.di.z_cont_complete = complete;
  const std::vector<int> obs = {3, 0, 2, 1};
  struct Case {
    rule_t rule;
    const char* error;  // nullptr: the split succeeds
  };
  // For z0 < 0.4 and the order {3, 0, 2, 1}, the values 0.1, 0.3, 0.9, 0.5 give left {3, 0} and
  // right {2, 1}. The last case has a complete modifier but a NaN cutpoint, so completeness alone
  // must not settle the side.
  const std::vector<Case> cases = {
      {aa_rule(0, 0.4), nullptr},
      {aa_rule(0, 0.5), nullptr},  // on the cutpoint: right
      {aa_rule(0, 0.0), nullptr},
      {aa_rule(1, 0.5), "[compute_ss_grow]: could not assign observation to left or right "
                        "child in axis-aligned decision!"},
      {aa_rule(0, nan), "[compute_ss_grow]: could not assign observation to left or right "
                        "child in axis-aligned decision!"},
  };
  for (const Case& c : cases) {
    std::vector<int> l_rows, r_rows, l_vars, r_vars;
    auto rows = run_captured([&] {
      // The return value is the number of observations that went left. Both outputs are cut to
      // their counts before they are compared, as only that many leading entries are results.
      const std::size_t nl = split_leaf_into(obs, c.rule, d.di, l_rows, r_rows);
      l_rows.resize(nl);
      r_rows.resize(obs.size() - nl);
    });
    auto vars = run_captured([&] {
      const std::size_t nl = split_leaf_into(obs, c.rule, v.di, l_vars, r_vars);
      l_vars.resize(nl);
      r_vars.resize(obs.size() - nl);
    });
    // Both layouts must agree on the error and the printed text too, including which observation
    // is reported first.
    EXPECT_EQ(vars.error, rows.error) << c.rule.c;
    EXPECT_EQ(vars.console, rows.console) << c.rule.c;
    if (c.error == nullptr) {
      EXPECT_EQ(rows.error, "no error") << c.rule.c;
      EXPECT_EQ(l_vars, l_rows) << c.rule.c;
      EXPECT_EQ(r_vars, r_rows) << c.rule.c;
    } else {
      EXPECT_EQ(rows.error, c.error) << c.rule.c;
    }
  }
}
