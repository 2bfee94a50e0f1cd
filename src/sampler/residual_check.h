// What the per-observation passes share: the check that the running residual still equals
// the outcome less the fit, its messages, and a tree's leaf values as a table by leaf id.
#ifndef QUORVANE_SAMPLER_RESIDUAL_CHECK_H
#define QUORVANE_SAMPLER_RESIDUAL_CHECK_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "likelihood/suff_stat.h"
#include "model/tree.h"

// The bookkeeping is exact up to rounding; the tolerance follows the outcome's magnitude
// so that a large outcome does not fail through rounding alone. NaN never fails.
inline bool residual_drifted(double rp, double y, double fit) {
  const double gap = std::fabs(rp - (y - fit));
  if (gap <= 1e-12) return false;  // within the tolerance at the smallest scale, 1
  const double scale = std::max({1.0, std::fabs(y), std::fabs(fit)});
  return gap > 1e-12 * scale;
}

constexpr const char* kRemoveDrift =
    "after removing fit of single tree, something is wrong with residual";
constexpr const char* kRestoreDrift =
    "after restoring fit of single tree, something is wrong with residual";

// values[id] = the value of t's leaf id, for every leaf of its map.
inline void index_values(tree& t, const suff_stat_map& ss, std::vector<double>& values) {
  const std::size_t size = static_cast<std::size_t>(ss.rbegin()->first) + 1;
  if (values.size() < size) values.resize(size);
  for (const auto& entry : ss) values[entry.first] = t.get_ptr(entry.first)->mu;
}

#endif
