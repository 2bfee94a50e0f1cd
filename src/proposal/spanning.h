// Random spanning trees of level graphs and the graph-respecting split of a level set.
#ifndef QUORVANE_PROPOSAL_SPANNING_H
#define QUORVANE_PROPOSAL_SPANNING_H

#include <set>
#include <vector>

#include "model/edge.h"
#include "model/rng.h"

/// Splits the available levels into two sets that are each connected in the induced
/// graph where possible; the smallest available level goes left after a tree cut.
void graph_partition(std::set<int>& avail_levels, std::set<int>& l_vals, std::set<int>& r_vals,
                     std::vector<edge>& orig_edges, int& cut_type, RNG& gen);

/// Wilson's loop-erased random walks: a spanning tree drawn with probability proportional
/// to the product of its edge weights; empty on failure.
std::vector<edge> wilson(std::vector<edge>& edges, std::set<int>& vertices, RNG& gen);

/// Boruvka's minimum spanning tree for the given weights (in [0, 1)); empty on failure.
std::vector<edge> boruvka(std::vector<edge>& edges, std::set<int>& vertices);

#endif
