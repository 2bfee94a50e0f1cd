#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "capture_error.h"
#include "constant_unif.h"
#include "model/rng.h"
#include "proposal/graph.h"
#include "proposal/spanning.h"
#include "wilson_reference.h"

namespace {

struct split {
  std::set<int> left, right;
};

split partition_once(std::set<int> available, std::vector<edge>& edges, int cut_type, RNG& gen) {
  split s;
  s.left = {99};  // whatever the sets held before is replaced
  s.right = {98};
  graph_partition(available, s.left, s.right, edges, cut_type, gen);
  return s;
}

// A draw of `draws` partitions from set.seed(seed).
std::vector<split> partitions(std::set<int> available, std::vector<edge> edges, int cut_type,
                              int seed, int draws) {
  std::vector<split> out;
  test_r::set_seed(seed);
  Rcpp::RNGScope scope;
  RNG gen;
  for (int d = 0; d < draws; ++d) out.push_back(partition_once(available, edges, cut_type, gen));
  return out;
}

std::set<int> r_int_set(const std::string& code) {
  Rcpp::IntegerVector v = test_r::eval("as.integer(" + code + ")");
  return std::set<int>(v.begin(), v.end());
}

bool connected_within(const std::set<int>& side, std::vector<edge>& edges) {
  std::set<int> vs = side;
  std::vector<edge> induced = get_induced_edges(edges, vs);
  std::vector<std::vector<int>> comps;
  find_components(comps, induced, vs);
  return comps.size() == 1;
}

// 3 x 3 grid of levels 1..9, row by row.
std::vector<edge> grid() {
  std::vector<edge> edges;
  for (int v = 1; v <= 9; ++v) {
    if (v % 3 != 0) edges.emplace_back(v, v + 1, 1.0);
    if (v <= 6) edges.emplace_back(v, v + 3, 1.0);
  }
  return edges;
}

}  // namespace

TEST(GraphPartitionTest, BothSidesAreConnectedAndTheSmallestLevelGoesLeft) {
  // Levels {1, 2, 3, 5, 6, 9} of the grid: connected through 2-5, 3-6, 5-6 and 6-9;
  // edges to the other levels are ignored without a message.
  std::set<int> available = {1, 2, 3, 5, 6, 9};
  std::vector<edge> edges = grid();
  for (int cut_type : {0, 1}) {
    std::vector<split> draws;
    std::string out =
        test_r::capture_console([&] { draws = partitions(available, edges, cut_type, 5, 400); });
    EXPECT_EQ(out, "");
    std::set<std::set<int>> seen;
    for (const split& s : draws) {
      ASSERT_FALSE(s.left.empty());
      ASSERT_FALSE(s.right.empty());
      ASSERT_TRUE(s.left.count(1));
      std::set<int> all = s.left;
      all.insert(s.right.begin(), s.right.end());
      ASSERT_EQ(all, available);
      ASSERT_EQ(all.size(), s.left.size() + s.right.size());
      ASSERT_TRUE(connected_within(s.left, edges));
      ASSERT_TRUE(connected_within(s.right, edges));
      seen.insert(s.left);
    }
    // many different cuts are reached, not one fixed split
    EXPECT_GE(seen.size(), 6u) << "cut type " << cut_type;
  }
  for (const edge& e : edges) EXPECT_EQ(e.weight, 1.0);  // the stored graph is untouched
}

TEST(GraphPartitionTest, PathOfThreeLevelsIsCutAtEitherEdgeEvenly) {
  // Seed 11, 4000 draws per cut type: the share of left = {1} has sd 0.0079; allow 4 sd.
  std::vector<edge> path = {edge(1, 2, 1.0), edge(2, 3, 1.0)};
  const int draws = 4000;
  for (int cut_type : {0, 1}) {
    int singles = 0;
    for (const split& s : partitions({1, 2, 3}, path, cut_type, 11, draws)) {
      bool one = s.left == std::set<int>{1} && s.right == std::set<int>{2, 3};
      bool two = s.left == std::set<int>{1, 2} && s.right == std::set<int>{3};
      ASSERT_TRUE(one || two);
      singles += one;
    }
    EXPECT_NEAR(static_cast<double>(singles) / draws, 0.5, 4 * std::sqrt(0.25 / draws))
        << "cut type " << cut_type;
  }
}

TEST(GraphPartitionTest, DrawsInTheDocumentedOrder) {
  test_r::define_wilson_reference();
  // Wilson's tree on a weighted graph, then the deleted edge by its weight. The edge to 20
  // lies outside the available levels and takes no part.
  std::vector<edge> weighted = {edge(3, 8, 0.5),  edge(8, 2, 1.5), edge(2, 3, 1.0),
                                edge(8, 20, 5.0), edge(5, 8, 2.0), edge(5, 11, 0.7),
                                edge(11, 2, 1.2), edge(3, 5, 0.3)};
  std::set<int> available = {2, 3, 5, 8, 11};
  test_r::run(
      "from <- c(3, 8, 2, 5, 5, 11, 3); to <- c(8, 2, 3, 8, 11, 2, 5); "
      "w <- c(0.5, 1.5, 1.0, 2.0, 0.7, 1.2, 0.3)");
  // Boruvka: one uniform weight per induced edge in list order, then the deleted edge;
  // on the path 1-2-3 the tree is always [(1,2), (2,3)].
  std::vector<edge> path = {edge(1, 2, 1.0), edge(3, 9, 1.0), edge(2, 3, 1.0)};
  // Components {1, 2} and {3, 4}: one uniform per component and attempt.
  std::vector<edge> pairs = {edge(1, 2, 1.0), edge(3, 4, 1.0)};
  struct Case {
    const char* name;
    std::set<int> available;
    std::vector<edge>* edges;
    int cut_type;
    const char* r_left;  // left levels by the same draws in R; r_next follows
  };
  std::vector<Case> cases = {
      {"wilson", available, &weighted, 0, "cut_ref(c(2, 3, 5, 8, 11), from, to, w)"},
      {"boruvka", {1, 2, 3}, &path, 1, "{b <- pick_ref(runif(2)); if (b == 1) 1 else c(1, 2)}"},
      {"components",
       {1, 2, 3, 4},
       &pairs,
       2,
       "{repeat {l <- runif(2) <= 0.5; if (any(l) && !all(l)) break}; "
       "unlist(list(c(1, 2), c(3, 4))[l])}"},
  };
  for (auto& c : cases) {
    for (int seed = 1; seed <= 30; ++seed) {
      split s = partitions(c.available, *c.edges, c.cut_type, seed, 1)[0];
      double next = test_r::num("runif(1)");
      std::set<int> want_left =
          r_int_set("{set.seed(" + std::to_string(seed) + "); " + c.r_left + "}");
      double want_next = test_r::num("runif(1)");
      EXPECT_EQ(s.left, want_left) << c.name << ", seed " << seed;
      EXPECT_EQ(next, want_next) << c.name << ", seed " << seed;
      std::set<int> right;
      for (int v : c.available) {
        if (!want_left.count(v)) right.insert(v);
      }
      EXPECT_EQ(s.right, right) << c.name << ", seed " << seed;
    }
  }
}

TEST(GraphPartitionTest, DisconnectedLevelsMoveAsWholeComponents) {
  // {1, 2} and {3, 4}; any cut type, which is not examined. Seed 3, 2000 draws: the share
  // of left = {1, 2} has sd 0.011; allow 4 sd.
  std::vector<edge> pairs = {edge(1, 2, 1.0), edge(3, 4, 1.0)};
  int first_left = 0;
  for (const split& s : partitions({1, 2, 3, 4}, pairs, 7, 3, 2000)) {
    bool a = s.left == std::set<int>{1, 2} && s.right == std::set<int>{3, 4};
    bool b = s.left == std::set<int>{3, 4} && s.right == std::set<int>{1, 2};
    ASSERT_TRUE(a || b);
    first_left += a;
  }
  EXPECT_NEAR(first_left / 2000.0, 0.5, 4 * std::sqrt(0.25 / 2000));

  // Two levels without an edge between them: one each side.
  std::vector<edge> elsewhere = {edge(1, 9, 1.0)};
  for (const split& s : partitions({2, 5}, elsewhere, 0, 4, 200)) {
    ASSERT_EQ(s.left.size(), 1u);
    ASSERT_EQ(s.right.size(), 1u);
    ASSERT_NE(*s.left.begin(), *s.right.begin());
  }
}

TEST(GraphPartitionTest, Errors) {
  std::vector<edge> path = {edge(1, 2, 1.0), edge(2, 3, 1.0)};
  struct Case {
    const char* name;
    std::set<int> available;
    int cut_type;
    std::string console;
    std::string error;
  };
  const std::string no_tree =
      "[graph_partition]: unable to compute the random spanning tree. Quitting now!";
  std::vector<Case> cases = {
      {"no levels", {}, 0, "", "[graph_partition]: graph has no components..."},
      {"one level, Wilson", {2}, 0, "", no_tree},
      {"one level, Boruvka", {2}, 1, "", no_tree},
      {"cut type 2",
       {1, 2, 3},
       2,
       "[graph_partition]: cut_type argument is 2\n",
       "cut_type argument must be 0 or 1"},
      {"cut type -1",
       {2, 3},
       -1,
       "[graph_partition]: cut_type argument is -1\n",
       "cut_type argument must be 0 or 1"},
  };
  for (auto& c : cases) {
    test_r::set_seed(1);
    test_r::outcome o = test_r::run_capturing([&] {
      Rcpp::RNGScope scope;
      RNG gen;
      partition_once(c.available, path, c.cut_type, gen);
    });
    EXPECT_TRUE(o.threw) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.console, c.console) << c.name;
  }
}

TEST(GraphPartitionTest, DisconnectedGraphGivesUpAfterAThousandOneSidedAttempts) {
  // With every uniform at 0.25 each component goes left, so no attempt uses both sides.
  std::vector<edge> pairs = {edge(1, 2, 1.0), edge(3, 4, 1.0)};
  test_r::constant_uniforms constant;
  test_r::outcome o = test_r::run_capturing([&] {
    Rcpp::RNGScope scope;
    RNG gen;
    partition_once({1, 2, 3, 4}, pairs, 0, gen);
  });
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.error,
            "[graph partition]: graph disconnected. failed to generate a non-trivial partiton of "
            "components in 1000 attempts!");
  EXPECT_EQ(o.console, "");
}
