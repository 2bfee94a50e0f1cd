#include "proposal/graph.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "model/console.h"

namespace {

// Prints " key" for every key of an ordered map, on the current line.
template <typename Map>
void print_keys_inline(const Map& m) {
  for (const auto& kv : m) quorvane::console() << " " << kv.first;
}

// Marks v visited and appends it to the component; fails when v has no adjacency list.
// Returns v's adjacency list.
const std::vector<edge>& visit(int v, std::map<int, bool>& visited, std::vector<int>& component,
                               edge_map& emap) {
  visited[v] = true;
  component.push_back(v);
  auto it = emap.find(v);
  if (it == emap.end()) {
    quorvane::console() << "[dfs]: at vertex" << v << std::endl;
    quorvane::console() << "keys in emap are:";
    for (const auto& kv : emap) quorvane::console() << " " << kv.first << std::endl;
    // An empty map would leave the header line open.
    if (emap.empty()) quorvane::console() << std::endl;
    throw std::runtime_error("something is wrong with our edge map");
  }
  return it->second;
}

// Whether u is still to be visited; fails when u is unknown to the visited map.
bool unvisited(const edge& e, std::map<int, bool>& visited) {
  auto it = visited.find(e.sink);
  if (it == visited.end()) {
    quorvane::console() << "[dfs]: Traversing edges from " << e.source << " to " << e.sink
                        << std::endl;
    quorvane::console() << "  did not find entry for " << e.sink << " in visited" << std::endl;
    quorvane::console() << "  keys of visited:";
    print_keys_inline(visited);
    quorvane::console() << std::endl;
    throw std::runtime_error("something is wrong with our edge map or visited!");
  }
  return !it->second;
}

}  // namespace

void build_symmetric_edge_map(edge_map& emap, std::vector<edge>& edges, std::set<int>& vertices) {
  emap.clear();
  for (int v : vertices) emap[v];
  for (const edge& e : edges) {
    auto a = emap.find(e.source);
    auto b = emap.find(e.sink);
    if (a != emap.end() && b != emap.end()) {
      a->second.emplace_back(e.source, e.sink, e.weight);
      b->second.emplace_back(e.sink, e.source, e.weight);
    } else {
      quorvane::console() << "[build_symmetric_edge_map]: Supplied set includes an edge with one "
                             "vertex outside set of supplied vertices!"
                          << std::endl;
      quorvane::console() << "  edge is from " << e.source << " to " << e.sink << std::endl;
      quorvane::console() << "  Supplied vertices:";
      for (int v : vertices) quorvane::console() << " " << v;
      quorvane::console() << std::endl;
    }
  }
}

std::vector<edge> get_induced_edges(std::vector<edge>& edges, std::set<int>& vertices) {
  std::vector<edge> induced;
  for (const edge& e : edges) {
    if (vertices.count(e.source) && vertices.count(e.sink)) induced.push_back(e);
  }
  return induced;
}

void get_unique_edges(std::vector<edge>& edges) {
  std::set<std::pair<int, int>> seen;
  std::vector<edge> unique;
  for (const edge& e : edges) {
    std::pair<int, int> ends(std::min(e.source, e.sink), std::max(e.source, e.sink));
    if (seen.insert(ends).second) unique.push_back(e);
  }
  edges.swap(unique);
}

// Depth-first search in preorder. Level graphs can have thousands of levels, so instead of
// recursing once per vertex an explicit stack holds, for every vertex on the current path,
// the position of the next edge to follow: each vertex is entered, and each edge examined,
// in exactly the order of the recursive search.
void dfs(int v, std::map<int, bool>& visited, std::vector<int>& component, edge_map& emap) {
  struct frame {
    const std::vector<edge>* out;
    std::size_t next;
  };
  std::vector<frame> path;
  path.push_back({&visit(v, visited, component, emap), 0});
  while (!path.empty()) {
    frame& top = path.back();
    if (top.next == top.out->size()) {
      path.pop_back();
      continue;
    }
    const edge& e = (*top.out)[top.next++];
    if (unvisited(e, visited)) path.push_back({&visit(e.sink, visited, component, emap), 0});
  }
}

void find_components(std::vector<std::vector<int>>& components, std::vector<edge>& edges,
                     std::set<int>& vertices) {
  components.clear();
  if (edges.empty()) {
    for (int v : vertices) components.push_back({v});
    return;
  }
  std::map<int, bool> visited;
  for (int v : vertices) visited[v] = false;
  edge_map emap;
  build_symmetric_edge_map(emap, edges, vertices);
  for (int v : vertices) {
    if (visited[v]) continue;
    std::vector<int> component;
    dfs(v, visited, component, emap);
    components.push_back(component);
  }
}
