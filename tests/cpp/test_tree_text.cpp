/*
 * Checks the text form of a tree in both directions: write_tree gives one line per node, and
 * read_tree rebuilds the tree, replacing what the target held. The ids on the lines carry the
 * structure, so the lines may come in any order. Writing takes the number of levels of a
 * categorical column from tree_prior_info, while reading finds it on the line itself. The tests go
 * from fixed strings through random round trips to malformed and mutated input, which must end in
 * an error or in a well-formed tree.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/tree_text.h"
#include "tree_fixtures.h"

using fixtures::aa_rule;
using fixtures::cat_rule;
using fixtures::error_of;
using fixtures::random_tree;
using fixtures::rc_rule;
using fixtures::run_captured;

namespace {

const std::string kExample =
    "1 r 1 0 0.5 1\n"
    "2 m 0.25 \n"
    "3 r 0 1 0 5 a8 50 \n"
    "6 m -1.5 \n"
    "7 m 3 \n";

// Level counts for categorical columns 0..2.
struct prior_fixture {
  std::vector<int> K = {5, 12, 1};
  tree_prior_info pi;
  // The pointer refers to the fixture's own vector, so it holds only while that object lives, and
  // a copy of the fixture would still point at the first one's K.
  prior_fixture() { pi.K = &K; }
};

// A tree that read_tree may hand back: two children or none everywhere, consistent parent
// links, internal values 0, and ids that fit 32 bits.
void expect_well_formed(tree& t) {
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  EXPECT_EQ(t.parent, nullptr);
  for (tree* n : nodes) {
    EXPECT_EQ(n->left == nullptr, n->right == nullptr);
    // Depth 30 ends with id 2^31 - 1, so anything deeper would have an id beyond a 32-bit int.
    EXPECT_LE(n->get_depth(), 30);
    if (n->left) {
      EXPECT_EQ(n->left->parent, n);
      EXPECT_EQ(n->right->parent, n);
      EXPECT_EQ(n->mu, 0.0);
      EXPECT_FALSE(n->rule.is_axis_aligned && n->rule.is_categorical);
    }
    // The id is derived from the node's place and the lookup walks back down from the root, so
    // agreement ties ids and child links together.
    EXPECT_EQ(t.get_ptr(n->get_nid()), n);
  }
}

}  // namespace

TEST(TreeTextTest, WritesTheExampleByteForByte) {
  prior_fixture prior;
  set_str_conversion conv;
  tree t;
  fixtures::example_tree(t);
  EXPECT_EQ(write_tree(t, prior.pi, conv), kExample);

  tree single;
  EXPECT_EQ(write_tree(single, prior.pi, conv), "1 m 0 \n");

  tree rc;
  // Doubles are written with up to 32 significant digits, more than the 17 needed to restore them
  // exactly. That is why 1e-5 and 0.1 show their binary rounding, while 0.5 stays short.
  rc.birth(1, aa_rule(0, 1e-5));
  // Given as columns 2 and 0, the pairs are written as 0 0.75 2 -0.5, in the column order of the
  // map that holds them.
  rc.birth(2, rc_rule({{2, -0.5}, {0, 0.75}}, 0.5));
  rc.get_ptr(3)->mu = 0.1;
  rc.get_ptr(4)->mu = 1e32;
  // The sign of negative zero must be kept in the text, or the round trip would not be exact.
  rc.get_ptr(5)->mu = -0.0;
  EXPECT_EQ(write_tree(rc, prior.pi, conv),
            "1 r 1 0 1.0000000000000000818030539140313e-05 0\n"
            "2 r 0 0 0.5 0 0.75 2 -0.5 \n"
            "4 m 1.0000000000000000536616220439347e+32 \n"
            "5 m -0 \n"
            "3 m 0.10000000000000000555111512312578 \n");
}

TEST(TreeTextTest, WritingRefusesInvalidRules) {
  prior_fixture prior;
  set_str_conversion conv;
  tree t;
  rule_t both = aa_rule(0, 0.0);
  both.is_categorical = true;
  t.birth(1, both);
  EXPECT_EQ(error_of([&] { write_tree(t, prior.pi, conv); }),
            "[write tree]: rule cannot be both axis-aligned and categorical!");
  t.to_null();
  // The fixture has level counts for columns 0 to 2 only, so column 3 has no count to write. The
  // exception comes from that lookup and not from the rule itself.
  t.birth(1, cat_rule(3, {0}, {1}));
  EXPECT_THROW(write_tree(t, prior.pi, conv), std::out_of_range);
  tree_prior_info no_levels;
  EXPECT_THROW(write_tree(t, no_levels, conv), std::out_of_range);
}

TEST(TreeTextTest, ReadsTheExampleInAnyLineOrder) {
  set_str_conversion conv;
  tree expected;
  fixtures::example_tree(expected);
  // In the second string node 7 keeps 3 rather than 99, and node 3 keeps its categorical rule. The
  // values 42 and 8 are ignored because ids 3 and 1 have rules. The rule of node 3 stands before
  // that of node 1, though node 3 exists only once node 1 is split, so births cannot simply follow
  // the order of the lines.
  const std::vector<std::string> variants = {
      kExample,
      // shuffled, blank lines, duplicates (the first line of an id wins), a line of an
      // unknown type, a value recorded for an internal node, no final newline
      "\n7 m 3 \n6 m -1.5\n\n3 r 0 1 0 5 a8 50 \n7 m 99\n1 r 1 0 0.5 1\n3 m 42 \n"
      "2 m 0.25 \n3 r 1 0 0.7 0\n9 x whatever\n   \n1 m 8",
      // other blanks between the fields
      "1\tr 1 0 0.5 1\r\n2 m 0.25\r\n3 r 0 1 0 5 a8 50\n6 m -1.5\n7 m 3",
  };
  for (std::string text : variants) {
    tree t;
    t.birth(1, aa_rule(0, 0.0));  // the target's old tree is replaced
    read_tree(t, text, conv);
    fixtures::expect_same_tree(t, expected);
  }
}

TEST(TreeTextTest, RandomTreesRoundTripBitForBit) {
  prior_fixture prior;
  set_str_conversion conv;
  // The fixed seed gives the same trees on every run, so a failure can be repeated.
  std::mt19937 gen(2718);
  int kinds[3] = {0, 0, 0};
  for (int rep = 0; rep < 500; ++rep) {
    tree t;
    random_tree(t, gen, prior.K, rep % 12);
    std::vector<tree*> nodes;
    t.get_nodes(nodes);
    for (tree* n : nodes) {
      // Counts internal nodes by rule: 0 for axis-aligned, 1 for categorical, 2 for random
      // combinations.
      if (n->left) ++kinds[n->rule.is_axis_aligned ? 0 : n->rule.is_categorical ? 1 : 2];
    }
    std::string text = write_tree(t, prior.pi, conv);
    tree back;
    read_tree(back, text, conv);
    fixtures::expect_same_tree(back, t);
    // A second write must give the same bytes, so text and tree determine each other after one
    // trip.
    ASSERT_EQ(write_tree(back, prior.pi, conv), text);
  }
  // Without enough rules of each kind, the round trips could pass while hardly testing one of
  // them.
  for (int count : kinds) EXPECT_GT(count, 200);
}

TEST(TreeTextTest, RandomCombinationLinesKeepTheirPairs) {
  set_str_conversion conv;
  struct Case {
    std::string line;
    std::map<int, double> weights;
  };
  const std::vector<Case> cases = {
      {"1 r 0 0 0.5 0 0.75 2 -0.5 \n", {{0, 0.75}, {2, -0.5}}},
      {"1 r 0 0 0.5 0 0.75 2 -0.5", {{0, 0.75}, {2, -0.5}}},  // the last line lacks a newline
      {"1 r 0 0 0.5 2 1 0 3 2 4 \n", {{0, 3.0}, {2, 1.0}}},   // a repeated column keeps its first
      {"1 r 0 0 0.5 \n", {}},
  };
  for (Case c : cases) {
    tree t;
    // The leaves come first, so the rule under test ends the text and its missing newline really
    // meets the end of the input.
    std::string text = "2 m 1 \n3 m 2 \n" + c.line;
    read_tree(t, text, conv);
    EXPECT_FALSE(t.rule.is_axis_aligned);
    EXPECT_FALSE(t.rule.is_categorical);
    EXPECT_EQ(t.rule.c, 0.5);
    EXPECT_EQ(t.rule.rc_weights, c.weights) << c.line;
  }
}

TEST(TreeTextTest, StructuralErrorsKeepTheirMessages) {
  set_str_conversion conv;
  struct Case {
    std::string text, console, error;
  };
  // Several of these lines are well formed on their own and fail only against the rest: empty text
  // has no value for leaf 1, a split of 1 without a line for 3 lacks a leaf, and a rule for 6
  // without one for 3 has no node to split. Hex digits must be lower case, and 5 levels take
  // exactly two of them. Unlike in the next test, nothing is asserted about the target after the
  // error.
  const std::vector<Case> cases = {
      {"", "[read_tree]: we didn't read a leaf node with nid1\n", "mistake in reading in tree"},
      {"1 r 1 0 0.5 0\n2 m 1 \n", "[read_tree]: we didn't read a leaf node with nid3\n",
       "mistake in reading in tree"},
      {"1 r 1 1 0.5 0\n", "", "[read tree]: rule cannot be axis-aligned and categorical"},
      {"1 r 1 0 0.5 0\n6 r 1 0 0.5 0\n", "Trying birth at node w/ id 6 but pointer is invalid!\n",
       "[birth]: invalid pointer to node!"},
      {"1 r 0 1 0 5 A8 50 \n", "[hex_to_set]: character A\n",
       "character not found in hex_to_str_lookup!"},
      {"1 r 0 1 0 5 a8 5 \n",
       "[hex_to_set]: hex_str = 5 is wrong size\n"
       "[hex_to_set]: for K = 5 values, hex_str must be of length 2\n",
       "hex_str is of wrong size!"},
  };
  for (Case c : cases) {
    tree t;
    auto out = run_captured([&] { read_tree(t, c.text, conv); });
    EXPECT_EQ(out.error, c.error) << c.text;
    EXPECT_EQ(out.console, c.console) << c.text;
  }
}

TEST(TreeTextTest, MalformedFieldsAndImpossibleIdsAreRejectedBeforeTheTreeChanges) {
  set_str_conversion conv;
  // The message quotes the offending line, with unprintable bytes shown as ? and the text cut
  // after 80 characters. For the long line that is the 4 characters before the number plus 76
  // nines, then three dots.
  const std::string prefix = "[read tree]: malformed or missing ";
  struct Case {
    std::string text, error;
  };
  // A field must parse as a whole, so 1.5 is no id and 0.2.5 no value. The id 2147483648 is 2^31,
  // the first at depth 31. The id 1073741824 is 2^30, at depth 30: it could be a leaf, but its
  // children would lie at depth 31.
  const std::vector<Case> cases = {
      {"1 m \n", prefix + "leaf value in line \"1 m \""},
      {"1 m 0.2.5 \n", prefix + "leaf value in line \"1 m 0.2.5 \""},
      {"1 m abc\n", prefix + "leaf value in line \"1 m abc\""},
      {"x m 1\n", prefix + "node id in line \"x m 1\""},
      {"1.5 m 1\n", prefix + "node id in line \"1.5 m 1\""},
      {"99999999999999999999999 m 1\n", prefix + "node id in line \"99999999999999999999999 m 1\""},
      {"7\n", prefix + "line type in line \"7\""},
      {"1 r 1\n", prefix + "rule flags in line \"1 r 1\""},
      {"1 r 1 0\n", prefix + "cutpoint in line \"1 r 1 0\""},
      {"1 r 1 0 0.5\n", prefix + "continuous column in line \"1 r 1 0 0.5\""},
      {"1 r 1 0 0.5 x1\n", prefix + "continuous column in line \"1 r 1 0 0.5 x1\""},
      {"1 r 0 0 0.5 1\n", prefix + "weight in line \"1 r 0 0 0.5 1\""},
      {"1 r 0 0 0.5 1 0.25 2 \n", prefix + "weight in line \"1 r 0 0 0.5 1 0.25 2 \""},
      {"1 r 0 0 0.5 1 0.25 z 1\n", prefix + "continuous column in line \"1 r 0 0 0.5 1 0.25 z 1\""},
      {"1 r 0 1 \n", prefix + "categorical column in line \"1 r 0 1 \""},
      {"1 r 0 1 0\n", prefix + "number of levels in line \"1 r 0 1 0\""},
      {"1 r 0 1 0 5 a8\n", prefix + "right level set in line \"1 r 0 1 0 5 a8\""},
      {"1 r 0 1 0 5\n", prefix + "left level set in line \"1 r 0 1 0 5\""},
      {"1 m 1e999\n", prefix + "leaf value in line \"1 m 1e999\""},
      {"1 m \x01\xff\n", prefix + "leaf value in line \"1 m ??\""},
      {"1 m " + std::string(100, '9') + "x\n",
       prefix + "leaf value in line \"1 m " + std::string(76, '9') + "...\""},
      {"0 m 1\n", "[read tree]: node id 0 is not positive"},
      {"-3 m 1\n", "[read tree]: node id -3 is not positive"},
      {"2147483648 m 1\n", "[read tree]: node id 2147483648 lies deeper than 30 levels"},
      {"1073741824 r 1 0 0.5 0\n",
       "[read tree]: node id 1073741824 is too deep to split: its children would lie deeper "
       "than 30 levels"},
      {"1 r 0 1 0 -4 0 0\n", "[read tree]: number of levels K = -4 is out of range"},
      {"1 r 0 1 0 2000000000 0 0\n",
       "[read tree]: number of levels K = 2000000000 is out of range"},
      // Non-finite numbers parse but are refused: a fit never writes them.
      {"1 m nan \n", "[read tree]: leaf value is not finite in line \"1 m nan \""},
      {"1 m -inf \n", "[read tree]: leaf value is not finite in line \"1 m -inf \""},
      {"1 r 1 0 inf 0\n", "[read tree]: cutpoint is not finite in line \"1 r 1 0 inf 0\""},
      {"1 r 0 0 NaN 0 1 \n", "[read tree]: cutpoint is not finite in line \"1 r 0 0 NaN 0 1 \""},
      {"1 r 0 0 0.5 0 1 1 nan \n",
       "[read tree]: weight is not finite in line \"1 r 0 0 0.5 0 1 1 nan \""},
  };
  tree reference;
  fixtures::example_tree(reference);
  for (Case c : cases) {
    tree t;
    fixtures::example_tree(t);
    // The bad line follows a complete valid tree. It must be refused even where its id is already
    // settled, as with 1 m abc after the rule for node 1.
    std::string text = kExample + c.text;
    EXPECT_EQ(error_of([&] { read_tree(t, text, conv); }), c.error) << c.text;
    fixtures::expect_same_tree(t, reference);
  }
  // The deepest ids that fit still work: a rule at depth 29, leaves at depth 30.
  std::string deep;
  int nid = 1;
  for (int depth = 0; depth < 30; ++depth) {
    // Each round adds a rule and its left leaf, and the right child carries on. The last rule has
    // id 2^30 - 1, so its left leaf is 2^31 - 2 and still fits. The total is 30 rules and 31
    // leaves, 61 nodes.
    deep += std::to_string(nid) + " r 1 0 0 0\n" + std::to_string(2 * nid) + " m 1 \n";
    nid = 2 * nid + 1;
  }
  deep += std::to_string(nid) + " m 2 \n";
  tree t;
  read_tree(t, deep, conv);
  EXPECT_EQ(t.get_ptr(INT_MAX)->mu, 2.0);
  EXPECT_EQ(t.get_treesize(), 61);
}

TEST(TreeTextTest, MutatedAndRandomStringsGiveAnErrorOrAWellFormedTree) {
  // 6000 inputs: random trees' strings with bytes replaced, inserted, deleted or lines
  // duplicated, plus strings of random tokens. Each must either raise an exception or
  // yield a well-formed tree that writes back to a string that reads the same.
  prior_fixture prior;
  prior.K = {5, 12, 1};
  set_str_conversion conv;
  std::mt19937 gen(99);
  const std::string alphabet = "0123456789 mr\n.-+eE abcfAF\tx";
  const std::vector<std::string> tokens = {"1",  "2", "3",  "m", "r",     "0",   "-1",  "0.5", "a8",
                                           "50", "5", "\n", " ", "1e308", "nan", "inf", "7",   "f"};
  int valid = 0, errors = 0;
  for (int rep = 0; rep < 6000; ++rep) {
    std::string text;
    // One input in three is up to 39 random tokens; the other two are written trees with one to
    // four edits.
    if (rep % 3 == 2) {
      int n = static_cast<int>(gen() % 40);
      for (int k = 0; k < n; ++k) text += tokens[gen() % tokens.size()] + " ";
    } else {
      tree source;
      random_tree(source, gen, prior.K, static_cast<int>(gen() % 8));
      text = write_tree(source, prior.pi, conv);
      int edits = 1 + static_cast<int>(gen() % 4);
      // An erase can leave the text empty, and the modulo by its size would then divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        std::size_t at = gen() % text.size();
        switch (gen() % 4) {
          case 0:
            text[at] = alphabet[gen() % alphabet.size()];
            break;
          case 1:
            text.insert(at, 1, alphabet[gen() % alphabet.size()]);
            break;
          case 2:
            // Removes one to six bytes, or fewer when the end of the string comes first.
            text.erase(at, 1 + gen() % 6);
            break;
          default:
            text[at] = static_cast<char>(gen() % 256);
        }
      }
    }
    tree t;
    std::string console;
    bool ok = false;
    console = test_r::capture_console([&] {
      try {
        read_tree(t, text, conv);
        // Reached only if read_tree returned, so it separates a finished read from an exception.
        ok = true;
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()), "");
      }
    });
    if (!ok) {
      ++errors;
      continue;
    }
    ++valid;
    SCOPED_TRACE(text);
    expect_well_formed(t);
    // Level counts large enough for any code the string could hold.
    std::vector<int> wide(64, 0);
    std::vector<tree*> nodes;
    t.get_nodes(nodes);
    bool writable = true;
    for (tree* n : nodes) {
      if (!n->left || !n->rule.is_categorical) continue;
      // Such a tree was read properly, but its column has no slot in the 64 counts, so it counts
      // as valid and skips the rewrite.
      if (n->rule.cat_var < 0 || n->rule.cat_var >= 64) {
        writable = false;
        continue;
      }
      for (int level : n->rule.left_levels)
        wide[n->rule.cat_var] = std::max(wide[n->rule.cat_var], level);
      for (int level : n->rule.right_levels)
        wide[n->rule.cat_var] = std::max(wide[n->rule.cat_var], level);
    }
    if (!writable) continue;
    tree_prior_info wide_pi;
    wide_pi.K = &wide;
    std::string again = write_tree(t, wide_pi, conv);
    tree back;
    read_tree(back, again, conv);
    // The trees are compared and not the two strings, because the mutated text may hold lines or
    // spacing that reading ignores.
    fixtures::expect_same_tree(back, t);
  }
  // Both outcomes must be common, or the mutations test nothing.
  EXPECT_GT(valid, 500);
  EXPECT_GT(errors, 500);
}
