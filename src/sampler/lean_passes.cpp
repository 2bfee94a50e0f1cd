// Lean passes. With every subject one observation and independent errors, a tree update
// needs of the observations only the covariate, the residual and the leaves the tree sends
// them to. So taking a tree out and putting it back move the residual alone, and the leaf
// sums of the tree taken out are formed in the same visit, per block of observations and
// lane, from its leaf labels. The coefficients, fits and squared residuals lag behind
// (stale_) until a step reads them; form_state() then forms them afresh from the trees: each
// coefficient as the sum of its trees' values in tree order, the fit from the coefficients
// and the residual from the fit, so that no rounding accumulates from one iteration to the
// next. The running residual is checked against the formed one then.
//
// Every sum goes by fixed blocks of observations (each from zero, added in block order), so
// the numbers are the same for every number of threads.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__) && !defined(__clang__)
#include <immintrin.h>
#endif

#include "model/blocks.h"
#include "sampler/residual_check.h"
#include "sampler/sampler.h"

namespace {

// Lanes of the leaf sums in a block: observation i adds to lane i % kLanes, so that
// successive observations of one leaf do not wait on each other's sums.
constexpr std::size_t kLanes = 4;


// A tree's value at observation i and its leaf's bin: through a per-observation index (the
// leaf labels, or the leaves' slots when the tree has no labels) and a table of values by
// that index, which is also the bin.
template <class Index>
struct indexed_values {
  const Index* index;
  const double* value;
  double operator()(std::size_t i) const { return value[index[i]]; }
  std::size_t bin_of(std::size_t i) const { return index[i]; }
};

struct spread_table {
  const double* value;
  double operator()(std::size_t i) const { return value[i]; }
};

// No tree: nothing to put back, or nothing to take out.
struct no_values {};

template <class V>
constexpr bool is_tree = !std::is_same_v<V, no_values>;

// A rule's left side among the observations of some leaves of the tree taken out: those
// whose bin is marked in `target` and that the cutpoint c sends left. Bins of the modifier's
// values below `below` lie left of c, those above it right; the observations of bin `below`
// itself compare their values with c.
struct split_rule {
  const std::uint16_t* value_bin;
  const double* z;
  double c;
  int below;
  const unsigned char* target;
  std::size_t slot;  // the lane's bins for the left side: slot (x^2) and slot + 1 (x * r)
};

// The residual at observations [from, to) with `done`'s values put back and `next`'s taken
// out; x * r of every observation goes to its leaf's bin in the lane's row of `bins` (L
// apart from lane to lane). With Split, an observation on the rule's left side also adds x^2
// and x * r to its lane's two bins for it (in the lane's row, after the leaves') and counts
// itself in `count`.
template <bool Split, class Done, class Next>
[[gnu::always_inline]] inline void lean_range(std::size_t from, std::size_t to,
                                              const double* __restrict__ x,
                                              double* __restrict__ rp, const Done& done,
                                              const Next& next, double* __restrict__ bins,
                                              std::size_t L, const split_rule& split,
                                              std::size_t& count) {
  // The left side's sums per lane, kept out of memory while the range runs.
  double xx0 = 0.0, xx1 = 0.0, xx2 = 0.0, xx3 = 0.0, xr0 = 0.0, xr1 = 0.0, xr2 = 0.0, xr3 = 0.0;
  std::size_t taken = 0;
  const auto step = [&](std::size_t i, double* lane, double& xx, double& xr)
                        __attribute__((always_inline)) {
    const double xi = x[i];
    double r = rp[i];
    if constexpr (is_tree<Done>) r = r - done(i) * xi;
    if constexpr (is_tree<Next>) {
      r = r + next(i) * xi;
      const std::size_t b = next.bin_of(i);
      lane[b] += xi * r;
      if constexpr (Split) {
        // Without branches but in the cutpoint's own bin: the left side adds its terms
        // times 1, the rest times 0 (the terms are finite, so that adds exactly zero).
        // left_of_cutpoint, with the value read only in the cutpoint's bin.
        const int v = split.value_bin[i];
        unsigned left = v < split.below;
        if (__builtin_expect(v == split.below, 0)) left = split.c > split.z[i];
        const unsigned take = left & split.target[b];
        taken += take;
        const double w = static_cast<double>(take);
        xx += w * (xi * xi);
        xr += w * (xi * r);
      }
    }
    rp[i] = r;
  };
  // Observation i adds to lane i % kLanes (from is a multiple of kLanes).
  std::size_t i = from;
  for (; i + kLanes <= to; i += kLanes) {
    step(i, bins, xx0, xr0);
    step(i + 1, bins + L, xx1, xr1);
    step(i + 2, bins + 2 * L, xx2, xr2);
    step(i + 3, bins + 3 * L, xx3, xr3);
  }
  if (i < to) step(i, bins, xx0, xr0);
  if (i + 1 < to) step(i + 1, bins + L, xx1, xr1);
  if (i + 2 < to) step(i + 2, bins + 2 * L, xx2, xr2);
  if constexpr (Split) {
    count += taken;
    double* lanes[kLanes] = {bins, bins + L, bins + 2 * L, bins + 3 * L};
    const double xx[kLanes] = {xx0, xx1, xx2, xx3}, xr[kLanes] = {xr0, xr1, xr2, xr3};
    for (std::size_t q = 0; q < kLanes; ++q) {
      lanes[q][split.slot] += xx[q];
      lanes[q][split.slot + 1] += xr[q];
    }
  }
}

// Two labelled trees' values at once: pair[a * W + b] = value0[a] + value1[b] for leaf ids
// a of the first tree and b < W of the second, so that c[i] += pair[l0[i] * W + l1[i]]
// adds what c[i] += value0[l0[i]] + value1[l1[i]] adds, with one lookup instead of two.
// Pairs whose table would exceed kMaxPairTable entries look both values up.
constexpr std::size_t kMaxPairTable = std::size_t{1} << 14;

// Observations formed together: a coefficient's stretch (256 KB) stays in the processor's
// second-level cache while its trees are added in.
constexpr std::size_t kFormingStretch = 8 * quorvane::kBlock;

void add_pair(double* __restrict__ c, const std::uint16_t* __restrict__ l0,
              const std::uint16_t* __restrict__ l1, const double* __restrict__ pair,
              std::size_t W, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c[i] += pair[l0[i] * W + l1[i]];
}

#if defined(__x86_64__) && !defined(__clang__)
// The same eight observations at a time, the values gathered in 512-bit registers.
[[gnu::target("avx512f")]] void add_pair_wide(double* __restrict__ c,
                                               const std::uint16_t* __restrict__ l0,
                                               const std::uint16_t* __restrict__ l1,
                                               const double* __restrict__ pair, std::size_t W,
                                               std::size_t n) {
  const __m256i width = _mm256_set1_epi32(static_cast<int>(W));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l0 + i)));
    const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l1 + i)));
    const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(a, width), b);
    const __m512d values = _mm512_i32gather_pd(index, pair, 8);
    _mm512_storeu_pd(c + i, _mm512_add_pd(_mm512_loadu_pd(c + i), values));
  }
  add_pair(c + i, l0 + i, l1 + i, pair, W, n - i);
}

// A tree of at most 64 leaf ids: its values (padded to 16 per chunk, `chunks` chunks) in
// 512-bit registers, eight observations' values looked up by permuting them (ids k * 16 to
// k * 16 + 15 from chunk k).
struct register_table {
  __m512d lo[4], hi[4];
  int chunks;
};

[[gnu::target("avx512f")]] inline __m512d look_up(const register_table& t, __m512i id) {
  __m512d v = _mm512_permutex2var_pd(t.lo[0], id, t.hi[0]);
  const __m512i chunk = _mm512_srli_epi64(id, 4);
  for (int k = 1; k < t.chunks; ++k) {
    const __mmask8 here = _mm512_cmpeq_epi64_mask(chunk, _mm512_set1_epi64(k));
    v = _mm512_mask_blend_pd(here, v, _mm512_permutex2var_pd(t.lo[k], id, t.hi[k]));
  }
  return v;
}

// Two such trees: c[i] += value0 + value1 as add_pair adds it, eight observations at a time.
// values0 and values1 hold 16 * chunks entries each.
[[gnu::target("avx512f")]] void add_two_small_trees(double* __restrict__ c,
                                                     const std::uint16_t* __restrict__ l0,
                                                     const std::uint16_t* __restrict__ l1,
                                                     const double* values0, int chunks0,
                                                     const double* values1, int chunks1,
                                                     std::size_t n) {
  register_table t0, t1;
  t0.chunks = chunks0;
  t1.chunks = chunks1;
  for (int k = 0; k < chunks0; ++k) {
    t0.lo[k] = _mm512_loadu_pd(values0 + 16 * k);
    t0.hi[k] = _mm512_loadu_pd(values0 + 16 * k + 8);
  }
  for (int k = 0; k < chunks1; ++k) {
    t1.lo[k] = _mm512_loadu_pd(values1 + 16 * k);
    t1.hi[k] = _mm512_loadu_pd(values1 + 16 * k + 8);
  }
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i a = _mm512_cvtepu16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l0 + i)));
    const __m512i b = _mm512_cvtepu16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l1 + i)));
    const __m512d both = _mm512_add_pd(look_up(t0, a), look_up(t1, b));
    _mm512_storeu_pd(c + i, _mm512_add_pd(_mm512_loadu_pd(c + i), both));
  }
  for (; i < n; ++i) c[i] += values0[l0[i]] + values1[l1[i]];
}
#endif

// Leaf ids below this many have their values looked up in registers.
constexpr std::size_t kRegisterIds = 64;

}  // namespace

// Tree `done` of ensemble j goes back into the residual and tree `next` comes out (either
// may be -1: none), in one visit of the observations; the leaf sums of `next` are then in
// leaf_sums_, their sums of x^2 those kept for its leaves.
template <class Errors>
void sampler<Errors>::lean_pass(int j, int done, int next) {
  const pass_timer timer(clock_, pass_clock::tree_pass);
  const std::size_t N = data_.N;
  if (done >= 0) {
    if (labelled(j, done)) {
      index_values(trees_[j][done], ss_train_[j][done], value_of_done_);
    } else {
      value_of_done_.resize(N);
      spread_values(j, done, value_of_done_);
    }
  }
  // The tree taken out puts x * r of each observation into a bin by its leaf: the leaf id
  // for a labelled tree (W = its largest id + 1 bins per lane), else the leaf's slot (W =
  // L); bin_ids_ lists the leaves' bins in map order.
  std::size_t L = 0, W = 0;
  const bool next_labelled = next >= 0 && labelled(j, next);
  if (next >= 0) {
    tree& t = trees_[j][next];
    const suff_stat_map& ss = ss_train_[j][next];
    L = ss.size();
    bin_ids_.clear();
    if (next_labelled) {
      index_values(t, ss, value_of_next_);
      W = static_cast<std::size_t>(ss.rbegin()->first) + 1;
      for (const auto& leaf : ss) bin_ids_.push_back(leaf.first);
    } else {
      // Each observation's slot, and the values by slot.
      lean_obs_slot_.resize(N);
      value_of_next_.resize(L);
      int k = 0;
      for (const auto& [nid, obs] : ss) {
        value_of_next_[k] = t.get_ptr(nid)->mu;
        for (int i : obs) lean_obs_slot_[i] = k;
        bin_ids_.push_back(k++);
      }
      W = L;
    }
    lean_bins_.resize(quorvane::blocks_of(N) * L);
  }
  // The proposal of the tree taken out splits its leaves' observations by its rule: marked
  // by their bins.
  const bool split = next >= 0 && split_.active && split_.j == j && split_.m == next;
  if (split) {
    split_.target.assign(W, 0);
    std::size_t l = 0;
    for (const auto& leaf : ss_train_[j][next]) {
      for (int id : split_.target_ids) {
        if (leaf.first == id) split_.target[bin_ids_[l]] = 1;
      }
      ++l;
    }
    split_.parts.resize(quorvane::blocks_of(N));
  }
  const auto with_next = [&](const auto& done_values) {
    if (next < 0) {
      lean_observations<false>(j, done_values, no_values{}, 0);
    } else if (next_labelled) {
      const indexed_values<std::uint16_t> values{leaf_labels(j, next), value_of_next_.data()};
      if (split) {
        lean_observations<true>(j, done_values, values, W);
      } else {
        lean_observations<false>(j, done_values, values, W);
      }
    } else {
      const indexed_values<int> values{lean_obs_slot_.data(), value_of_next_.data()};
      if (split) {
        lean_observations<true>(j, done_values, values, W);
      } else {
        lean_observations<false>(j, done_values, values, W);
      }
    }
  };
  if (done < 0) {
    with_next(no_values{});
  } else if (labelled(j, done)) {
    with_next(indexed_values<std::uint16_t>{leaf_labels(j, done), value_of_done_.data()});
  } else {
    with_next(spread_table{value_of_done_.data()});
  }
  stale_ = true;
  if (next < 0) return;
  // The blocks' sums (each the sum of its lanes) added in block order; the sums of x^2 are
  // the ones kept for the tree's leaves.
  const std::size_t blocks = quorvane::blocks_of(N);
  const std::vector<std::pair<int, double>>& leaf_xx =
      leaf_xx_[static_cast<std::size_t>(j) * M_ + next];
  leaf_sums_.clear();
  std::size_t l = 0;
  for (const auto& leaf : ss_train_[j][next]) {
    double xr = 0.0;
    for (std::size_t k = 0; k < blocks; ++k) xr += lean_bins_[k * L + l];
    leaf_sums_.push_back({leaf.first, leaf_xx[l].second, xr});
    ++l;
  }
  if (split) {
    rule_left& left = split_.left;
    left = rule_left{};
    for (const rule_left& part : split_.parts) {
      left.count += part.count;
      left.xx += part.xx;
      left.xr += part.xr;
    }
    split_.formed = true;
  }
}

// The observations in fixed blocks, spread over the chain's threads: each block writes its
// own observations, sums into its thread's bins (W per lane, only the leaves' cleared) and
// leaves its leaves' sums, each the sum of its lanes, in its own row of lean_bins_.
template <class Errors>
template <bool Split, class Done, class Next>
void sampler<Errors>::lean_observations(int j, const Done& done, const Next& next,
                                        std::size_t W) {
  const std::size_t N = data_.N;
  const double* x = x_col_.data() + static_cast<std::size_t>(j) * N;
  double* rp = rp_.data();
  const std::size_t L = bin_ids_.size();
  const int* ids = bin_ids_.data();
  double* out = lean_bins_.data();
  // With Split, each lane's row has two more bins, for the rule's left side.
  const std::size_t S = Split ? W + 2 : W;
  split_rule rule{};
  if constexpr (Split) {
    const std::size_t v = split_.var;
    rule = {value_bin_.data() + v * N, z_col_.data() + v * N, split_.c, split_.below,
            split_.target.data(), W};
  }
  const auto task = [&](std::size_t k) {
    const std::size_t from = k * quorvane::kBlock;
    const std::size_t to = std::min(N, from + quorvane::kBlock);
    thread_local std::vector<double> scratch;
    if (scratch.size() < kLanes * S) scratch.resize(kLanes * S);
    double* bins = scratch.data();
    if constexpr (is_tree<Next>) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        for (std::size_t l = 0; l < L; ++l) bins[lane * S + ids[l]] = 0.0;
        if (Split) bins[lane * S + W] = bins[lane * S + W + 1] = 0.0;
      }
    }
    std::size_t count = 0;
    lean_range<Split>(from, to, x, rp, done, next, bins, S, rule, count);
    if constexpr (is_tree<Next>) {
      for (std::size_t l = 0; l < L; ++l) {
        const double* b = bins + ids[l];
        out[k * L + l] = (b[0] + b[S]) + (b[2 * S] + b[3 * S]);
      }
    }
    if constexpr (Split) {
      const double* b = bins + W;
      split_.parts[k] = {count, (b[0] + b[S]) + (b[2 * S] + b[3 * S]),
                         (b[1] + b[S + 1]) + (b[2 * S + 1] + b[3 * S + 1])};
    }
  };
  blocks_.run(quorvane::blocks_of(N), N, task);
}

// The coefficients from the trees (each the sum of its trees' values, in tree order), the
// fits from the coefficients, the residuals and their squares from the fits; the running
// residual must agree with the formed one up to rounding.
template <class Errors>
void sampler<Errors>::form_state() {
  if (!stale_) return;
  const pass_timer timer(clock_, pass_clock::forming);
  const std::size_t N = data_.N;
  tree_tables_.resize(static_cast<std::size_t>(p_) * M_);
  std::vector<const std::uint16_t*> labels(tree_tables_.size(), nullptr);
  for (int j = 0; j < p_; ++j) {
    for (int m = 0; m < M_; ++m) {
      const std::size_t t = static_cast<std::size_t>(j) * M_ + m;
      if (labelled(j, m)) {
        index_values(trees_[j][m], ss_train_[j][m], tree_tables_[t]);
        labels[t] = leaf_labels(j, m);
      } else {
        tree_tables_[t].resize(N);
        spread_values(j, m, tree_tables_[t]);
      }
    }
  }
#if defined(__x86_64__) && !defined(__clang__)
  const bool wide = wide_gathers_available();
  const auto add_pair_values = wide ? add_pair_wide : add_pair;
#else
  const bool wide = false;
  const auto add_pair_values = add_pair;
#endif
  // Each pair of labelled trees (m, m + 1), m even: in registers when the processor allows
  // and their leaf ids are all below kRegisterIds (their values padded to that many entries,
  // in chunks of 16 ids), else a table of their sums when it is small enough.
  pair_tables_.resize(tree_tables_.size());
  std::vector<std::size_t> pair_width(tree_tables_.size(), 0);
  std::vector<char> in_registers(tree_tables_.size(), 0);
  std::vector<std::array<double, kRegisterIds>> register_values(wide ? tree_tables_.size() : 0);
  std::vector<int> register_chunks(tree_tables_.size(), 0);
  for (std::size_t t = 0; t + 1 < tree_tables_.size(); ++t) {
    if ((t % M_) % 2 != 0 || (t % M_) + 1 == static_cast<std::size_t>(M_)) continue;
    if (labels[t] == nullptr || labels[t + 1] == nullptr) continue;
    const std::size_t j = t / M_, m = t % M_;
    const std::size_t W0 = static_cast<std::size_t>(ss_train_[j][m].rbegin()->first) + 1;
    const std::size_t W1 = static_cast<std::size_t>(ss_train_[j][m + 1].rbegin()->first) + 1;
    if (wide && W0 <= kRegisterIds && W1 <= kRegisterIds) {
      for (std::size_t k : {t, t + 1}) {
        register_chunks[k] = ss_train_[j][k % M_].rbegin()->first / 16 + 1;
        register_values[k].fill(0.0);
        for (const auto& leaf : ss_train_[j][k % M_]) {
          register_values[k][leaf.first] = tree_tables_[k][leaf.first];
        }
      }
      in_registers[t] = 1;
      continue;
    }
    if (W0 * W1 > kMaxPairTable) continue;
    std::vector<double>& pair = pair_tables_[t];
    pair.resize(W0 * W1);
    const double* v0 = tree_tables_[t].data();
    const double* v1 = tree_tables_[t + 1].data();
    for (const auto& a : ss_train_[j][m]) {
      for (const auto& b : ss_train_[j][m + 1]) pair[a.first * W1 + b.first] = v0[a.first] + v1[b.first];
    }
    pair_width[t] = W1;
  }
  const double* y = data_.y;
  const double* xr = data_.x;
  double* coef = coef_.data();
  double* fit = fit_.data();
  double* rp = rp_.data();
  double* r2 = r2_sum_.data();
  // Each observation's sums are its own, so the stretches may be of any length: long ones,
  // so that each tree's labels are read in long runs (a stretch starts 150 of them at a
  // million rows, each of which the processor must first learn to fetch ahead).
  const std::size_t stretch = kFormingStretch;
  const std::size_t blocks = (N + stretch - 1) / stretch;
  std::vector<char> drifted(blocks, 0);
  const std::size_t p = p_;
  blocks_.run(blocks, N * M_, [&](std::size_t k) {
    const std::size_t from = k * stretch;
    const std::size_t to = std::min(N, from + stretch);
    for (std::size_t j = 0; j < p; ++j) {
      double* __restrict__ c = coef + j * N;
      std::fill(c + from, c + to, 0.0);
      // Two trees at a time: c += (value of tree m + value of tree m + 1).
      for (int m = 0; m < M_; m += 2) {
        const std::size_t t = j * M_ + m;
        const double* __restrict__ v0 = tree_tables_[t].data();
        const std::uint16_t* __restrict__ l0 = labels[t];
        if (m + 1 == M_) {
          for (std::size_t i = from; i < to; ++i) c[i] += l0 != nullptr ? v0[l0[i]] : v0[i];
          break;
        }
        const double* __restrict__ v1 = tree_tables_[t + 1].data();
        const std::uint16_t* __restrict__ l1 = labels[t + 1];
#if defined(__x86_64__) && !defined(__clang__)
        if (in_registers[t]) {
          add_two_small_trees(c + from, l0 + from, l1 + from, register_values[t].data(),
                              register_chunks[t], register_values[t + 1].data(),
                              register_chunks[t + 1], to - from);
          continue;
        }
#endif
        if (pair_width[t] != 0) {
          add_pair_values(c + from, l0 + from, l1 + from, pair_tables_[t].data(), pair_width[t],
                          to - from);
        } else if (l0 != nullptr && l1 != nullptr) {
          for (std::size_t i = from; i < to; ++i) c[i] += v0[l0[i]] + v1[l1[i]];
        } else {
          for (std::size_t i = from; i < to; ++i) {
            c[i] += (l0 != nullptr ? v0[l0[i]] : v0[i]) + (l1 != nullptr ? v1[l1[i]] : v1[i]);
          }
        }
      }
    }
    bool drift = false;
    for (std::size_t i = from; i < to; ++i) {
      double f = 0.0;
      for (std::size_t j = 0; j < p; ++j) f += xr[j + p * i] * coef[j * N + i];
      fit[i] = f;
      drift |= residual_drifted(rp[i], y[i], f);
      const double r = y[i] - f;
      rp[i] = r;
      r2[i] = 0.0 + r * r;
    }
    drifted[k] = drift;
  });
  stale_ = false;
  if (track_test_) refit(data_.x_test, coef_test_.data(), data_.N_test, p_, fit_test_.data());
  if (std::find(drifted.begin(), drifted.end(), 1) != drifted.end()) {
    throw std::runtime_error(kRestoreDrift);
  }
}

#define QUORVANE_LEAN_MEMBERS(Errors)                         \
  template void sampler<Errors>::lean_pass(int, int, int);   \
  template void sampler<Errors>::form_state();

QUORVANE_LEAN_MEMBERS(independent_errors)
QUORVANE_LEAN_MEMBERS(compound_symmetry)
