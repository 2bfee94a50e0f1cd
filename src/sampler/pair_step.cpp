// The joint leaf draws as a step of the chain: after the trees of an iteration, K trees of
// each slope ensemble j (K the setting pair_moves, at most M) are each drawn together with
// one intercept tree (ensemble 0). The K trees follow on from those of the iteration before,
// and the pairing turns with the iteration, so that over iterations every slope tree meets
// every intercept tree. Only leaf values change; the coefficients, fits and residuals
// follow.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "hyper/pair_draw.h"
#include "sampler/sampler.h"

namespace {

// Per observation of `map`'s data, the index of its leaf in map order; ids[k] is leaf k's
// id in the tree.
void index_leaves(const suff_stat_map& map, std::vector<int>& leaf, std::vector<int>& ids) {
  ids.clear();
  for (const auto& [nid, obs] : map) {
    const int k = static_cast<int>(ids.size());
    ids.push_back(nid);
    for (int i : obs) leaf[i] = k;
  }
}

}  // namespace

template <class Errors>
void sampler<Errors>::pair_step(int iter) {
  const int N = data_.N;
  const std::size_t n = N;
  double rho = 0.0;
  if constexpr (Errors::has_rho) rho = errors_.rho;
  const pair_errors errors{data_.subj_id, data_.ni, data_.n, rho, tree_sigma(iter)};
  std::vector<int> leaf_a(n), leaf_b(n), ids_a, ids_b;
  std::vector<double> mu, before;
  pair_work work;
  const int K = std::min(extra_.pair_moves, M_);
  const int first = static_cast<int>((static_cast<long long>(iter) * K) % M_);
  for (int j = 1; j < p_; ++j) {
    for (int k = 0; k < K; ++k) {
      const int m = (first + k) % M_;
      const int ma = (m + iter) % M_;
      tree& ta = trees_[0][ma];
      tree& tb = trees_[j][m];
      index_leaves(ss_train_[0][ma], leaf_a, ids_a);
      index_leaves(ss_train_[j][m], leaf_b, ids_b);
      const int la = static_cast<int>(ids_a.size()), lb = static_cast<int>(ids_b.size());
      mu.resize(la + lb);
      for (int k = 0; k < la; ++k) mu[k] = ta.get_ptr(ids_a[k])->mu;
      for (int k = 0; k < lb; ++k) mu[la + k] = tb.get_ptr(ids_b[k])->mu;
      before = mu;
      const pair_tree a{leaf_a.data(), x_col_.data(), la, tree_pi_[0].sigma_mu};
      const pair_tree b{leaf_b.data(), x_col_.data() + static_cast<std::size_t>(j) * n, lb,
                        tree_pi_[j].sigma_mu};
      draw_pair_leaves(rp_.data(), N, a, b, errors, mu, work, gen_);
      for (int k = 0; k < la; ++k) ta.get_ptr(ids_a[k])->mu = mu[k];
      for (int k = 0; k < lb; ++k) tb.get_ptr(ids_b[k])->mu = mu[la + k];
      // The fit moves by the leaves' changes; the residuals, used by the next pair, with it.
      double* coef_a = coef_.data();
      double* coef_b = coef_.data() + static_cast<std::size_t>(j) * n;
      for (std::size_t i = 0; i < n; ++i) {
        const double da = mu[leaf_a[i]] - before[leaf_a[i]];
        const double db = mu[la + leaf_b[i]] - before[la + leaf_b[i]];
        coef_a[i] += da;
        coef_b[i] += db;
        rp_[i] -= a.x[i] * da + b.x[i] * db;
      }
      if (track_test_) {
        shift_test_leaves(0, ma, ids_a, mu.data(), before.data());
        shift_test_leaves(j, m, ids_b, mu.data() + la, before.data() + la);
      }
    }
  }
  refresh_fit();
}

// Adds each leaf's change (after - before, leaves in map order) to coefficient j at the
// testing observations that reach it in tree m.
template <class Errors>
void sampler<Errors>::shift_test_leaves(int j, int m, const std::vector<int>& ids,
                                        const double* after, const double* before) {
  double* coef_j = coef_test_.data() + static_cast<std::size_t>(j) * data_.N_test;
  const suff_stat_map& map = ss_test_[j][m];
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto it = map.find(ids[k]);
    if (it == map.end()) continue;
    const double change = after[k] - before[k];
    for (int i : it->second) coef_j[i] += change;
  }
}

template void sampler<independent_errors>::pair_step(int);
template void sampler<compound_symmetry>::pair_step(int);
template void sampler<independent_errors>::shift_test_leaves(int, int, const std::vector<int>&,
                                                             const double*, const double*);
template void sampler<compound_symmetry>::shift_test_leaves(int, int, const std::vector<int>&,
                                                            const double*, const double*);
