// Small trees and rules shared by the tree, leaf-map and text-format tests.
#ifndef QUORVANE_TESTS_TREE_FIXTURES_H
#define QUORVANE_TESTS_TREE_FIXTURES_H

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/tree.h"
#include "r_session.h"

namespace fixtures {

inline rule_t aa_rule(int var, double c) {
  rule_t r;
  r.aa_var = var;
  r.c = c;
  return r;
}

inline rule_t cat_rule(int var, std::set<int> left, std::set<int> right) {
  rule_t r;
  r.is_axis_aligned = false;
  r.is_categorical = true;
  r.cat_var = var;
  r.left_levels = std::move(left);
  r.right_levels = std::move(right);
  return r;
}

inline rule_t rc_rule(std::map<int, double> weights, double c) {
  rule_t r;
  r.is_axis_aligned = false;
  r.rc_weights = std::move(weights);
  r.c = c;
  return r;
}

/// The tree of the text-format example: the root splits continuous column 1 at 0.5; leaf 2
/// holds 0.25; node 3 splits categorical column 0 sending {0, 2, 4} left and {1, 3} right;
/// leaves 6 and 7 hold -1.5 and 3.
inline void example_tree(tree& t) {
  t.to_null();
  t.birth(1, aa_rule(1, 0.5));
  t.birth(3, cat_rule(0, {0, 2, 4}, {1, 3}));
  t.get_ptr(2)->mu = 0.25;
  t.get_ptr(6)->mu = -1.5;
  t.get_ptr(7)->mu = 3.0;
}

/// The what() text of the exception f throws, or "no error".
template <typename F>
std::string error_of(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

/// What f printed to the console and the text of its error ("no error" when none).
struct outcome {
  std::string console;
  std::string error;
};

template <typename F>
outcome run_captured(F f) {
  outcome o;
  o.console = test_r::capture_console([&] { o.error = error_of(f); });
  return o;
}

inline std::vector<int> ids(const std::vector<tree*>& nodes) {
  std::vector<int> out;
  for (const tree* n : nodes) out.push_back(n->get_nid());
  return out;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// Same shape, ids, rules (every field) and leaf values, doubles compared bit for bit;
/// the parent links of every node point at its parent.
inline void expect_same_tree(const tree& a, const tree& b) {
  std::vector<const tree*> na, nb;
  a.get_nodes(na);
  b.get_nodes(nb);
  ASSERT_EQ(na.size(), nb.size());
  for (std::size_t k = 0; k < na.size(); ++k) {
    const tree& x = *na[k];
    const tree& y = *nb[k];
    SCOPED_TRACE("node " + std::to_string(x.get_nid()));
    EXPECT_EQ(x.get_nid(), y.get_nid());
    EXPECT_EQ(x.left == nullptr, y.left == nullptr);
    EXPECT_TRUE(same_bits(x.mu, y.mu)) << x.mu << " vs " << y.mu;
    if (x.left) {
      EXPECT_EQ(x.left->parent, &x);
      EXPECT_EQ(y.left->parent, &y);
      EXPECT_EQ(x.rule.is_axis_aligned, y.rule.is_axis_aligned);
      EXPECT_EQ(x.rule.is_categorical, y.rule.is_categorical);
      EXPECT_EQ(x.rule.aa_var, y.rule.aa_var);
      EXPECT_TRUE(same_bits(x.rule.c, y.rule.c)) << x.rule.c << " vs " << y.rule.c;
      EXPECT_EQ(x.rule.cat_var, y.rule.cat_var);
      EXPECT_EQ(x.rule.left_levels, y.rule.left_levels);
      EXPECT_EQ(x.rule.right_levels, y.rule.right_levels);
      ASSERT_EQ(x.rule.rc_weights.size(), y.rule.rc_weights.size());
      auto it = y.rule.rc_weights.begin();
      for (const auto& [column, weight] : x.rule.rc_weights) {
        EXPECT_EQ(column, it->first);
        EXPECT_TRUE(same_bits(weight, it->second));
        ++it;
      }
    }
  }
}

// Values that stress the 32-digit format: long fractions, exponents at both ends,
// subnormals and signed zero. All finite: the reader refuses infinities and NaN, which a
// fit never writes.
inline double awkward_double(std::mt19937& gen) {
  static const std::vector<double> special = {0.1,
                                              1e-5,
                                              -0.0,
                                              1.0 / 3.0,
                                              1e31,
                                              1e32,
                                              123456789012345678.0,
                                              DBL_MIN,
                                              DBL_MAX,
                                              4.9406564584124654e-324,
                                              -2.2250738585072009e-308,
                                              1e-4,
                                              9.99999999999999e-5,
                                              -DBL_MAX,
                                              -4.9406564584124654e-324};
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  switch (gen() % 4) {
    case 0:
      return special[gen() % special.size()];
    case 1:
      return std::ldexp(unif(gen), static_cast<int>(gen() % 200) - 100);
    default:
      return unif(gen);
  }
}

inline rule_t random_rule(std::mt19937& gen, const std::vector<int>& K) {
  switch (gen() % 3) {
    case 0:
      return aa_rule(static_cast<int>(gen() % 4), awkward_double(gen));
    case 1: {
      int var = static_cast<int>(gen() % K.size());
      std::set<int> left, right;
      for (int level = 0; level < K[var]; ++level) (gen() % 2 ? left : right).insert(level);
      return cat_rule(var, left, right);
    }
    default: {
      std::map<int, double> weights;
      int n = 1 + static_cast<int>(gen() % 3);
      for (int k = 0; k < n; ++k) weights[static_cast<int>(gen() % 6)] = awkward_double(gen);
      return rc_rule(weights, awkward_double(gen));
    }
  }
}

// A random tree of up to `splits` splits, leaves at depth 6 at most, every leaf a value.
inline void random_tree(tree& t, std::mt19937& gen, const std::vector<int>& K, int splits) {
  t.to_null();
  for (int s = 0; s < splits; ++s) {
    std::vector<tree*> bots;
    t.get_bots(bots);
    tree* leaf = bots[gen() % bots.size()];
    if (leaf->get_depth() < 6) t.birth(leaf->get_nid(), random_rule(gen, K));
  }
  std::vector<tree*> bots;
  t.get_bots(bots);
  for (tree* b : bots) b->mu = awkward_double(gen);
}

}  // namespace fixtures

#endif
