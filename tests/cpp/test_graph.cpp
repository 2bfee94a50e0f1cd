/*
 * Runs the graph helpers on small hand-worked graphs and random ones and compares exact results,
 * including order. build_symmetric_edge_map turns an edge list and a vertex set into per-vertex
 * lists, dfs walks those lists with a visited map, and find_components does both from the raw
 * edges, which is why its console output carries the map builder's message. Since search order
 * follows list order, the edge order in the inputs is part of what the expectations depend on.
 * Error paths are checked through captured console text and the error message.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "capture_error.h"
#include "proposal/graph.h"

namespace {

using components_t = std::vector<std::vector<int>>;

std::vector<edge> unweighted(const std::vector<std::pair<int, int>>& ends) {
  std::vector<edge> edges;
  for (auto& e : ends) edges.emplace_back(e.first, e.second, 1.0);
  return edges;
}

// The depth-first search as its recursive definition reads, for comparison.
void recursive_dfs(int v, std::map<int, bool>& visited, std::vector<int>& comp, edge_map& emap) {
  // Marking v before its edges are walked is what ends the recursion on self-loops and cycles.
  visited[v] = true;
  comp.push_back(v);
  // List order decides the preorder. operator[] here and on visited inserts missing keys instead
  // of failing, so this reference is meaningful only for maps that cover every vertex it can
  // reach.
  for (const edge& e : emap[v]) {
    if (!visited[e.sink]) recursive_dfs(e.sink, visited, comp, emap);
  }
}

// Order counts, and weights are compared exactly. The size assertion guards the indexing below;
// when it fails it leaves this helper only, and the calling test carries on.
void expect_same_edges(const std::vector<edge>& got, const std::vector<edge>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].source, want[i].source) << "edge " << i;
    EXPECT_EQ(got[i].sink, want[i].sink) << "edge " << i;
    EXPECT_EQ(got[i].weight, want[i].weight) << "edge " << i;
  }
}

}  // namespace

TEST(GraphTest, ComponentsAreListedBySmallestVertexInPreorder) {
  struct Case {
    std::set<int> vertices;
    std::vector<std::pair<int, int>> edges;
    components_t want;
  };
  std::vector<Case> cases = {
      {{1, 2, 3, 4}, {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}},
      // from 1 the only edge leads to 3, from 3 on to 2
      {{1, 2, 3}, {{3, 1}, {2, 3}}, {{1, 3, 2}}},
      {{5}, {}, {{5}}},
      {{4, 9, 2}, {}, {{2}, {4}, {9}}},
      {{1, 2, 3, 4, 5}, {{4, 2}, {5, 1}}, {{1, 5}, {2, 4}, {3}}},
      // edges leave 1 in list order: 4 first, then 2; 4 leads on to 3 before 2 is seen
      {{1, 2, 3, 4}, {{1, 4}, {1, 2}, {3, 4}}, {{1, 4, 3, 2}}},
      // duplicates and self-loops change nothing
      {{1, 2, 3}, {{2, 2}, {1, 2}, {2, 1}, {3, 3}}, {{1, 2}, {3}}},
      {{}, {}, {}},
  };
  for (auto& c : cases) {
    std::vector<edge> edges = unweighted(c.edges);
    // The leftover {99} must vanish: the case without vertices expects an empty list, so a
    // find_components that only appended would fail there.
    components_t got = {{99}};
    find_components(got, edges, c.vertices);
    EXPECT_EQ(got, c.want) << "case with " << c.vertices.size() << " vertices";
  }
}

TEST(GraphTest, EdgesWithAnEndOutsideTheSetAreReportedAndSkipped) {
  std::set<int> vertices = {1, 2};
  std::vector<edge> edges = {edge(1, 2, 0.5), edge(2, 7, 1.0)};
  edge_map emap;
  emap[42];  // whatever the map held before is dropped
  std::string out =
      test_r::capture_console([&] { build_symmetric_edge_map(emap, edges, vertices); });
  EXPECT_EQ(out,
            "[build_symmetric_edge_map]: Supplied set includes an edge with one vertex outside set "
            "of supplied vertices!\n"
            "  edge is from 2 to 7\n"
            "  Supplied vertices: 1 2\n");
  // Two keys mean that 42 is gone and that 7, seen only in the skipped edge, got no entry. The
  // size has to be checked before the operator[] lookups, which could add keys themselves.
  ASSERT_EQ(emap.size(), 2u);
  expect_same_edges(emap[1], {edge(1, 2, 0.5)});
  // The edge is stored once under either end, turned so that its source is the key, with the
  // weight unchanged.
  expect_same_edges(emap[2], {edge(2, 1, 0.5)});

  // find_components reports the same edge and ignores it
  components_t comps;
  std::set<int> three = {1, 2, 3};
  std::vector<edge> out_of_set = {edge(1, 2, 1.0), edge(3, 8, 1.0)};
  out = test_r::capture_console([&] { find_components(comps, out_of_set, three); });
  EXPECT_EQ(out,
            "[build_symmetric_edge_map]: Supplied set includes an edge with one vertex outside set "
            "of supplied vertices!\n"
            "  edge is from 3 to 8\n"
            "  Supplied vertices: 1 2 3\n");
  // Vertex 3 loses its only edge and still forms a component of its own.
  EXPECT_EQ(comps, (components_t{{1, 2}, {3}}));
}

TEST(GraphTest, EdgeMapKeepsListOrderAndStoresSelfLoopsTwice) {
  std::set<int> vertices = {1, 2, 3, 4};
  std::vector<edge> edges = {edge(2, 1, 0.1), edge(1, 3, 0.2), edge(3, 3, 0.3), edge(1, 2, 0.4)};
  edge_map emap;
  build_symmetric_edge_map(emap, edges, vertices);
  ASSERT_EQ(emap.size(), 4u);
  // Edge (2, 1, 0.1) is listed first, so its turned copy leads here, and the parallel edge with
  // weight 0.4 is kept as a separate entry.
  expect_same_edges(emap[1], {edge(1, 2, 0.1), edge(1, 3, 0.2), edge(1, 2, 0.4)});
  expect_same_edges(emap[2], {edge(2, 1, 0.1), edge(2, 1, 0.4)});
  expect_same_edges(emap[3], {edge(3, 1, 0.2), edge(3, 3, 0.3), edge(3, 3, 0.3)});
  // An isolated vertex has a key with an empty list; the size check above shows that the key was
  // there before this lookup.
  EXPECT_TRUE(emap[4].empty());
}

TEST(GraphTest, UniqueAndInducedEdges) {
  std::vector<edge> edges = {edge(1, 2, 0.3), edge(2, 1, 0.7), edge(1, 3, 1.0), edge(1, 2, 0.9)};
  get_unique_edges(edges);
  // Direction is ignored when looking for duplicates, and the first occurrence survives with its
  // own weight and orientation: (1, 2, 0.3) stays, while 0.7 and 0.9 go.
  expect_same_edges(edges, {edge(1, 2, 0.3), edge(1, 3, 1.0)});

  std::vector<edge> mixed = {edge(3, 3, 0.5), edge(4, 2, 0.1), edge(3, 3, 0.6), edge(2, 4, 0.2)};
  get_unique_edges(mixed);
  expect_same_edges(mixed, {edge(3, 3, 0.5), edge(4, 2, 0.1)});

  std::vector<edge> path = {edge(1, 2, 0.1), edge(2, 3, 0.2), edge(3, 4, 0.3)};
  std::set<int> vertices = {2, 3, 4};
  std::string out;
  std::vector<edge> induced;
  out = test_r::capture_console([&] { induced = get_induced_edges(path, vertices); });
  // An edge needs both ends in the set, so 1-2 is dropped because of vertex 1.
  expect_same_edges(induced, {edge(2, 3, 0.2), edge(3, 4, 0.3)});
  EXPECT_EQ(out, "");  // dropped silently
  EXPECT_EQ(path.size(), 3u);
}

TEST(GraphTest, DfsVisitsInTheRecursivePreorder) {
  // Random multigraphs with self-loops; every start vertex. Fixed generator seed 20240611.
  std::mt19937 rng(20240611);
  for (int g = 0; g < 200; ++g) {
    int n = 1 + static_cast<int>(rng() % 30);
    int m = static_cast<int>(rng() % (2 * n + 1));
    std::set<int> vertices;
    // Ids start at -7 in steps of 3, for example -7, -4, -1 for n = 3, so code that used an id as
    // an index would fail.
    for (int v = 0; v < n; ++v) vertices.insert(3 * v - 7);
    std::vector<int> all(vertices.begin(), vertices.end());
    std::vector<edge> edges;
    for (int k = 0; k < m; ++k) edges.emplace_back(all[rng() % n], all[rng() % n], 1.0);
    edge_map emap;
    build_symmetric_edge_map(emap, edges, vertices);
    int start = all[rng() % n];
    std::map<int, bool> visited, ref_visited;
    // About one vertex in five starts as visited and blocks the search, the start vertex excepted.
    // Both maps receive the same flags.
    for (int v : all) visited[v] = ref_visited[v] = (rng() % 5 == 0 && v != start);
    std::vector<int> comp, ref_comp;
    dfs(start, visited, comp, emap);
    recursive_dfs(start, ref_visited, ref_comp, emap);
    ASSERT_EQ(comp, ref_comp) << "graph " << g;
    ASSERT_EQ(visited, ref_visited) << "graph " << g;
  }
}

TEST(GraphTest, DfsReportsAnInconsistentEdgeMap) {
  edge_map emap;
  emap[1] = {edge(1, 2, 1.0)};
  emap[2] = {edge(2, 1, 1.0)};
  // Vertex 3 is known to visited but has no key in emap, which triggers the first error.
  std::map<int, bool> visited = {{1, false}, {2, false}, {3, false}};
  std::vector<int> comp;
  test_r::outcome o = test_r::run_capturing([&] { dfs(3, visited, comp, emap); });
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.error, "something is wrong with our edge map");
  EXPECT_EQ(o.console, "[dfs]: at vertex3\nkeys in emap are: 1\n 2\n");
  // The vertex is recorded before its edges are looked up, so it is in comp although the search
  // failed.
  EXPECT_EQ(comp, std::vector<int>{3});

  // A neighbour unknown to the visited map, met after the search went deep elsewhere.
  emap[1] = {edge(1, 2, 1.0), edge(1, 5, 1.0)};
  std::map<int, bool> partial = {{1, false}, {2, false}};
  comp.clear();
  o = test_r::run_capturing([&] { dfs(1, partial, comp, emap); });
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.error, "something is wrong with our edge map or visited!");
  EXPECT_EQ(o.console,
            "[dfs]: Traversing edges from 1 to 5\n"
            "  did not find entry for 5 in visited\n"
            "  keys of visited: 1 2\n");
  // From 1 the search enters 2, finds nothing new there, returns to 1 and only then meets 5, so
  // both vertices are already listed.
  EXPECT_EQ(comp, (std::vector<int>{1, 2}));
}

TEST(GraphTest, DfsHandlesAPathOfTwoHundredThousandLevels) {
  // Recursion once per vertex would need 200000 nested frames.
  const int n = 200000;
  std::set<int> vertices;
  std::vector<edge> edges;
  for (int v = 1; v <= n; ++v) vertices.insert(v);
  // Edges point from v + 1 down to v, so the walk from 1 uses the reversed copies all the way.
  for (int v = 1; v < n; ++v) edges.emplace_back(v + 1, v, 1.0);
  components_t comps;
  find_components(comps, edges, vertices);
  ASSERT_EQ(comps.size(), 1u);
  ASSERT_EQ(comps[0].size(), static_cast<std::size_t>(n));
  // An assertion stops at the first wrong vertex instead of reporting up to 200000 of them.
  for (int k = 0; k < n; ++k) ASSERT_EQ(comps[0][k], k + 1);
}
