// The cut move: a nog's continuous cutpoint redrawn from its conditional (the gap between
// successive values of the nog's observations weighted by its length and the integrated
// likelihood of the two leaves it makes), checked against a brute-force computation of that
// conditional; and chains with cut moves that keep the tree prior when the data cannot tell
// trees apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "move_scene.h"

using test_data::axis_rule;
using test_data::scene;
using test_data::trend_data;

namespace {

// Trend data whose z0 values are spread irregularly, so that the gaps between successive
// values differ in length.
trend_data irregular_data() {
  trend_data d;
  for (std::size_t i = 0; i < d.z0.size(); ++i) d.z0[i] = 0.99 * std::sin(2.3 * i + 0.4 * i * i);
  return d;
}

struct gap {
  double lo, hi, prob;
  int hits = 0;
  double position = 0.0;  // summed position of the drawn cuts within the gap
};

// The conditional of nog nid's cutpoint on z0, by brute force: every gap between successive
// values of the nog's observations that leaves both leaves 3 of them, weighted by its length
// times the exponential of the tree's log integrated likelihood (scene::lil) with the cut
// there, normalised.
std::vector<gap> gaps_by_brute_force(scene& s, int nid) {
  std::vector<double> values;
  for (int id : {2 * nid, 2 * nid + 1}) {
    for (int i : s.ss_train.at(id)) values.push_back(s.train.di.z_cont[2 * i]);
  }
  std::sort(values.begin(), values.end());
  std::vector<gap> out;
  std::vector<double> logw;
  for (std::size_t k = 0; k + 1 < values.size(); ++k) {
    if (values[k] == values[k + 1]) continue;
    const std::size_t n_left = k + 1;
    if (n_left < 3 || values.size() - n_left < 3) continue;
    tree cut = s.t;
    cut.get_ptr(nid)->rule.c = 0.5 * (values[k] + values[k + 1]);
    suff_stat_map routed;
    tree_traversal(routed, cut, s.train.di);
    out.push_back({values[k], values[k + 1], 0.0});
    logw.push_back(std::log(values[k + 1] - values[k]) + s.lil(routed));
  }
  const double top = *std::max_element(logw.begin(), logw.end());
  double total = 0.0;
  for (std::size_t k = 0; k < out.size(); ++k) total += (out[k].prob = std::exp(logw[k] - top));
  for (gap& g : out) g.prob /= total;
  return out;
}

}  // namespace

TEST(CutMoveTest, DrawsTheCutpointFromItsConditional) {
  // A tree with its root on z1 at 0 and nogs 2 (z0 at 0) and 3 (z0 at 0.2); sigma = 0.4,
  // sigma_mu = 0.5. 4000 cut moves from that same state, each after its own seed: the nog
  // moved is either with probability 1/2 and its gap follows the brute-force conditional
  // (the move counts as accepted when the gap is a new one)
  // (every gap's share within 4 binomial standard errors, plus 0.002), the cut lies
  // uniformly within its gap (mean position 1/2 within 4 standard errors) and the maps are
  // those of the new tree.
  const trend_data d = irregular_data();
  scene s(d.x1, d.z0, d.z1, d.rp);
  s.sigma = 0.4;
  s.prior.tpi.sigma_mu = 0.5;
  s.t.birth(1, axis_rule(1, 0.0));
  s.t.birth(2, axis_rule(0, 0.0));
  s.t.birth(3, axis_rule(0, 0.2));
  s.prior.var_count = {2, 1};
  s.route();
  s.mix.cut = 1.0;
  tree start = s.t;
  const suff_stat_map start_map = s.ss_train;
  std::map<int, std::vector<gap>> expected{{2, gaps_by_brute_force(s, 2)},
                                           {3, gaps_by_brute_force(s, 3)}};
  const int moves = 4000;
  std::map<int, int> moved;
  for (int seed = 1; seed <= moves; ++seed) {
    s.t = start;
    s.ss_train = start_map;
    s.seeded(scene::update_step, seed);
    ASSERT_EQ(s.prior.var_count, (std::vector<int>{2, 1}));
    int nid = 0;
    for (int n : {2, 3}) {
      if (s.t.get_ptr(n)->rule.c != start.get_ptr(n)->rule.c) nid = n;
    }
    ASSERT_NE(nid, 0) << "seed " << seed << ": no cutpoint moved";
    ++moved[nid];
    const double c = s.t.get_ptr(nid)->rule.c;
    auto& gaps = expected[nid];
    auto it = std::find_if(gaps.begin(), gaps.end(),
                           [c](const gap& g) { return g.lo < c && c < g.hi; });
    ASSERT_TRUE(it != gaps.end()) << "seed " << seed << ": cut " << c << " in no admissible gap";
    ++it->hits;
    // Accepted means the leaves changed: the left leaf holds another number of observations.
    const bool same = s.ss_train.at(2 * nid).size() == start_map.at(2 * nid).size();
    ASSERT_EQ(s.accept, same ? 0 : 1) << "seed " << seed;
    it->position += (c - it->lo) / (it->hi - it->lo);
    suff_stat_map routed;
    tree_traversal(routed, s.t, s.train.di);
    for (auto& [id, obs] : s.ss_train) std::sort(obs.begin(), obs.end());
    ASSERT_EQ(s.ss_train, routed) << "seed " << seed;
  }
  EXPECT_NEAR(moved[2] / double(moves), 0.5, 4 * std::sqrt(0.25 / moves));
  double positions = 0.0;
  int likely = 0;
  for (auto& [nid, gaps] : expected) {
    for (const gap& g : gaps) {
      SCOPED_TRACE("nog " + std::to_string(nid) + ", gap (" + std::to_string(g.lo) + ", " +
                   std::to_string(g.hi) + ")");
      const double n = moved[nid], share = g.hits / n;
      EXPECT_NEAR(share, g.prob, 4 * std::sqrt(g.prob * (1 - g.prob) / n) + 0.002);
      positions += g.position;
      if (g.prob > 0.05) ++likely;
    }
  }
  // More than one gap per nog is likely, so the weights are put to the test.
  EXPECT_GE(likely, 4);
  EXPECT_NEAR(positions / moves, 0.5, 4 * std::sqrt(1.0 / 12 / moves));
}
