#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "capture_error.h"
#include "model/rng.h"
#include "proposal/graph.h"
#include "proposal/spanning.h"
#include "wilson_reference.h"

namespace {

using tree_key = std::set<std::pair<int, int>>;

tree_key key_of(const std::vector<edge>& edges) {
  tree_key k;
  for (const edge& e : edges) k.insert({std::min(e.source, e.sink), std::max(e.source, e.sink)});
  return k;
}

bool spans(std::vector<edge> edges, std::set<int> vertices) {
  std::vector<std::vector<int>> comps;
  find_components(comps, edges, vertices);
  return comps.size() == 1;
}

// Every spanning tree of a small simple graph with its probability under Wilson's draw:
// proportional to the product of its edge weights.
std::map<tree_key, double> spanning_tree_law(const std::vector<edge>& edges,
                                             std::set<int> vertices) {
  std::map<tree_key, double> law;
  const std::size_t m = edges.size(), n = vertices.size();
  double total = 0.0;
  for (unsigned mask = 0; mask < (1u << m); ++mask) {
    std::vector<edge> subset;
    double product = 1.0;
    for (std::size_t k = 0; k < m; ++k) {
      if (mask & (1u << k)) {
        subset.push_back(edges[k]);
        product *= edges[k].weight;
      }
    }
    if (subset.size() + 1 != n || !spans(subset, vertices)) continue;
    law[key_of(subset)] = product;
    total += product;
  }
  for (auto& kv : law) kv.second /= total;
  return law;
}

// Pearson's statistic of the Wilson draws against the spanning-tree law; every draw must
// be one of the law's trees.
double wilson_chi_square(std::vector<edge> edges, std::set<int> vertices, int seed, int draws,
                         std::size_t* n_trees) {
  std::map<tree_key, double> law = spanning_tree_law(edges, vertices);
  std::map<tree_key, int> counts;
  test_r::set_seed(seed);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    for (int d = 0; d < draws; ++d) {
      std::vector<edge> t = wilson(edges, vertices, gen);
      EXPECT_EQ(t.size() + 1, vertices.size());
      tree_key k = key_of(t);
      EXPECT_TRUE(law.count(k)) << "draw " << d << " is not a spanning tree";
      ++counts[k];
    }
  }
  double stat = 0.0;
  for (auto& kv : law) {
    double expected = draws * kv.second;
    double diff = counts[kv.first] - expected;
    stat += diff * diff / expected;
  }
  *n_trees = law.size();
  return stat;
}

std::vector<edge> complete_graph(int n) {
  std::vector<edge> edges;
  for (int a = 1; a <= n; ++a) {
    for (int b = a + 1; b <= n; ++b) edges.emplace_back(a, b, 1.0);
  }
  return edges;
}

// The minimum spanning tree by Kruskal's method, for comparison.
tree_key kruskal(std::vector<edge> edges, const std::set<int>& vertices) {
  std::sort(edges.begin(), edges.end(),
            [](const edge& a, const edge& b) { return a.weight < b.weight; });
  std::map<int, int> root;
  for (int v : vertices) root[v] = v;
  std::function<int(int)> find = [&](int v) { return root[v] == v ? v : root[v] = find(root[v]); };
  std::vector<edge> chosen;
  for (const edge& e : edges) {
    int a = find(e.source), b = find(e.sink);
    if (a == b) continue;
    root[a] = b;
    chosen.push_back(e);
  }
  return key_of(chosen);
}

}  // namespace

TEST(WilsonTest, UniformOverTheSpanningTreesOfUnweightedGraphs) {
  // Pearson's chi-square over all spanning trees at fixed seeds; the test fails when the
  // statistic exceeds the 0.999 quantile of its chi-square law.
  struct Case {
    const char* name;
    std::vector<edge> edges;
    std::set<int> vertices;
    std::size_t trees;
    int seed;
    int draws;
  };
  std::vector<Case> cases = {
      {"4-cycle",
       {edge(1, 2, 1.0), edge(2, 3, 1.0), edge(3, 4, 1.0), edge(4, 1, 1.0)},
       {1, 2, 3, 4},
       4,
       101,
       8000},
      {"K4", complete_graph(4), {1, 2, 3, 4}, 16, 202, 16000},
  };
  for (auto& c : cases) {
    std::size_t n_trees = 0;
    double stat = wilson_chi_square(c.edges, c.vertices, c.seed, c.draws, &n_trees);
    ASSERT_EQ(n_trees, c.trees) << c.name;
    double limit = test_r::num("qchisq(0.999, " + std::to_string(c.trees - 1) + ")");
    EXPECT_LT(stat, limit) << c.name << ": seed " << c.seed << ", " << c.draws << " draws";
  }
}

TEST(WilsonTest, WeightedTreesProportionalToTheProductOfWeights) {
  // Triangle with weights 1, 2, 3: trees {12, 23}, {12, 13}, {23, 13} have probabilities
  // 2/11, 3/11, 6/11. Seed 303, 11000 draws, 0.999 quantile of chi-square with 2 df.
  std::vector<edge> edges = {edge(1, 2, 1.0), edge(2, 3, 2.0), edge(1, 3, 3.0)};
  std::map<tree_key, double> law = spanning_tree_law(edges, {1, 2, 3});
  EXPECT_NEAR(law[tree_key({{1, 2}, {2, 3}})], 2.0 / 11, 1e-12);
  EXPECT_NEAR(law[tree_key({{1, 3}, {2, 3}})], 6.0 / 11, 1e-12);
  std::size_t n_trees = 0;
  double stat = wilson_chi_square(edges, {1, 2, 3}, 303, 11000, &n_trees);
  EXPECT_EQ(n_trees, 3u);
  EXPECT_LT(stat, test_r::num("qchisq(0.999, 2)"));
}

TEST(WilsonTest, DrawsInTheDocumentedOrder) {
  // Weighted graph over non-contiguous codes, compared with the R reference for 40 seeds:
  // same edges, orientation and weights in the same order, and the same stream position.
  test_r::define_wilson_reference();
  std::vector<edge> edges = {edge(3, 8, 0.5),  edge(8, 2, 1.5),  edge(2, 3, 1.0), edge(5, 8, 2.0),
                             edge(5, 11, 0.7), edge(11, 2, 1.2), edge(3, 5, 0.3)};
  std::set<int> vertices = {2, 3, 5, 8, 11};
  test_r::run(
      "from <- c(3, 8, 2, 5, 5, 11, 3); to <- c(8, 2, 3, 8, 11, 2, 5); "
      "w <- c(0.5, 1.5, 1.0, 2.0, 0.7, 1.2, 0.3)");
  for (int seed = 1; seed <= 40; ++seed) {
    test_r::set_seed(seed);
    std::vector<edge> t;
    {
      Rcpp::RNGScope scope;
      RNG gen;
      t = wilson(edges, vertices, gen);
    }
    double next = test_r::num("runif(1)");
    test_r::run("set.seed(" + std::to_string(seed) +
                "); ref <- wilson_ref(c(2, 3, 5, 8, 11), "
                "from, to, w); ref_next <- runif(1)");
    Rcpp::IntegerVector src = test_r::eval("as.integer(ref$source)");
    Rcpp::IntegerVector snk = test_r::eval("as.integer(ref$sink)");
    Rcpp::NumericVector wt = test_r::eval("ref$weight");
    ASSERT_EQ(t.size(), 4u);
    ASSERT_EQ(src.size(), 4);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(t[k].source, src[k]) << "seed " << seed << " edge " << k;
      EXPECT_EQ(t[k].sink, snk[k]) << "seed " << seed << " edge " << k;
      EXPECT_EQ(t[k].weight, wt[k]) << "seed " << seed << " edge " << k;
    }
    EXPECT_EQ(next, test_r::num("ref_next")) << "seed " << seed;
  }
}

TEST(WilsonTest, SingleVertexDrawsOnlyTheRoot) {
  std::vector<edge> none;
  std::set<int> one = {7};
  test_r::set_seed(9);
  std::vector<edge> t = {edge(1, 2, 1.0)};
  {
    Rcpp::RNGScope scope;
    RNG gen;
    t = wilson(none, one, gen);
    std::set<int> empty;
    EXPECT_TRUE(wilson(none, empty, gen).empty());
  }
  EXPECT_TRUE(t.empty());
  double next = test_r::num("runif(1)");
  EXPECT_EQ(next, test_r::num("set.seed(9); runif(2)[2]"));
}

TEST(WilsonTest, WalkThatCannotReachTheTreeStopsAfterTenNCubedSteps) {
  // Two pairs: whichever pair holds the root, a walk from the other pair never meets the
  // tree. After 640 = 10 * 4^3 steps (an even number) the walk is back to its start alone.
  std::vector<edge> pairs = {edge(1, 2, 1.0), edge(3, 4, 1.0)};
  std::set<int> four = {1, 2, 3, 4};
  for (int seed : {1, 2, 3, 4, 5}) {
    test_r::set_seed(seed);
    test_r::outcome o = test_r::run_capturing([&] {
      Rcpp::RNGScope scope;
      RNG gen;
      wilson(pairs, four, gen);
    });
    EXPECT_TRUE(o.threw);
    EXPECT_EQ(o.error, "may need to increase number of steps allowed for inner loop!");
    std::string head =
        "[wilson]: inner loop did not hit tree in 640 steps. stopping now\n"
        "  LERW currently contains : ";
    ASSERT_EQ(o.console.substr(0, head.size()), head) << o.console;
    std::string rest = o.console.substr(head.size());
    EXPECT_TRUE(rest == "1\n" || rest == "2\n" || rest == "3\n" || rest == "4\n") << rest;
  }
  // A level without edges cannot move at all; it fails the same way.
  std::vector<edge> none;
  std::set<int> two = {1, 2};
  test_r::set_seed(1);
  test_r::outcome o = test_r::run_capturing([&] {
    Rcpp::RNGScope scope;
    RNG gen;
    wilson(none, two, gen);
  });
  EXPECT_EQ(o.error, "may need to increase number of steps allowed for inner loop!");
  std::string head =
      "[wilson]: inner loop did not hit tree in 80 steps. stopping now\n"
      "  LERW currently contains : ";
  EXPECT_TRUE(o.console == head + "1\n" || o.console == head + "2\n") << o.console;
}

TEST(BoruvkaTest, ReturnsTheMinimumSpanningTree) {
  std::vector<edge> edges = {edge(1, 2, 0.5), edge(1, 3, 0.1), edge(2, 3, 0.3), edge(2, 4, 0.7),
                             edge(3, 4, 0.2), edge(4, 5, 0.6), edge(3, 5, 0.9), edge(2, 5, 0.8)};
  std::set<int> vertices = {1, 2, 3, 4, 5};
  std::vector<edge> t = boruvka(edges, vertices);
  // One pass: each vertex's lightest edge, in vertex order, the pair {1, 3} kept once.
  std::vector<std::pair<int, int>> want = {{1, 3}, {2, 3}, {4, 3}, {5, 4}};
  ASSERT_EQ(t.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(t[k].source, want[k].first);
    EXPECT_EQ(t[k].sink, want[k].second);
  }
  EXPECT_EQ(t[3].weight, 0.6);

  // Random connected graphs with distinct weights in [0, 1), against Kruskal's method.
  // Fixed generator seed 77.
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  for (int g = 0; g < 100; ++g) {
    int n = 2 + static_cast<int>(rng() % 25);
    std::set<int> vs;
    for (int v = 0; v < n; ++v) vs.insert(10 + 2 * v);
    std::vector<int> all(vs.begin(), vs.end());
    std::vector<edge> es;
    for (int v = 1; v < n; ++v) es.emplace_back(all[v], all[rng() % v], unif(rng));
    int extra = static_cast<int>(rng() % (2 * n));
    for (int k = 0; k < extra; ++k) es.emplace_back(all[rng() % n], all[rng() % n], unif(rng));
    std::shuffle(es.begin(), es.end(), rng);
    std::vector<edge> mst = boruvka(es, vs);
    EXPECT_EQ(mst.size(), static_cast<std::size_t>(n - 1)) << "graph " << g;
    EXPECT_EQ(key_of(mst), kruskal(es, vs)) << "graph " << g;
  }
}

TEST(BoruvkaTest, GivesUpAfterTwoNPasses) {
  struct Case {
    std::vector<edge> edges;
    std::set<int> vertices;
    int passes;
  };
  std::vector<Case> cases = {
      // unit weights are never below the starting bound of 1
      {{edge(1, 2, 1.0), edge(2, 3, 1.0)}, {1, 2, 3}, 6},
      // two components never join
      {{edge(1, 2, 0.4), edge(3, 4, 0.5)}, {1, 2, 3, 4}, 8},
  };
  for (auto& c : cases) {
    std::vector<edge> t = {edge(9, 9, 0.0)};
    std::string out = test_r::capture_console([&] { t = boruvka(c.edges, c.vertices); });
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(out, "[boruvka]: after " + std::to_string(c.passes) +
                       " rounds, we have not yet formed a single connected MST\n"
                       "  returning an empty set of edges\n");
  }
  // A single vertex is already spanned.
  std::vector<edge> none;
  std::set<int> one = {4};
  EXPECT_TRUE(boruvka(none, one).empty());
}
