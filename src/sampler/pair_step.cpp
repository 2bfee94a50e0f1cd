// The joint leaf draws as a step of the chain: after the trees of an iteration, K trees of
// each slope ensemble j (K the setting pair_moves, at most M) are each drawn together with
// one intercept tree (ensemble 0). The K trees follow on from those of the iteration before,
// and the pairing turns with the iteration, so that over iterations every slope tree meets
// every intercept tree. Only leaf values change; the coefficients, fits and residuals
// follow.
//
// Per pair the observations are visited once: the pass that moves the coefficients and
// residuals by the previous pair's draw also forms the next pair's sums, each observation
// updated before it is summed, so the numbers are those of two separate passes. A tree's
// leaf at an observation is read through its leaf labels where the sampler keeps them.
// With single-observation subjects the sums go by fixed blocks of observations (each from
// zero, added in block order), which the chain's threads share; subjects of several
// observations share their sums, so those stay one sweep on this thread.
#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "hyper/pair_draw.h"
#include "model/blocks.h"
#include "sampler/sampler.h"

namespace {

// A tree's leaf at observation i as its index among the pair's leaves: a table by leaf id
// read through the observations' leaf labels, or, for a tree without labels (label null), a
// table by observation. Labelled: every tree of the pass has labels.
template <bool Labelled>
struct leaf_slots {
  const std::uint16_t* label;
  const int* slot;
  int operator()(std::size_t i) const {
    if constexpr (Labelled) {
      return slot[label[i]];
    } else {
      return label != nullptr ? slot[label[i]] : slot[i];
    }
  }
};

// The two trees of a pair as one pass reads them: their leaves at each observation, the
// slope's covariate and coefficient column, and per leaf (tree a's, then tree b's) a value:
// the change of the draw for the pair being applied, the current value for the pair being
// summed.
template <bool Labelled>
struct pair_view {
  leaf_slots<Labelled> a, b;  // b's indices follow a's (offset by a's number of leaves)
  const double* xb;
  double* coef_b;
  const double* value;
};

// The coefficients and residuals at observations [from, to) move by `done`'s changes (the
// residuals alone when the coefficients are formed later, coef_a null).
template <bool Labelled, bool Unit>
void apply_pair(std::size_t from, std::size_t to, const double* __restrict__ xa,
                double* __restrict__ coef_a, double* __restrict__ rp,
                const pair_view<Labelled>& done) {
  const leaf_slots<Labelled> a = done.a, b = done.b;
  const double* __restrict__ change = done.value;
  const double* __restrict__ xb = done.xb;
  double* __restrict__ coef_b = done.coef_b;
  if (coef_a == nullptr) {
    for (std::size_t i = from; i < to; ++i) {
      const double da = change[a(i)];
      const double db = change[b(i)];
      if constexpr (Unit) {
        rp[i] -= da + xb[i] * db;
      } else {
        rp[i] -= xa[i] * da + xb[i] * db;
      }
    }
    return;
  }
  for (std::size_t i = from; i < to; ++i) {
    const double da = change[a(i)];
    const double db = change[b(i)];
    coef_a[i] += da;
    coef_b[i] += db;
    if constexpr (Unit) {
      rp[i] -= da + xb[i] * db;
    } else {
      rp[i] -= xa[i] * da + xb[i] * db;
    }
  }
}

// Lanes of a block's sums: with lane_stride set, observation i adds to the copy of the sums
// lane_stride * (i % kPairLanes) further on, so that successive observations in the same
// leaves do not wait on each other's sums; the copies are added up at the block's end.
constexpr std::size_t kPairLanes = 4;

// `next`'s sums over observations [from, to), in order. When Unit, the intercept's
// covariate xa is 1 at every observation: its products are left out (multiplying by 1 is
// exact) and so are the sums of xa^2, which are the leaves' counts.
template <bool Labelled, bool Unit>
void sum_pair(std::size_t from, std::size_t to, const double* __restrict__ xa,
              const double* __restrict__ rp, const int* subj, const pair_view<Labelled>& next,
              const pair_sums& sums, std::size_t lane_stride) {
  const leaf_slots<Labelled> a = next.a, b = next.b;
  const double* __restrict__ mu = next.value;
  const double* __restrict__ xb = next.xb;
  const int L = sums.L;
  for (std::size_t i = from; i < to; ++i) {
    const int ka = a(i), kb = b(i);
    const std::size_t lane = lane_stride * (i % kPairLanes);
    if constexpr (Unit) {
      double* __restrict__ q = sums.q + lane;
      double* __restrict__ c = sums.c + lane;
      const double x = xb[i];
      const double rs = rp[i] + mu[ka] + x * mu[kb];
      double* row = q + kb * L;
      row[kb] += x * x;
      row[ka] += x;
      c[ka] += rs;
      c[kb] += x * rs;
    } else {
      pair_sums at = sums;
      at.q += lane;
      at.c += lane;
      add_pair_terms(at, subj != nullptr ? subj[i] : 0, ka, kb, xa[i], xb[i], rp[i], mu[ka],
                     mu[kb]);
    }
  }
}

// With the intercept's covariate 1, a block's sums go by cell, the pair of leaves (ka of
// the intercept tree, kb of the slope tree) an observation reaches: its count and sums of
// x, r and x r (x the slope's covariate, r the residual with both trees in), in lanes; the
// leaves' sums follow from the cells' (cell_sums_to_leaves) and the slope leaves' sums of
// x^2, which the chain keeps.
constexpr std::size_t kCellValues = 4;
typedef double cell_quad __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void add_to_cell(double* s, double x, double r) {
  cell_quad v;
  std::memcpy(&v, s, sizeof v);
  const cell_quad add = {1.0, x, r, x * r};
  v += add;
  std::memcpy(s, &v, sizeof v);
}

template <bool Labelled>
[[gnu::always_inline]] inline void sum_cells(std::size_t from, std::size_t to,
                                             const double* __restrict__ rp,
                                             const pair_view<Labelled>& next, int la, int lb,
                                             double* __restrict__ cells) {
  const leaf_slots<Labelled> a = next.a, b = next.b;
  const double* __restrict__ xb = next.xb;
  const std::size_t lane_size = static_cast<std::size_t>(la) * lb * kCellValues;
  for (std::size_t i = from; i < to; ++i) {
    const std::size_t cell = static_cast<std::size_t>(a(i)) * lb + (b(i) - la);
    add_to_cell(cells + (i % kPairLanes) * lane_size + cell * kCellValues, xb[i], rp[i]);
  }
}

// A block's cell sums (in lanes) as its part of the leaves' sums q (L x L, row kb) and c,
// L = la + lb, at the pair's current values mu (the residual with both trees out is
// r - mu_a - x mu_b); the terms of the slope leaves' sums of x^2 are added once, after the
// blocks (add_leaf_squares).
inline void cell_sums_to_leaves(const double* cells, int la, int lb, const double* mu,
                                double* q, double* c) {
  const int L = la + lb;
  const std::size_t lane_size = static_cast<std::size_t>(la) * lb * kCellValues;
  for (int ka = 0; ka < la; ++ka) {
    for (int k = 0; k < lb; ++k) {
      const double* s = cells + (static_cast<std::size_t>(ka) * lb + k) * kCellValues;
      double t[kCellValues];
      for (std::size_t v = 0; v < kCellValues; ++v) {
        t[v] = (s[v] + s[lane_size + v]) + (s[2 * lane_size + v] + s[3 * lane_size + v]);
      }
      const int kb = la + k;
      // t: count, sum x, sum r, sum x r (r with both trees in the fit).
      q[kb * L + ka] += t[1];
      c[ka] += t[2] + t[0] * mu[ka] + t[1] * mu[kb];
      c[kb] += t[3] + t[1] * mu[ka];
    }
  }
}

// The slope leaves' sums of x^2 (in slot order) into the sums of all blocks.
inline void add_leaf_squares(const std::vector<std::pair<int, double>>& leaf_xx, int la,
                             int lb, const double* mu, double* q, double* c) {
  const int L = la + lb;
  for (int k = 0; k < lb; ++k) {
    const int kb = la + k;
    const double xx = leaf_xx[k].second;
    q[kb * L + kb] += xx;
    c[kb] += xx * mu[kb];
  }
}

// The lean pass of labelled pairs with an intercept of ones, in one sweep: `done`'s draw
// moves the residual, then `next`'s sums go to their cells, each leaf's change and each
// cell's place read from tables by leaf id (one lookup per tree and observation).
struct pair_by_id {
  const std::uint16_t *done_a = nullptr, *done_b = nullptr;
  const double *change_a = nullptr, *change_b = nullptr, *done_x = nullptr;
  const std::uint16_t *next_a = nullptr, *next_b = nullptr;
  const std::size_t *cell_a = nullptr, *cell_b = nullptr;  // offsets into a lane's cells
  const double* next_x = nullptr;
};

// SameX: both pairs' slopes share their covariate, read once.
template <bool Done, bool Next, bool SameX = false>
void pair_range_by_id(std::size_t from, std::size_t to, double* __restrict__ rp,
                      const pair_by_id& p, double* __restrict__ cells, std::size_t lane_size) {
  const auto step = [&](std::size_t i, std::size_t lane) {
    double r = rp[i];
    const double x = Done ? p.done_x[i] : p.next_x[i];
    if constexpr (Done) {
      r -= p.change_a[p.done_a[i]] + x * p.change_b[p.done_b[i]];
      rp[i] = r;
    }
    if constexpr (Next) {
      add_to_cell(cells + lane * lane_size + p.cell_a[p.next_a[i]] + p.cell_b[p.next_b[i]],
                  SameX || !Done ? x : p.next_x[i], r);
    }
  };
  // Observation i adds to lane i % kPairLanes (from is a multiple of kPairLanes).
  std::size_t i = from;
  for (; i + kPairLanes <= to; i += kPairLanes) {
    step(i, 0);
    step(i + 1, 1);
    step(i + 2, 2);
    step(i + 3, 3);
  }
  for (; i < to; ++i) step(i, i % kPairLanes);
}

// Observations [from, to): the coefficients and residuals move by `done`'s changes (when
// given), then `next`'s sums are formed from the new residuals (when given), a short run of
// observations at a time so that the sums read the residuals just written from the cache.
template <bool Labelled, bool Unit>
void pair_range(std::size_t from, std::size_t to, const double* xa, double* coef_a, double* rp,
                const int* subj, const pair_view<Labelled>* done, const pair_view<Labelled>* next,
                const pair_sums& sums, std::size_t lane_stride, double* cells, int la, int lb) {
  constexpr std::size_t kRun = 512;
  for (std::size_t start = from; start < to; start += kRun) {
    const std::size_t end = std::min(to, start + kRun);
    if (done != nullptr) apply_pair<Labelled, Unit>(start, end, xa, coef_a, rp, *done);
    if (next == nullptr) continue;
    if (Unit && cells != nullptr) {
      sum_cells<Labelled>(start, end, rp, *next, la, lb, cells);
    } else {
      sum_pair<Labelled, Unit>(start, end, xa, rp, subj, *next, sums, lane_stride);
    }
  }
}

}  // namespace

template <class Errors>
void sampler<Errors>::pair_step(int iter) {
  double rho = 0.0;
  if constexpr (Errors::has_rho) rho = errors_.rho;
  const pair_errors errors{data_.subj_id, data_.ni, data_.n, rho, tree_sigma(iter)};
  const int K = std::min(extra_.pair_moves, M_);
  const int first = static_cast<int>((static_cast<long long>(iter) * K) % M_);
  const pair_trees* done = nullptr;
  for (int t = 0; t < (p_ - 1) * K; ++t) {
    // Two pairs' work space in turn: the one just drawn is applied while the next is summed.
    pair_trees& next = pairs_[t % 2];
    next.j = 1 + t / K;
    next.m = (first + t % K) % M_;
    next.ma = (next.m + iter) % M_;
    index_pair(next);
    pair_pass(done, &next, errors);
    next.before = next.mu;
    const pair_tree a{nullptr, nullptr, next.la, tree_pi_[0].sigma_mu};
    const pair_tree b{nullptr, nullptr, next.lb, tree_pi_[next.j].sigma_mu};
    finish_pair_draw(a, b, errors, next.mu, pair_work_, gen_);
    tree& ta = trees_[0][next.ma];
    tree& tb = trees_[next.j][next.m];
    for (int k = 0; k < next.la; ++k) ta.get_ptr(next.ids_a[k])->mu = next.mu[k];
    for (int k = 0; k < next.lb; ++k) tb.get_ptr(next.ids_b[k])->mu = next.mu[next.la + k];
    next.change.resize(next.mu.size());
    for (std::size_t k = 0; k < next.mu.size(); ++k) next.change[k] = next.mu[k] - next.before[k];
    if (track_test_) {
      shift_test_leaves(0, next.ma, next.ids_a, next.mu.data(), next.before.data());
      shift_test_leaves(next.j, next.m, next.ids_b, next.mu.data() + next.la,
                        next.before.data() + next.la);
    }
    done = &next;
  }
  if (done != nullptr) pair_pass(done, nullptr, errors);
  if (lean_) {
    stale_ = true;  // the coefficients, fits and squared residuals are formed next
  } else {
    refresh_fit();
  }
}

// The pair's leaves in map order (ids, current values) and each observation's leaf among
// them: a table by leaf id when the tree is labelled, else one by observation, filled from
// the leaves' lists.
template <class Errors>
void sampler<Errors>::index_pair(pair_trees& pair) {
  const int trees[2][2] = {{0, pair.ma}, {pair.j, pair.m}};
  std::vector<int>* ids[2] = {&pair.ids_a, &pair.ids_b};
  std::vector<int>* slots[2] = {&pair.slot_a, &pair.slot_b};
  const std::uint16_t** labels[2] = {&pair.label_a, &pair.label_b};
  bool by_observation[2];
  for (int s = 0; s < 2; ++s) {
    const int j = trees[s][0], m = trees[s][1];
    const suff_stat_map& map = ss_train_[j][m];
    ids[s]->clear();
    for (const auto& leaf : map) ids[s]->push_back(leaf.first);
    by_observation[s] = !labelled(j, m);
    if (by_observation[s]) {
      *labels[s] = nullptr;
      slots[s]->resize(data_.N);
    } else {
      *labels[s] = leaf_labels(j, m);
      const std::size_t size = static_cast<std::size_t>(map.rbegin()->first) + 1;
      if (slots[s]->size() < size) slots[s]->resize(size);
      int k = s == 0 ? 0 : static_cast<int>(pair.ids_a.size());
      for (const auto& leaf : map) (*slots[s])[leaf.first] = k++;
    }
  }
  // One tree per thread: the leaves of one tree interleave over the observations.
  if (by_observation[0] || by_observation[1]) {
    blocks_.run(2, 2 * static_cast<std::size_t>(data_.N), [&](std::size_t s) {
      if (!by_observation[s]) return;
      int* slot = slots[s]->data();
      int k = s == 0 ? 0 : static_cast<int>(pair.ids_a.size());
      for (const auto& leaf : ss_train_[trees[s][0]][trees[s][1]]) {
        for (int i : leaf.second) slot[i] = k;
        ++k;
      }
    });
  }
  pair.la = static_cast<int>(pair.ids_a.size());
  pair.lb = static_cast<int>(pair.ids_b.size());
  pair.mu.resize(pair.la + pair.lb);
  tree& ta = trees_[0][pair.ma];
  tree& tb = trees_[pair.j][pair.m];
  for (int k = 0; k < pair.la; ++k) pair.mu[k] = ta.get_ptr(pair.ids_a[k])->mu;
  for (int k = 0; k < pair.lb; ++k) pair.mu[pair.la + k] = tb.get_ptr(pair.ids_b[k])->mu;
}

// One visit of the observations: `done`'s draw moves the coefficients and residuals (when
// done is given), and `next`'s sums are formed into pair_work_ (when next is given).
template <class Errors>
void sampler<Errors>::pair_pass(const pair_trees* done, pair_trees* next,
                                const pair_errors& errors) {
  const pass_timer timer(clock_, pass_clock::pair_pass);
  const bool labelled =
      (done == nullptr || (done->label_a != nullptr && done->label_b != nullptr)) &&
      (next == nullptr || (next->label_a != nullptr && next->label_b != nullptr));
  if (labelled) {
    pair_pass_with<true>(done, next, errors);
  } else {
    pair_pass_with<false>(done, next, errors);
  }
}

template <class Errors>
template <bool Labelled>
void sampler<Errors>::pair_pass_with(const pair_trees* done, pair_trees* next,
                                     const pair_errors& errors) {
  const std::size_t N = data_.N;
  const auto view = [&](const pair_trees* pair, bool change) {
    if (pair == nullptr) return pair_view<Labelled>{};
    const std::size_t column = static_cast<std::size_t>(pair->j) * N;
    return pair_view<Labelled>{{pair->label_a, pair->slot_a.data()},
                               {pair->label_b, pair->slot_b.data()},
                               x_col_.data() + column,
                               coef_.data() + column,
                               change ? pair->change.data() : pair->mu.data()};
  };
  const pair_view<Labelled> update = view(done, true), summed = view(next, false);
  const double* xa = x_col_.data();
  double* coef_a = lean_ ? nullptr : coef_.data();
  double* rp = rp_.data();
  const int L = next != nullptr ? next->la + next->lb : 0;
  const pair_sums total = next != nullptr ? start_pair_sums(L, errors, pair_work_) : pair_sums{};
  const int* subj = total.subject_sums != nullptr ? data_.subj_id : nullptr;
  const bool unit = unit_intercept() && subj == nullptr;
  // Subjects of several observations add to shared sums: one block, on this thread.
  const bool blocked = blocks_.blocked() && single_obs_subjects_;
  const std::size_t blocks = blocked ? quorvane::blocks_of(N) : 1;
  const std::size_t block = blocked ? quorvane::kBlock : N;
  const std::size_t stride = static_cast<std::size_t>(L) * L + L;
  // Blocks of observations sum in lanes (each block kPairLanes copies of the sums).
  const std::size_t lanes = blocks > 1 ? kPairLanes : 1;
  if (next != nullptr && blocks > 1) pair_block_sums_.resize(blocks * lanes * stride);
  // An intercept of ones: the blocks sum by cell.
  const int la = next != nullptr ? next->la : 0, lb = next != nullptr ? next->lb : 0;
  const bool by_cells = Errors::sums_leaves && unit && next != nullptr && blocks > 1;
  const std::size_t cell_block = static_cast<std::size_t>(la) * lb * kCellValues * kPairLanes;
  if (by_cells) pair_cell_sums_.resize(blocks * cell_block);
  // Lean passes over labelled pairs: the tables by leaf id for the one-sweep kernel.
  const bool by_id = Labelled && lean_ && unit && blocks > 1;
  pair_by_id tables;
  if (by_id) {
    if (done != nullptr) {
      pair_change_a_.resize(done->slot_a.size());
      pair_change_b_.resize(done->slot_b.size());
      for (int id : done->ids_a) pair_change_a_[id] = done->change[done->slot_a[id]];
      for (int id : done->ids_b) pair_change_b_[id] = done->change[done->slot_b[id]];
      tables.done_a = done->label_a;
      tables.done_b = done->label_b;
      tables.change_a = pair_change_a_.data();
      tables.change_b = pair_change_b_.data();
      tables.done_x = x_col_.data() + static_cast<std::size_t>(done->j) * N;
    }
    if (next != nullptr) {
      pair_cell_a_.resize(next->slot_a.size());
      pair_cell_b_.resize(next->slot_b.size());
      for (int id : next->ids_a) {
        pair_cell_a_[id] = static_cast<std::size_t>(next->slot_a[id]) * lb * kCellValues;
      }
      for (int id : next->ids_b) {
        pair_cell_b_[id] = static_cast<std::size_t>(next->slot_b[id] - la) * kCellValues;
      }
      tables.next_a = next->label_a;
      tables.next_b = next->label_b;
      tables.cell_a = pair_cell_a_.data();
      tables.cell_b = pair_cell_b_.data();
      tables.next_x = x_col_.data() + static_cast<std::size_t>(next->j) * N;
    }
  }
  const auto task = [&](std::size_t k) {
    const std::size_t from = k * block, to = std::min(N, from + block);
    if (by_id) {
      double* cells = nullptr;
      if (next != nullptr) {
        cells = pair_cell_sums_.data() + k * cell_block;
        std::fill(cells, cells + cell_block, 0.0);
      }
      const std::size_t lane_size = cell_block / kPairLanes;
      if (done != nullptr && next != nullptr && tables.done_x == tables.next_x) {
        pair_range_by_id<true, true, true>(from, to, rp, tables, cells, lane_size);
      } else if (done != nullptr && next != nullptr) {
        pair_range_by_id<true, true>(from, to, rp, tables, cells, lane_size);
      } else if (done != nullptr) {
        pair_range_by_id<true, false>(from, to, rp, tables, cells, lane_size);
      } else {
        pair_range_by_id<false, true>(from, to, rp, tables, cells, lane_size);
      }
      if (next != nullptr) {
        double* part = pair_block_sums_.data() + k * kPairLanes * stride;
        std::fill(part, part + stride, 0.0);
        cell_sums_to_leaves(cells, la, lb, next->mu.data(), part,
                            part + static_cast<std::size_t>(L) * L);
      }
      return;
    }
    pair_sums sums = total;
    double* part = nullptr;
    if (blocks > 1 && next != nullptr) {
      part = pair_block_sums_.data() + k * lanes * stride;
      std::fill(part, part + lanes * stride, 0.0);
      sums.q = part;
      sums.c = sums.q + static_cast<std::size_t>(L) * L;
    }
    const std::size_t lane_stride = part != nullptr ? stride : 0;
    const pair_view<Labelled>* applied = done != nullptr ? &update : nullptr;
    const pair_view<Labelled>* summing = next != nullptr ? &summed : nullptr;
    double* cells = nullptr;
    if (by_cells && part != nullptr) {
      cells = pair_cell_sums_.data() + k * cell_block;
      std::fill(cells, cells + cell_block, 0.0);
    }
    if (unit) {
      pair_range<Labelled, true>(from, to, xa, coef_a, rp, subj, applied, summing, sums,
                                 lane_stride, cells, la, lb);
    } else {
      pair_range<Labelled, false>(from, to, xa, coef_a, rp, subj, applied, summing, sums,
                                  lane_stride, cells, la, lb);
    }
    if (cells != nullptr) {
      cell_sums_to_leaves(cells, la, lb, next->mu.data(), part, part + static_cast<std::size_t>(L) * L);
    } else if (part != nullptr) {
      for (std::size_t e = 0; e < stride; ++e) {
        part[e] = (part[e] + part[stride + e]) + (part[2 * stride + e] + part[3 * stride + e]);
      }
    }
  };
  if (blocks == 1) {
    task(0);
  } else {
    blocks_.run(blocks, N, task);
  }
  if (next == nullptr) return;
  double* q = pair_work_.precision.data();
  double* c = pair_work_.linear.data();
  if (blocks > 1) {
    // The blocks' sums, each from zero, added in block order (q then c, laid out alike).
    const std::size_t LL = static_cast<std::size_t>(L) * L;
    for (std::size_t k = 0; k < blocks; ++k) {
      const double* part = pair_block_sums_.data() + k * lanes * stride;
      for (std::size_t e = 0; e < LL; ++e) q[e] += part[e];
      for (int e = 0; e < L; ++e) c[e] += part[LL + e];
    }
  }
  if (by_cells) {
    add_leaf_squares(leaf_xx_[static_cast<std::size_t>(next->j) * M_ + next->m], la, lb,
                     next->mu.data(), q, c);
  }
  // A sum of ones, in any order and by any blocks, is the count.
  if (unit) {
    int k = 0;
    for (const auto& leaf : ss_train_[0][next->ma]) {
      q[k * L + k] = static_cast<double>(leaf.second.size());
      ++k;
    }
  }
}

// Whether the intercept's covariate is 1 at every training observation (weights make it
// otherwise); found once.
template <class Errors>
bool sampler<Errors>::unit_intercept() {
  if (unit_intercept_ < 0) {
    const double* x = x_col_.data();
    unit_intercept_ = std::all_of(x, x + data_.N, [](double v) { return v == 1.0; }) ? 1 : 0;
  }
  return unit_intercept_ == 1;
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
