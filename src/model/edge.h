// One edge of a level graph over the codes of a categorical modifier.
#ifndef QUORVANE_MODEL_EDGE_H
#define QUORVANE_MODEL_EDGE_H

#include <map>
#include <vector>

struct edge {
  int source;
  int sink;
  double weight;
  edge() : source(0), sink(0), weight(1.0) {}
  edge(int source_, int sink_, double weight_) : source(source_), sink(sink_), weight(weight_) {}
};

using edge_vec = std::vector<edge>;
using edge_map = std::map<int, std::vector<edge>>;

#endif
