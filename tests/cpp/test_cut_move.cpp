// The cut move: a nog's continuous cutpoint redrawn from its conditional (the gap between
// successive values of the nog's observations weighted by its length and the integrated
// likelihood of the two leaves it makes), checked against a brute-force computation of that
// conditional; and chains with cut moves that keep the tree prior when the data cannot tell
// trees apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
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

// sigma = 0.4, sigma_mu = 0.5, a root on z1 at 0 with nogs 2 (z0 at 0) and 3 (z0 at 0.2),
// and every update a cut move.
void plant(scene& s) {
  s.sigma = 0.4;
  s.prior.tpi.sigma_mu = 0.5;
  s.t.birth(1, axis_rule(1, 0.0));
  s.t.birth(2, axis_rule(0, 0.0));
  s.t.birth(3, axis_rule(0, 0.2));
  s.prior.var_count = {2, 1};
  s.route();
  s.mix.cut = 1.0;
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
  plant(s);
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

namespace {

// Log integrated likelihood of a tree's leaves under compound symmetry, by the dense route.
double lil_cs(scene& s, suff_stat_map& ss) {
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> rows;
  compute_p_theta_cs(s.j, P, Theta, rows, ss, s.rho, s.sigma, s.train.di);
  return compute_lil_safe(P, Theta, s.prior.tpi);
}

// The admissible gaps of nog nid's z0 values (both leaves keep 3 observations), as cutpoints
// in their middles and their lengths.
void gaps_of(scene& s, int nid, std::vector<double>& middle, std::vector<double>& length) {
  std::vector<double> values;
  for (int id : {2 * nid, 2 * nid + 1}) {
    for (int i : s.ss_train.at(id)) values.push_back(s.train.di.z_cont[2 * i]);
  }
  std::sort(values.begin(), values.end());
  for (std::size_t k = 2; k + 3 < values.size(); ++k) {
    if (values[k] == values[k + 1]) continue;
    middle.push_back(0.5 * (values[k] + values[k + 1]));
    length.push_back(values[k + 1] - values[k]);
  }
}

}  // namespace

TEST(CutMoveTest, KeepsTheCutpointsConditionalUnderCompoundSymmetry) {
  // Subjects of four observations with rho = 0.5 tie the leaves of both nogs together, so a
  // cut move proposes a gap as independent errors would weigh it and accepts it by
  // Metropolis-Hastings. Invariance: 4000 states are drawn from the joint conditional of the
  // two nogs' gaps (brute force over every pair: length times length times the dense
  // compound-symmetric likelihood), each is given one cut move after its own seed, and the
  // gaps after the move follow the same conditional (each nog's marginal share of every
  // gap within 4 binomial standard errors plus 0.003). Some proposals are rejected.
  const trend_data d = irregular_data();
  scene s(d.x1, d.z0, d.z1, d.rp);
  std::vector<int> subj;
  for (std::size_t i = 0; i < d.z0.size(); ++i) subj.push_back(static_cast<int>(i % 12));
  s.set_subjects(subj);
  s.compound_symmetry = true;
  s.rho = 0.5;
  plant(s);
  std::vector<double> mid2, len2, mid3, len3;
  gaps_of(s, 2, mid2, len2);
  gaps_of(s, 3, mid3, len3);
  const tree start = s.t;
  // the joint conditional over pairs of gaps
  std::vector<double> joint;
  double top = -1e300;
  for (std::size_t a = 0; a < mid2.size(); ++a) {
    for (std::size_t b = 0; b < mid3.size(); ++b) {
      s.t = start;
      s.t.get_ptr(2)->rule.c = mid2[a];
      s.t.get_ptr(3)->rule.c = mid3[b];
      suff_stat_map routed;
      tree_traversal(routed, s.t, s.train.di);
      joint.push_back(std::log(len2[a] * len3[b]) + lil_cs(s, routed));
      top = std::max(top, joint.back());
    }
  }
  double total = 0.0;
  for (double& w : joint) total += (w = std::exp(w - top));
  for (double& w : joint) w /= total;
  auto gap_index = [](const std::vector<double>& mid, const std::vector<double>& len, double c) {
    for (std::size_t k = 0; k < mid.size(); ++k) {
      if (std::fabs(c - mid[k]) < 0.5 * len[k]) return static_cast<int>(k);
    }
    return -1;
  };
  std::discrete_distribution<std::size_t> pick(joint.begin(), joint.end());
  std::mt19937 states(2026);
  const int moves = 4000;
  std::vector<double> hits2(mid2.size()), hits3(mid3.size());
  int rejected = 0;
  for (int seed = 1; seed <= moves; ++seed) {
    const std::size_t cell = pick(states);
    s.t = start;
    s.t.get_ptr(2)->rule.c = mid2[cell / mid3.size()];
    s.t.get_ptr(3)->rule.c = mid3[cell % mid3.size()];
    s.ss_train.clear();
    s.route();
    const suff_stat_map before = s.ss_train;
    s.seeded(scene::update_step, seed);
    const int g2 = gap_index(mid2, len2, s.t.get_ptr(2)->rule.c);
    const int g3 = gap_index(mid3, len3, s.t.get_ptr(3)->rule.c);
    ASSERT_GE(g2, 0);
    ASSERT_GE(g3, 0);
    hits2[g2] += 1;
    hits3[g3] += 1;
    // a move that keeps the leaves (rejected, or the same gap drawn) keeps both gaps
    if (s.accept == 0) {
      ASSERT_EQ(s.ss_train, before) << "seed " << seed;
      if (g2 != static_cast<int>(cell / mid3.size()) || g3 != static_cast<int>(cell % mid3.size())) {
        FAIL() << "seed " << seed << ": a move that kept the leaves changed a gap";
      }
      ++rejected;
    }
  }
  for (std::size_t a = 0; a < mid2.size(); ++a) {
    double p = 0.0;
    for (std::size_t b = 0; b < mid3.size(); ++b) p += joint[a * mid3.size() + b];
    EXPECT_NEAR(hits2[a] / moves, p, 4 * std::sqrt(p * (1 - p) / moves) + 0.003) << "nog 2, gap " << a;
  }
  for (std::size_t b = 0; b < mid3.size(); ++b) {
    double p = 0.0;
    for (std::size_t a = 0; a < mid2.size(); ++a) p += joint[a * mid3.size() + b];
    EXPECT_NEAR(hits3[b] / moves, p, 4 * std::sqrt(p * (1 - p) / moves) + 0.003) << "nog 3, gap " << b;
  }
  EXPECT_GT(rejected, 100);  // (same-gap draws included)
}
