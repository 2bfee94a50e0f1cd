/*
 * Exercises the in-memory decision tree: growing it with birth, shrinking it with death, listing
 * nodes, routing observations, narrowing the range left to a split, copying and printing. Nodes go
 * by ids in which the root is 1 and node n has children 2n and 2n + 1, so the expected ids and
 * depths can be worked out by hand. Many tests start from example_tree, whose five nodes are 1, 2,
 * 3, 6 and 7. Failures are matched by exact text, with run_captured giving both the console output
 * and the error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/tree.h"
#include "tree_fixtures.h"

using fixtures::aa_rule;
using fixtures::cat_rule;
using fixtures::ids;
using fixtures::rc_rule;
using fixtures::run_captured;

namespace {

// NaN compares false against any cutpoint, so neither side of a continuous rule can claim it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The state a leaf's rule must have, whether the node is new, emptied by to_null or turned back by
// death. Leftover weights or level sets would count as a failure even though a leaf never routes
// by them.
void expect_cleared(const rule_t& r) {
  EXPECT_TRUE(r.is_axis_aligned);
  EXPECT_FALSE(r.is_categorical);
  EXPECT_EQ(r.aa_var, 0);
  EXPECT_TRUE(r.rc_weights.empty());
  EXPECT_EQ(r.c, 0.0);
  EXPECT_EQ(r.cat_var, 0);
  EXPECT_TRUE(r.left_levels.empty());
  EXPECT_TRUE(r.right_levels.empty());
}

// A tree with leaves at depths 1 to 4: every left child is a leaf, the right spine splits.
void spine(tree& t, int depth) {
  // The root must be childless first, because birth refuses a node that already has children.
  t.to_null();
  int nid = 1;
  for (int d = 0; d < depth; ++d) {
    t.birth(nid, aa_rule(0, 0.1 * d));
    // Moves to the right child: 1, 3, 7, 15, so nid is 2^(d+1) - 1 after d births. With depth 30
    // it ends at 2^31 - 1, the largest 32-bit int; a further level would overflow.
    nid = 2 * nid + 1;
  }
}

}  // namespace

TEST(TreeTest, NewTreeIsOneLeafRoot) {
  tree t;
  std::vector<tree*> bots, nogs, nodes;
  t.get_bots(bots);
  t.get_nogs(nogs);
  t.get_nodes(nodes);
  EXPECT_EQ(t.get_treesize(), 1);
  EXPECT_EQ(t.get_nbots(), 1);
  EXPECT_EQ(t.get_nnogs(), 0);
  EXPECT_TRUE(nogs.empty());
  EXPECT_EQ(bots, std::vector<tree*>{&t});
  EXPECT_EQ(nodes, std::vector<tree*>{&t});
  // A lone root is a leaf and does not count here: is_nog asks for a node whose two children are
  // both leaves.
  EXPECT_FALSE(t.is_nog());
  EXPECT_EQ(t.get_depth(), 0);
  EXPECT_EQ(t.get_nid(), 1);
  EXPECT_EQ(t.get_ntype(), 't');
  EXPECT_EQ(t.mu, 0.0);
  EXPECT_EQ(t.parent, nullptr);
  expect_cleared(t.rule);
}

TEST(TreeTest, BirthNumbersChildrenAndListsFollowTheirOrders) {
  tree t;
  // Birth must drop the leaf value, since internal nodes hold 0.
  t.mu = 4.0;
  t.birth(1, aa_rule(2, 0.7));
  EXPECT_EQ(t.mu, 0.0);
  EXPECT_TRUE(t.is_nog());
  EXPECT_EQ(t.get_nnogs(), 1);
  EXPECT_EQ(t.get_nbots(), 2);
  EXPECT_EQ(t.get_ntype(), 't');
  EXPECT_EQ(t.left->get_ntype(), 'b');
  EXPECT_EQ(t.right->get_ntype(), 'b');
  EXPECT_EQ(t.rule.aa_var, 2);
  EXPECT_EQ(t.rule.c, 0.7);

  t.birth(3, rc_rule({{0, 1.0}}, 0.0));
  // The tree now has internal nodes 1, 3 and 6 and leaves 2, 7, 12 and 13. Only node 6 has two
  // leaves as children, so it is the one entry expected from get_nogs.
  t.birth(6, cat_rule(0, {1}, {2}));
  std::vector<tree*> bots, nogs, nodes;
  t.get_bots(bots);
  t.get_nogs(nogs);
  t.get_nodes(nodes);
  // The order is a node, then its left subtree, then its right one, which puts 12 and 13 before 7.
  // The leaves come out in the same order.
  EXPECT_EQ(ids(nodes), (std::vector<int>{1, 2, 3, 6, 12, 13, 7}));
  EXPECT_EQ(ids(bots), (std::vector<int>{2, 12, 13, 7}));
  EXPECT_EQ(ids(nogs), (std::vector<int>{6}));
  EXPECT_EQ(t.get_treesize(), 7);
  EXPECT_EQ(t.get_nbots(), 4);
  EXPECT_EQ(t.get_nnogs(), 1);
  EXPECT_FALSE(t.right->is_nog());
  EXPECT_NE(t.get_ptr(3)->get_ntype(), 't');
  EXPECT_NE(t.get_ptr(3)->get_ntype(), 'b');
  EXPECT_EQ(t.get_ptr(13)->get_depth(), 3);
  std::vector<const tree*> cbots, cnodes;
  // The cast picks the const overloads, which fill vectors of const pointers.
  static_cast<const tree&>(t).get_bots(cbots);
  static_cast<const tree&>(t).get_nodes(cnodes);
  EXPECT_EQ(cbots.size(), 4u);
  EXPECT_EQ(cbots[1], t.get_ptr(12));
  EXPECT_EQ(cnodes.size(), 7u);

  for (tree* n : nodes) EXPECT_EQ(t.get_ptr(n->get_nid()), n);
  // 4 and 5 would be children of leaf 2, 14 of leaf 7 and 26 of leaf 13, while 1 << 30 would lie
  // at depth 30 of a tree that ends at depth 3.
  for (int absent : {0, -1, 4, 5, 14, 26, 1 << 30}) EXPECT_EQ(t.get_ptr(absent), nullptr) << absent;
  // Lookup from a subtree only finds nodes below it.
  EXPECT_EQ(t.right->get_ptr(12), t.get_ptr(12));
  // Ids count from the top root even when the search starts lower. Seen from node 3, id 2 is the
  // sibling and id 1 the parent, so both are out of reach.
  EXPECT_EQ(t.right->get_ptr(2), nullptr);
  EXPECT_EQ(t.right->get_ptr(1), nullptr);
}

TEST(TreeTest, IdsReachDepthThirty) {
  tree t;
  spine(t, 30);
  const int deepest = 2147483647;  // 2^31 - 1: thirty right turns
  tree* n = t.get_ptr(deepest);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->get_depth(), 30);
  EXPECT_EQ(n->get_nid(), deepest);
  EXPECT_EQ(t.get_ptr(deepest - 1)->get_nid(), deepest - 1);
  // Each of the thirty births adds two nodes to the root: 1 + 2 * 30 = 61.
  EXPECT_EQ(t.get_treesize(), 61);
}

TEST(TreeTest, BirthAndDeathRefuseInvalidNodesWithoutChangingTheTree) {
  tree t;
  fixtures::example_tree(t);
  // The id is 14 + 1 + 100 = 115, which no node of the example has. The console line names the id;
  // the error text does not.
  auto absent = run_captured([&] { t.birth(7 * 2 + 1 + 100, aa_rule(0, 1.0)); });
  EXPECT_EQ(absent.console, "Trying birth at node w/ id 115 but pointer is invalid!\n");
  EXPECT_EQ(absent.error, "[birth]: invalid pointer to node!");

  tree single;
  auto seven = run_captured([&] { single.birth(7, aa_rule(0, 1.0)); });
  EXPECT_EQ(seven.console, "Trying birth at node w/ id 7 but pointer is invalid!\n");
  EXPECT_EQ(seven.error, "[birth]: invalid pointer to node!");

  auto split = run_captured([&] { t.birth(3, aa_rule(0, 1.0)); });
  EXPECT_EQ(split.console, "");
  EXPECT_EQ(split.error, "[birth]: trying to split a node that already has children!");

  const std::string grandchildren =
      "[death]: cannot perform death move on a node with grandchildren.";
  EXPECT_EQ(fixtures::error_of([&] { t.death(1); }), grandchildren);
  // Node 1 is refused because its child 3 has children, yet leaf 2 gets the same message, so the
  // text alone does not tell the two cases apart.
  EXPECT_EQ(fixtures::error_of([&] { t.death(2); }), grandchildren);  // a leaf
  EXPECT_EQ(fixtures::error_of([&] { t.death(5); }), "[death]: missing pointer for nid!");

  // A fresh example tree shows that none of the refused calls left a half-made change behind.
  tree reference;
  fixtures::example_tree(reference);
  fixtures::expect_same_tree(t, reference);
}

TEST(TreeTest, DeathTurnsANogBackIntoAClearedLeaf) {
  tree t;
  fixtures::example_tree(t);
  // Keeping the pointer shows that death removes only the children: the node stays at its address
  // and linked to its parent.
  tree* n3 = t.get_ptr(3);
  n3->mu = 9.0;  // internal nodes normally keep 0; death must reset it anyway
  t.death(3);
  EXPECT_EQ(t.get_ptr(3), n3);
  EXPECT_EQ(n3->left, nullptr);
  EXPECT_EQ(n3->right, nullptr);
  EXPECT_EQ(n3->parent, &t);
  EXPECT_EQ(n3->mu, 0.0);
  expect_cleared(n3->rule);
  EXPECT_EQ(t.get_treesize(), 3);
  // With node 3 a leaf again, both children of the root are leaves, which makes the root itself
  // open to death.
  EXPECT_TRUE(t.is_nog());
  t.death(1);
  EXPECT_EQ(t.get_treesize(), 1);
  expect_cleared(t.rule);
}

TEST(TreeTest, RoutingFollowsEachKindOfRuleAndTiesGoRight) {
  tree t;
  fixtures::example_tree(t);
  // Node 2 (left of the root) gets a random combination 2*z0 - z2 against 1.
  t.birth(2, rc_rule({{2, -1.0}, {0, 2.0}}, 1.0));
  // Each leaf has its own value, so the value tells which leaf was reached: 10 and 20 under node
  // 2, -1.5 and 3 under node 3.
  t.get_ptr(4)->mu = 10.0;
  t.get_ptr(5)->mu = 20.0;
  struct Case {
    std::vector<double> z;
    int level;
    double expected;
  };
  // The root sends z1 < 0.5 left. There {1.0, 0.49, 0.5} gives 2 - 0.5 = 1.5, which is not below
  // 1, so it ends at 20. From 0.5 upwards the level decides: 0 and 4 go left to -1.5, 1 and 3 go
  // right to 3.
  const std::vector<Case> cases = {
      {{0.0, 0.49, 0.0}, 0, 10.0},  // 2*0 - 0 = 0 < 1
      {{1.0, 0.49, 1.0}, 0, 20.0},  // 2 - 1 = 1: a tie goes right
      {{1.0, 0.49, 0.5}, 0, 20.0},
      {{0.0, 0.5, 0.0}, 0, -1.5},  // on the cutpoint: right, then
                                   // level 0 left
      {{0.0, 0.9, 0.0}, 4, -1.5},
      {{0.0, 0.9, 0.0}, 3, 3.0},
      {{0.0, 0.5, 0.0}, 1, 3.0},
  };
  for (const Case& c : cases) {
    // The tree uses a single categorical predictor, so the address of one int serves as the whole
    // array.
    tree* bn = t.get_bn(c.z.data(), &c.level);
    ASSERT_NE(bn, nullptr);
    EXPECT_EQ(bn->mu, c.expected) << "z1 = " << c.z[1] << ", level " << c.level;
    EXPECT_EQ(t.evaluate(c.z.data(), &c.level), c.expected);
  }
}

TEST(TreeTest, UnroutableObservationsPrintAndGiveNaN) {
  tree t;
  fixtures::example_tree(t);
  const std::vector<double> right_side = {0.0, 0.75};
  const std::vector<double> nan_side = {0.0, kNaN};
  const int nowhere = 9;
  struct Case {
    const double* z_cont;
    const int* z_cat;
    std::string console;
  };
  // The cases stop at different nodes. The value 0.75 passes the root and fails at the categorical
  // rule of node 3, through level 9 or a null array; NaN and a null continuous array already fail
  // at the root.
  const std::vector<Case> cases = {
      {right_side.data(), &nowhere,
       "[get_bn]: could not find value of categorical predictor in either left or right "
       "cutset!\n"},
      {nan_side.data(), &nowhere,
       "[get_bn]: could not resolve axis-aligned decision rule: \n    z = nan and c = 0.5\n"},
      {nullptr, &nowhere,
       "[get_bn]: encountered continuous decision rule but no continuous predictors were "
       "supplied!\n"},
      {right_side.data(), nullptr,
       "[get_bn]: encountered categorical decision rule but no categorical predictors were "
       "supplied!\n"},
  };
  for (const Case& c : cases) {
    // Starts at a number, so a NaN afterwards must have come from evaluate, which turns the null
    // leaf into NaN.
    double value = 0.0;
    auto out = run_captured([&] {
      EXPECT_EQ(t.get_bn(c.z_cont, c.z_cat), nullptr);
      value = t.evaluate(c.z_cont, c.z_cat);
    });
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(out.console, c.console + c.console);  // once for get_bn, once for evaluate
  }

  tree both;
  // Level 2 is in both sets, so the rule names two sides for it.
  both.birth(1, cat_rule(0, {1, 2}, {2}));
  rule_t bad = aa_rule(0, 0.0);
  bad.is_categorical = true;
  tree invalid;
  invalid.birth(1, bad);
  tree rc;
  rc.birth(1, rc_rule({{0, 1.0}}, 0.0));
  const int two = 2;
  const double z_nan = kNaN;
  const double z_one = 1.0;
  EXPECT_EQ(run_captured([&] { EXPECT_EQ(both.get_bn(&z_one, &two), nullptr); }).console,
            "[get_bn]: value of categorical predictor in both left & right cutset!\n");
  EXPECT_EQ(run_captured([&] { EXPECT_EQ(invalid.get_bn(&z_one, &two), nullptr); }).console,
            "[get_bn]: rule cannot be both axis-aligned and categorical!\n");
  EXPECT_EQ(run_captured([&] { EXPECT_EQ(rc.get_bn(&z_nan, &two), nullptr); }).console,
            "[get_bn]: unable to resolve a rc decision rule\n");
  EXPECT_EQ(run_captured([&] { EXPECT_EQ(rc.get_bn(nullptr, &two), nullptr); }).console,
            "[get_bn]: encountered random combination rule but no continuous predictors "
            "were supplied!\n");
  // A random combination does not consult the categorical array, so null is accepted there. The
  // sum 1 * 1.0 = 1 is not below 0, which leads right.
  EXPECT_EQ(run_captured([&] { EXPECT_EQ(rc.get_bn(&z_one, nullptr), rc.right); }).console, "");
}

TEST(TreeTest, RangesComeFromTheAncestorsOnTheSameVariable) {
  tree t;
  t.birth(1, aa_rule(0, 0.3));
  t.birth(3, cat_rule(1, {0, 1, 2}, {3, 4}));
  t.birth(6, aa_rule(0, 0.8));
  t.birth(12, aa_rule(1, 0.1));  // another continuous variable: no effect on v = 0
  t.birth(24, cat_rule(1, {0}, {1, 2}));
  t.birth(49, rc_rule({{0, 1.0}}, 0.5));  // random combinations never narrow a range
  // The path to 98 is 1, right to 3, left to 6, 12 and 24, right to 49, then left. For variable 0
  // the root gives the lower bound 0.3 and node 6 the upper bound 0.8.
  tree* deep = t.get_ptr(98);
  ASSERT_NE(deep, nullptr);

  int v = 0;
  double lower = 0.0, upper = 1.0;
  deep->get_rg_aa(v, lower, upper);
  EXPECT_EQ(lower, 0.3);
  EXPECT_EQ(upper, 0.8);
  // Only tighter bounds replace the caller's range.
  lower = 0.5;
  upper = 0.6;
  deep->get_rg_aa(v, lower, upper);
  EXPECT_EQ(lower, 0.5);
  EXPECT_EQ(upper, 0.6);
  int other = 3;
  lower = -1.0;
  upper = 2.0;
  deep->get_rg_aa(other, lower, upper);
  EXPECT_EQ(lower, -1.0);
  EXPECT_EQ(upper, 2.0);

  // The nearest split on categorical variable 1 wins over the earlier one.
  int cat = 1;
  std::set<int> levels = {0, 1, 2, 3, 4};
  // Node 3 allows 0, 1 and 2 on its left, then node 24 leaves 1 and 2 on its right.
  deep->get_rg_cat(cat, levels);
  EXPECT_EQ(levels, (std::set<int>{1, 2}));
  levels = {0, 1, 2, 3, 4};
  t.get_ptr(7)->get_rg_cat(cat, levels);
  EXPECT_EQ(levels, (std::set<int>{3, 4}));
  // Categorical variable 0 is not split on along this path, so the set comes back as given. The
  // root's split on 0 does not count, because continuous variables are numbered separately.
  int unused = 0;
  levels = {5, 6};
  deep->get_rg_cat(unused, levels);
  EXPECT_EQ(levels, (std::set<int>{5, 6}));
  t.get_rg_cat(cat, levels);  // the root has no ancestors
  EXPECT_EQ(levels, (std::set<int>{5, 6}));
}

TEST(TreeTest, BrokenParentLinksAreReported) {
  tree t;
  t.birth(1, aa_rule(0, 0.5));
  tree stray;
  stray.parent = &t;  // claims t as parent without being one of its children
  int v = 0;
  double lower = 0.0, upper = 1.0;
  EXPECT_EQ(fixtures::error_of([&] { stray.get_rg_aa(v, lower, upper); }),
            "[get_rg_aa]: this was not equal to either left or child of its parent...");
  // Gives the parent a categorical split on variable 0, the one get_rg_cat is asked about. Only
  // the rule changes; the children of t stay.
  t.rule = cat_rule(0, {0}, {1});
  std::set<int> levels;
  EXPECT_EQ(fixtures::error_of([&] { stray.get_rg_cat(v, levels); }),
            "[get_rg_cat]: this was not equal to either left or right child of its parent!");
  // Removes the false link before the trees are destroyed, stray first.
  stray.parent = nullptr;
}

TEST(TreeTest, ToNullFreesEveryLevelAndCopiesAreDeep) {
  tree t;
  fixtures::example_tree(t);
  t.birth(7, rc_rule({{0, 0.5}, {3, -2.0}}, 0.25));
  t.birth(15, aa_rule(2, 1e-5));
  t.get_ptr(30)->mu = 7.0;
  ASSERT_EQ(t.get_ptr(31)->get_depth(), 4);  // five levels

  tree copy(t);
  EXPECT_EQ(copy.parent, nullptr);
  fixtures::expect_same_tree(copy, t);
  tree assigned;
  // Gives the target nodes of its own, so the assignment has to replace a tree and not merely fill
  // an empty one.
  assigned.birth(1, aa_rule(0, 0.0));
  assigned = t;
  fixtures::expect_same_tree(assigned, t);
  assigned = assigned;  // self-assignment keeps the tree
  fixtures::expect_same_tree(assigned, t);

  t.to_null();
  EXPECT_EQ(t.get_treesize(), 1);
  EXPECT_EQ(t.mu, 0.0);
  EXPECT_EQ(t.left, nullptr);
  EXPECT_EQ(t.right, nullptr);
  expect_cleared(t.rule);
  // The copies own their nodes.
  EXPECT_EQ(copy.get_treesize(), 9);
  EXPECT_EQ(copy.get_ptr(30)->mu, 7.0);
  EXPECT_EQ(copy.get_ptr(15)->rule.c, 1e-5);

  std::vector<tree> ensemble(3, copy);  // ensembles live in vectors of trees
  // Growing the vector may move its members to new storage, so each tree must survive being
  // transferred and its old object destroyed.
  ensemble.push_back(copy);
  for (const tree& member : ensemble) fixtures::expect_same_tree(member, copy);

  tree target;
  target.birth(1, aa_rule(0, 0.0));
  // Only a childless node can be the target of cp; the refusal leaves the three nodes in place.
  EXPECT_EQ(fixtures::error_of([&] { target.cp(&target, &copy); }), "[cp]:tree n has children.");
  EXPECT_EQ(target.get_treesize(), 3);
}

TEST(TreeTest, PrintDumpsEveryNode) {
  tree t;
  fixtures::example_tree(t);
  t.birth(2, rc_rule({{0, 0.75}, {2, -0.5}}, 0.5));
  std::string out = test_r::capture_console([&] { t.print(true); });
  // Columns print counting from 1, so continuous column 1 appears as Z_cont[,2] and weights on
  // columns 0 and 2 as vars 1 3. Levels print as stored, from 0.
  EXPECT_EQ(out,
            "tree size:7\n"
            "id.1  axis-aligned split on Z_cont[,2] at c = 0.5\n"
            "id.2  split on random combination:\n"
            "      vars: 1 3\n"
            "      weights: 0.75 -0.5\n"
            "      cutpoint = 0.5\n"
            "id.4  mu: 0\n"
            "id.5  mu: 0\n"
            "id.3  split on categorical Z_cat[,1]\n"
            "    left levels:  0 2 4\n"
            "    right levels:  1 3\n"
            "id.6  mu: -1.5\n"
            "id.7  mu: 3\n");
  EXPECT_EQ(test_r::capture_console([&] { t.get_ptr(3)->print(false); }),
            "id.3  split on categorical Z_cat[,1]\n    left levels:  0 2 4\n"
            "    right levels:  1 3\n");
  // With false only the node itself is printed, without its subtree or the size line.
  EXPECT_EQ(test_r::capture_console([&] { t.print(false); }),
            "id.1  axis-aligned split on Z_cont[,2] at c = 0.5\n");
  // Printing keeps six significant digits, so this output is for reading and cannot restore a
  // value exactly.
  t.get_ptr(7)->mu = 1.0 / 3.0;
  EXPECT_EQ(test_r::capture_console([&] { t.get_ptr(7)->print(true); }), "id.7  mu: 0.333333\n");

  t.get_ptr(3)->rule.is_axis_aligned = true;
  auto bad = run_captured([&] { t.print(true); });
  EXPECT_EQ(bad.error,
            "[tree::print]: decision rule cannot be both axis-aligned continuous rule and a "
            "categorical rule!");
}
