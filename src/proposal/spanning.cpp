#include "proposal/spanning.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include "model/console.h"
#include "proposal/graph.h"

namespace {

// Prints " v" for every vertex of the walk and ends the line.
void print_walk(const std::vector<int>& walk) {
  for (int v : walk) quorvane::console() << " " << v;
  quorvane::console() << std::endl;
}

// The loop-erased random walk of one pass of Wilson's algorithm. pos maps every vertex on
// the walk to its index in walk (-1 when off the walk); the edge walk_edges[i] leads from
// walk[i] into walk[i + 1].
struct lerw {
  std::vector<int> walk;
  std::vector<edge> walk_edges;
  std::map<int, int> pos;

  lerw(int start, const std::set<int>& vertices) {
    for (int v : vertices) pos[v] = -1;
    walk.push_back(start);
    pos[start] = 0;
  }

  // One step along e: a vertex already on the walk closes a loop, which is erased so that
  // the walk ends at the earlier visit; any other vertex extends the walk.
  void step(const edge& e) {
    int p = pos[e.sink];
    if (p < 0) {
      pos[e.sink] = static_cast<int>(walk.size());
      walk.push_back(e.sink);
      walk_edges.push_back(e);
      return;
    }
    if (walk[p] != e.sink) {
      quorvane::console() << "[wilson]: LERW trying to re-visit " << e.sink
                          << " but could not find last visit" << std::endl;
      quorvane::console() << "  LERW currently contains:";
      print_walk(walk);
      throw std::runtime_error("could not perform loop-erasure");
    }
    for (std::size_t i = p + 1; i < walk.size(); ++i) {
      // A popped vertex recorded at another index would still be on the walk.
      if (pos[walk[i]] != static_cast<int>(i)) {
        quorvane::console() << "[wilson]: After popping cycle, our LERW visits a vertex twice!"
                            << std::endl;
        quorvane::console() << "  LERW currently contains:";
        print_walk(walk);
        throw std::runtime_error("LERW somehome contains a loop...");
      }
      pos[walk[i]] = -1;
    }
    walk.resize(p + 1);
    walk_edges.resize(p);
  }
};

// Draws the vertex at index floor(size * u) of an ordered list.
int pick_uniform(const std::vector<int>& from, RNG& gen) {
  double u = gen.uniform(0.0, 1.0);
  return from[static_cast<std::size_t>(std::floor(from.size() * u))];
}

// One pass of Wilson's algorithm: a loop-erased random walk from a random vertex outside
// the tree until it hits the tree; the walk's edges join the tree.
void wilson_pass(std::vector<edge>& result, std::map<int, bool>& in_tree, int& n_in_tree,
                 edge_map& emap, std::map<int, std::vector<double>>& weights,
                 std::set<int>& vertices, RNG& gen) {
  std::vector<int> pending;
  for (int v : vertices) {
    if (!in_tree[v]) pending.push_back(v);
  }
  int start = pick_uniform(pending, gen);
  lerw w(start, vertices);
  double n = static_cast<double>(vertices.size());
  const double max_steps = 10.0 * n * n * n;
  double steps = 0.0;
  int h = start;
  while (!in_tree[h] && steps < max_steps) {
    std::vector<edge>& out = emap[h];
    // A vertex without edges can never reach the tree: the walk stays where it is.
    if (out.empty()) break;
    const edge& e = out[gen.categorical(weights[h])];
    w.step(e);
    steps += 1.0;
    h = e.sink;
  }
  if (!in_tree[h]) {
    quorvane::console() << "[wilson]: inner loop did not hit tree in " << max_steps
                        << " steps. stopping now" << std::endl;
    quorvane::console() << "  LERW currently contains :";
    print_walk(w.walk);
    throw std::runtime_error("may need to increase number of steps allowed for inner loop!");
  }
  result.insert(result.end(), w.walk_edges.begin(), w.walk_edges.end());
  for (int v : w.walk) {
    if (!in_tree[v]) ++n_in_tree;
    in_tree[v] = true;
  }
}

// Sends each component as a whole to a random side until both sides are non-empty.
void partition_components(const std::vector<std::vector<int>>& components, std::set<int>& l_vals,
                          std::set<int>& r_vals, RNG& gen) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    l_vals.clear();
    r_vals.clear();
    for (const auto& comp : components) {
      std::set<int>& side = gen.uniform(0.0, 1.0) <= 0.5 ? l_vals : r_vals;
      side.insert(comp.begin(), comp.end());
    }
    if (!l_vals.empty() && !r_vals.empty()) return;
  }
  throw std::runtime_error(
      "[graph partition]: graph disconnected. failed to generate a non-trivial partiton of "
      "components in 1000 attempts!");
}

// Splits a connected induced graph by deleting one edge of a random spanning tree.
void partition_by_tree(std::set<int>& avail_levels, std::set<int>& l_vals, std::set<int>& r_vals,
                       std::vector<edge>& induced, int cut_type, RNG& gen) {
  if (cut_type != 0 && cut_type != 1) {
    quorvane::console() << "[graph_partition]: cut_type argument is " << cut_type << std::endl;
    throw std::runtime_error("cut_type argument must be 0 or 1");
  }
  std::vector<edge> span;
  if (cut_type == 0) {
    span = wilson(induced, avail_levels, gen);
  } else {
    for (edge& e : induced) e.weight = gen.uniform(0.0, 1.0);
    span = boruvka(induced, avail_levels);
  }
  if (span.empty()) {
    throw std::runtime_error(
        "[graph_partition]: unable to compute the random spanning tree. Quitting now!");
  }
  std::vector<double> weights;
  for (const edge& e : span) weights.push_back(e.weight);
  std::size_t cut = gen.categorical(weights);
  span.erase(span.begin() + cut);
  std::vector<std::vector<int>> pieces;
  find_components(pieces, span, avail_levels);
  if (pieces.size() != 2) {
    quorvane::console() << "[graph_partition]: Attempted to partition connected subgraph by "
                           "cutting a random spanning tree"
                        << std::endl;
    quorvane::console() << "   but after deleting edge from the spanning tree, resulting graph "
                           "does not have 2 components. something is wrong"
                        << std::endl;
    throw std::runtime_error("error in cutting edge from spanning tree");
  }
  // Components come in order of their smallest vertex, so the smallest level goes left.
  l_vals.clear();
  r_vals.clear();
  l_vals.insert(pieces[0].begin(), pieces[0].end());
  r_vals.insert(pieces[1].begin(), pieces[1].end());
}

}  // namespace

void graph_partition(std::set<int>& avail_levels, std::set<int>& l_vals, std::set<int>& r_vals,
                     std::vector<edge>& orig_edges, int& cut_type, RNG& gen) {
  std::vector<edge> induced = get_induced_edges(orig_edges, avail_levels);
  std::vector<std::vector<int>> components;
  find_components(components, induced, avail_levels);
  if (components.empty()) throw std::runtime_error("[graph_partition]: graph has no components...");
  if (components.size() > 1) {
    partition_components(components, l_vals, r_vals, gen);
  } else {
    partition_by_tree(avail_levels, l_vals, r_vals, induced, cut_type, gen);
  }
}

// Wilson's algorithm: starting from a random root, loop-erased random walks from random
// vertices outside the tree are added until the tree spans the graph. The walk moves along
// an edge with probability proportional to its weight, so the tree is drawn with
// probability proportional to the product of its edge weights.
std::vector<edge> wilson(std::vector<edge>& edges, std::set<int>& vertices, RNG& gen) {
  std::vector<edge> result;
  // A graph without vertices has no root to draw.
  if (vertices.empty()) return result;
  edge_map emap;
  build_symmetric_edge_map(emap, edges, vertices);
  std::map<int, std::vector<double>> weights;
  for (const auto& kv : emap) {
    for (const edge& e : kv.second) weights[kv.first].push_back(e.weight);
  }
  std::map<int, bool> in_tree;
  for (int v : vertices) in_tree[v] = false;
  const int n = static_cast<int>(vertices.size());
  std::vector<int> all(vertices.begin(), vertices.end());
  in_tree[pick_uniform(all, gen)] = true;
  int n_in_tree = 1;
  if (n_in_tree == n) return result;
  for (int pass = 1;; ++pass) {
    wilson_pass(result, in_tree, n_in_tree, emap, weights, vertices, gen);
    if (n_in_tree == n) return result;
    if (pass > n) break;
  }
  quorvane::console()
      << "[wilson]: unable to reach every vertex in the graph. returning an empty set of edges"
      << std::endl;
  result.clear();
  return result;
}

// Boruvka's algorithm: every component adds its lightest outgoing edge, and the components
// are recomputed, until one component is left.
std::vector<edge> boruvka(std::vector<edge>& edges, std::set<int>& vertices) {
  std::vector<edge> result;
  edge_map emap;
  build_symmetric_edge_map(emap, edges, vertices);
  std::vector<std::vector<int>> components;
  std::vector<edge> none;
  find_components(components, none, vertices);
  const int n = static_cast<int>(vertices.size());
  int passes = 0;
  while (components.size() > 1) {
    if (passes >= 2 * n) {
      quorvane::console() << "[boruvka]: after " << passes
                          << " rounds, we have not yet formed a single connected MST" << std::endl;
      quorvane::console() << "  returning an empty set of edges" << std::endl;
      result.clear();
      return result;
    }
    std::map<int, std::size_t> component_of;
    for (std::size_t k = 0; k < components.size(); ++k) {
      for (int v : components[k]) component_of[v] = k;
    }
    for (std::size_t k = 0; k < components.size(); ++k) {
      // Weights lie in [0, 1), so a component with an outgoing edge always finds one.
      const edge* best = nullptr;
      double best_weight = 1.0;
      for (int x : components[k]) {
        for (const edge& e : emap[x]) {
          if (component_of[e.sink] != k && e.weight < best_weight) {
            best = &e;
            best_weight = e.weight;
          }
        }
      }
      if (best) result.push_back(*best);
    }
    get_unique_edges(result);
    find_components(components, result, vertices);
    ++passes;
  }
  return result;
}
