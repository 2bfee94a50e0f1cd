#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "likelihood/suff_stat.h"
#include "model/flat_tree.h"
#include "tree_fixtures.h"

using fixtures::aa_rule;
using fixtures::cat_rule;
using fixtures::rc_rule;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Random trees over 3 continuous and 2 categorical columns with levels 0..5.
rule_t random_rule(std::mt19937& gen) {
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  switch (gen() % 3) {
    case 0:
      return aa_rule(static_cast<int>(gen() % 3), std::round(unif(gen) * 10) / 10);
    case 1: {
      std::set<int> left, right;
      for (int level = 0; level < 6; ++level) (gen() % 2 ? left : right).insert(level);
      return cat_rule(static_cast<int>(gen() % 2), left, right);
    }
    default:
      return rc_rule({{0, unif(gen) - 0.5}, {2, unif(gen) - 0.5}}, unif(gen) - 0.5);
  }
}

void random_tree(tree& t, std::mt19937& gen) {
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  t.to_null();
  const int splits = static_cast<int>(gen() % 9);
  for (int s = 0; s < splits; ++s) {
    std::vector<tree*> bots;
    t.get_bots(bots);
    t.birth(bots[gen() % bots.size()]->get_nid(), random_rule(gen));
  }
  std::vector<tree*> bots;
  t.get_bots(bots);
  for (tree* b : bots) b->mu = unif(gen);
}

// The sum observation by observation through tree::evaluate, as fit_ensemble is defined.
std::vector<double> reference_fit(std::vector<tree>& trees, const data_info& di) {
  std::vector<double> fit(di.N);
  for (int i = 0; i < di.N; ++i) {
    const double* z_cont = di.z_cont ? di.z_cont + di.R_cont * i : nullptr;
    const int* z_cat = di.z_cat ? di.z_cat + di.R_cat * i : nullptr;
    fit[i] = 0.0;
    for (tree& t : trees) fit[i] += t.evaluate(z_cont, z_cat);
  }
  return fit;
}

void expect_bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(fixtures::same_bits(a[i], b[i]) || (std::isnan(a[i]) && std::isnan(b[i])))
        << "observation " << i << ": " << a[i] << " vs " << b[i];
  }
}

}  // namespace

TEST(FlatTreeTest, AddsTheLeafValueOfEveryObservation) {
  tree t;
  fixtures::example_tree(t);
  t.birth(2, rc_rule({{0, 2.0}, {1, -1.0}}, 1.0));
  t.get_ptr(4)->mu = 10.0;
  t.get_ptr(5)->mu = 20.0;
  // z0, z1 and the level of column 0 for seven observations.
  const std::vector<double> z_cont = {0,   0.49, 0.625, 0.25, 1,   0.49, 0,
                                      0.5, 0,    0.9,   0,    0.9, 0,    0.5};
  const std::vector<int> z_cat = {0, 0, 0, 0, 4, 3, 1};
  const modifier_rows rows{z_cont.data(), 2, z_cat.data(), 1, 7};
  flat_tree flat(t);
  ASSERT_TRUE(flat.supported());
  EXPECT_TRUE(flat.needs_cont());
  EXPECT_TRUE(flat.needs_cat());
  flat_tree_workspace ws;
  std::vector<double> fit(7, 100.0);
  ASSERT_TRUE(flat.add_values(rows, fit.data(), ws));
  // 2*0 - 0.49 < 1 goes left; 2*0.625 - 0.25 = 1 ties right; 0.5 ties right at the root,
  // then level 0 goes left and levels 3 and 1 right.
  EXPECT_EQ(fit, (std::vector<double>{110, 120, 120, 98.5, 98.5, 103, 103}));

  // Unroutable observations: a level in neither set, a NaN at a rule, a NaN nobody reads.
  const std::vector<int> unknown_level = {0, 0, 0, 0, 4, 3, 7};
  std::vector<double> nan_rule = z_cont;
  nan_rule[7] = kNaN;  // z1 of observation 3, read at the root
  std::vector<double> nan_unread = z_cont;
  nan_unread[6] = kNaN;  // z0 of observation 3, which never reaches the combination
  EXPECT_FALSE(flat.add_values({z_cont.data(), 2, unknown_level.data(), 1, 7}, fit.data(), ws));
  EXPECT_FALSE(flat.add_values({nan_rule.data(), 2, z_cat.data(), 1, 7}, fit.data(), ws));
  EXPECT_TRUE(flat.add_values({nan_unread.data(), 2, z_cat.data(), 1, 7}, fit.data(), ws));

  tree single;
  single.mu = 0.5;
  flat_tree leaf(single);
  EXPECT_FALSE(leaf.needs_cont());
  EXPECT_FALSE(leaf.needs_cat());
  std::vector<double> ones(3, 1.0);
  ASSERT_TRUE(leaf.add_values({nullptr, 0, nullptr, 0, 3}, ones.data(), ws));
  EXPECT_EQ(ones, std::vector<double>(3, 1.5));
}

TEST(FlatTreeTest, TreesItCannotHoldAreReported) {
  rule_t both = aa_rule(0, 0.5);
  both.is_categorical = true;
  tree invalid;
  invalid.birth(1, both);
  EXPECT_FALSE(flat_tree(invalid).supported());
  tree spread;
  spread.birth(1, cat_rule(0, {-5}, {1 << 20}));
  EXPECT_FALSE(flat_tree(spread).supported());
  tree negative;
  negative.birth(1, aa_rule(-1, 0.5));
  EXPECT_FALSE(flat_tree(negative).supported());
  tree nan_cutpoint;
  nan_cutpoint.birth(1, aa_rule(0, kNaN));
  EXPECT_FALSE(flat_tree(nan_cutpoint).supported());
  tree empty_sets;
  empty_sets.birth(1, cat_rule(0, {}, {}));
  EXPECT_TRUE(flat_tree(empty_sets).supported());
}

TEST(FitEnsembleTest, MatchesRoutingOneObservationAtATime) {
  // 300 random ensembles of 1 to 6 trees over 103 observations, every 20th over 1301 (not
  // multiples of any block size, so blocks end short), whose values tie with cutpoints, hold
  // NaN and hold unknown levels in turn.
  std::mt19937 gen(123);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  for (int rep = 0; rep < 300; ++rep) {
    const int N = rep % 20 == 0 ? 1301 : 103;
    std::vector<double> z_cont(3 * N);
    std::vector<int> z_cat(2 * N);
    for (double& z : z_cont) z = std::round(unif(gen) * 10) / 10;
    for (int& v : z_cat) v = static_cast<int>(gen() % 6);
    if (rep % 3 == 1) z_cont[gen() % z_cont.size()] = kNaN;
    if (rep % 3 == 2) z_cat[gen() % z_cat.size()] = rep % 2 ? 6 : -1;
    data_info di;
    di.N = N;
    di.R_cont = 3;
    di.R_cat = 2;
    di.z_cont = z_cont.data();
    di.z_cat = z_cat.data();
    if (rep % 10 == 9) {
      di.z_cat = nullptr;  // categorical rules cannot route without categorical data
      di.R_cat = 0;
    }
    std::vector<tree> trees(1 + gen() % 6);
    for (tree& t : trees) random_tree(t, gen);

    std::vector<double> expected;
    std::string expected_lines =
        test_r::capture_console([&] { expected = reference_fit(trees, di); });
    std::vector<double> fit(N, 7.0);
    std::string lines = test_r::capture_console([&] { fit_ensemble(fit, trees, di); });
    SCOPED_TRACE("ensemble " + std::to_string(rep));
    expect_bitwise_equal(fit, expected);
    EXPECT_EQ(lines, expected_lines);
  }
}
