// Plain graph building blocks over the level codes of a categorical modifier.
#ifndef QUORVANE_PROPOSAL_GRAPH_H
#define QUORVANE_PROPOSAL_GRAPH_H

#include <map>
#include <set>
#include <vector>

#include "model/edge.h"

/// Every vertex of the set as a key; each edge with both ends in the set stored in both
/// directions. Edges with an end outside the set are reported and skipped.
void build_symmetric_edge_map(edge_map& emap, std::vector<edge>& edges, std::set<int>& vertices);

/// The edges with both ends in the set, in input order.
std::vector<edge> get_induced_edges(std::vector<edge>& edges, std::set<int>& vertices);

/// Keeps the first edge of every unordered pair of ends, in order of first occurrence.
void get_unique_edges(std::vector<edge>& edges);

/// Depth-first search from v; appends the vertices reached, in preorder, to component.
void dfs(int v, std::map<int, bool>& visited, std::vector<int>& component, edge_map& emap);

/// Connected components, in increasing order of their smallest vertex.
void find_components(std::vector<std::vector<int>>& components, std::vector<edge>& edges,
                     std::set<int>& vertices);

#endif
