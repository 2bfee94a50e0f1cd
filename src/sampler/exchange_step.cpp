// Exchange moves: two continuous modifiers trade places in every rule of one ensemble.
//
// Under the sparsity prior, splits that barely change the fit (typically the root splits of
// trees that contribute little) take their modifier from the splitting probabilities, which
// in turn follow the split counts: a Polya urn whose proportions drift slowly, one rule at a
// time, and with them the small contributions of those splits to the coefficient function.
// This move proposes, for a pair (v, w) of continuous modifiers chosen uniformly, that every
// axis-aligned rule of ensemble j on v splits on w at the same cutpoint and vice versa, with
// theta_v and theta_w exchanged. Cutpoints of both are uniform on the same interval, so the
// exchange maps the trees' rules and their ranges one to one; the tree prior and the
// Dirichlet prior are symmetric in the two, and the move is its own inverse, so it is
// accepted on the likelihood alone. The leaves of the trees it changes are integrated out
// for that test (their joint Gaussian conditional, as for one tree's leaves under compound
// symmetry: a dense precision, likelihood/leaf.h) and, when it
// is accepted, drawn afresh from it; on rejection nothing changes. A tree with a leaf of
// fewer observations than a split may leave is outside the chain's support, so such an
// exchange is refused, as is one that would move a random-combination rule on v or w.
// Under compound-symmetric errors the move is not made.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "likelihood/leaf.h"
#include "sampler/sampler.h"

namespace {

constexpr std::size_t kMinLeafObs = 3;

// Whether a rule of t touches modifier v or w; sets rc when a random-combination rule does.
bool touches(tree& t, int v, int w, bool& rc) {
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  bool any = false;
  for (const tree* n : nodes) {
    if (n->left == nullptr) continue;
    const rule_t& r = n->rule;
    if (r.is_categorical) continue;
    if (r.is_axis_aligned) {
      any = any || r.aa_var == v || r.aa_var == w;
    } else if (r.rc_weights.count(v) != 0 || r.rc_weights.count(w) != 0) {
      rc = true;
    }
  }
  return any;
}

// Every axis-aligned rule of t on v now splits on w and vice versa.
void exchange_rules(tree& t, int v, int w) {
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  for (tree* n : nodes) {
    if (n->left == nullptr || !n->rule.is_axis_aligned || n->rule.is_categorical) continue;
    int& var = n->rule.aa_var;
    if (var == v) {
      var = w;
    } else if (var == w) {
      var = v;
    }
  }
}

// Per observation the index of its leaf among all the trees' leaves (tree k's after those of
// trees 0..k-1), observation i's T indices at slot[i * T ...], from the trees' maps; returns
// the number of leaves.
int leaf_slots(const std::vector<const suff_stat_map*>& maps, int N, std::vector<int>& slot) {
  const std::size_t T = maps.size();
  slot.assign(T * static_cast<std::size_t>(N), -1);
  int L = 0;
  for (std::size_t k = 0; k < T; ++k) {
    for (const auto& [nid, obs] : *maps[k]) {
      for (int i : obs) slot[static_cast<std::size_t>(i) * T + k] = L;
      ++L;
    }
  }
  return L;
}

// X'X and X'r of the leaves: observation i has x_i in its leaf of every tree. Tree b's
// leaves precede tree a's for b < a, so each observation adds to one upper triangle's rows
// (column-major: column ka, rows kb <= ka), in increasing address.
void leaf_gram(const std::vector<int>& slot, int T, int N, int L, const double* x,
               const std::vector<double>& r, arma::mat& xtx, arma::vec& xr) {
  xtx.zeros(L, L);
  xr.zeros(L);
  double* g = xtx.memptr();
  for (int i = 0; i < N; ++i) {
    const int* s = slot.data() + static_cast<std::size_t>(i) * T;
    const double xx = x[i] * x[i], xri = x[i] * r[i];
    for (int a = 0; a < T; ++a) {
      const int ka = s[a];
      xr[ka] += xri;
      double* column = g + static_cast<std::size_t>(ka) * L;
      for (int b = 0; b <= a; ++b) column[s[b]] += xx;
    }
  }
  xtx = arma::symmatu(xtx);
}

}  // namespace

template <class Errors>
void sampler<Errors>::exchange_step(int j, int iter) {
  const int Rc = data_.R_cont;
  if (Errors::has_rho || Rc < 2) return;
  const int v = static_cast<int>(std::floor(Rc * gen_.uniform(0.0, 1.0)));
  int w = static_cast<int>(std::floor((Rc - 1) * gen_.uniform(0.0, 1.0)));
  if (w >= v) ++w;
  // Modifiers with cutpoint sets of their own have no one-to-one map of their rules.
  if (data_.unif_cuts[v] == 0 || data_.unif_cuts[w] == 0) return;
  std::vector<int> involved;
  bool rc = false;
  for (int m = 0; m < M_; ++m) {
    if (touches(trees_[j][m], v, w, rc)) involved.push_back(m);
  }
  if (involved.empty() || rc) return;
  for (int m : involved) {
    for (const auto& [nid, obs] : ss_train_[j][m]) {
      if (obs.size() < kMinLeafObs) return;  // so that the move stays its own inverse
    }
  }

  const int N = data_.N;
  const int T = static_cast<int>(involved.size());
  const double* x = x_col_.data() + static_cast<std::size_t>(j) * N;
  // The proposed trees and their maps; refused when a leaf would hold too few observations.
  std::vector<tree> proposed;
  std::vector<suff_stat_map> proposed_maps(T);
  proposed.reserve(T);
  for (int k = 0; k < T; ++k) {
    proposed.push_back(trees_[j][involved[k]]);
    exchange_rules(proposed.back(), v, w);
    tree_traversal(proposed_maps[k], proposed.back(), di_train_);
    for (const auto& [nid, obs] : proposed_maps[k]) {
      if (obs.size() < kMinLeafObs) return;
    }
  }
  // The residual with the involved trees taken out.
  std::vector<const suff_stat_map*> maps_now(T), maps_new(T);
  std::vector<double> r(rp_.begin(), rp_.end());
  for (int k = 0; k < T; ++k) {
    const int m = involved[k];
    maps_now[k] = &ss_train_[j][m];
    maps_new[k] = &proposed_maps[k];
    for (const auto& [nid, obs] : ss_train_[j][m]) {
      const double mu = trees_[j][m].get_ptr(nid)->mu;
      for (int i : obs) r[i] += x[i] * mu;
    }
  }
  std::vector<int> slot_now, slot_new;
  const int L = leaf_slots(maps_now, N, slot_now);
  leaf_slots(maps_new, N, slot_new);
  arma::mat xtx_now, xtx_new;
  arma::vec xr_now, xr_new;
  leaf_gram(slot_now, T, N, L, x, r, xtx_now, xr_now);
  leaf_gram(slot_new, T, N, L, x, r, xtx_new, xr_new);
  // The leaves' data precision X'X / sigma^2 and linear term X'r / sigma^2.
  const double s2 = tree_sigma(iter) * tree_sigma(iter);
  const arma::mat P_new = xtx_new / s2;
  const arma::vec Theta_new = xr_new / s2;
  const double log_ratio = compute_lil_safe(P_new, Theta_new, tree_pi_[j]) -
                           compute_lil_safe(xtx_now / s2, xr_now / s2, tree_pi_[j]);
  if (!(gen_.log_uniform() <= log_ratio)) return;
  form_state();  // the coefficients below are changed, not formed afresh

  arma::vec mean, noise;
  draw_leaves_dense(P_new, Theta_new, tree_pi_[j], mean, noise);
  const arma::vec mu = mean + noise;
  double* coef_j = coef_.data() + static_cast<std::size_t>(j) * N;
  std::size_t at = 0;
  for (int k = 0; k < T; ++k) {
    const int m = involved[k];
    tree& t = trees_[j][m];
    if (track_test_) add_testing_contribution(j, m, -1.0);
    for (const auto& [nid, obs] : ss_train_[j][m]) {
      const double old = t.get_ptr(nid)->mu;
      for (int i : obs) coef_j[i] -= old;
    }
    t = proposed[k];
    ss_train_[j][m].swap(proposed_maps[k]);
    for (const auto& [nid, obs] : ss_train_[j][m]) {
      const double value = mu[at++];
      t.get_ptr(nid)->mu = value;
      for (int i : obs) coef_j[i] += value;
    }
    if (data_.N_test >= 1) tree_traversal(ss_test_[j][m], t, di_test_);
    if (track_test_) add_testing_contribution(j, m, 1.0);
    leaves_changed(j, m);
  }
  std::swap(var_count_[j][v], var_count_[j][w]);
  std::swap(theta_[j][v], theta_[j][w]);
  refresh_fit();
}

template void sampler<independent_errors>::exchange_step(int, int);
template void sampler<compound_symmetry>::exchange_step(int, int);
