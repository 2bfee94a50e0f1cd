// The per-observation passes of the sampler: taking a tree's contribution out of the running
// fit, residuals, coefficients and residual sums, putting it back, and the combined pass that
// puts one tree back while taking the next one out; the column layout they read, the leaf
// labels that let them read a tree's values through a table, and the testing fits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/value_bins.h"
#include "sampler/residual_check.h"
#include "sampler/sampler.h"

// ---- taking one tree out of the fit and putting it back --------------------------------
//
// Per observation, taking a tree out and putting it back are fixed sequences of
// floating-point operations on the running fit, residual, coefficient and the subject's
// residual sums; only the memory they are read from is laid out for speed here. The
// covariate of ensemble j and its coefficients are held column by column. When every
// subject has one observation, a subject's residual sum is the residual itself (the same
// additions from the same start), so it is not kept twice, and putting a tree back is
// done in one pass with taking the next one out: each observation sees the same operations
// in the same order, only no longer in two sweeps.

namespace {

// The running state of one ensemble's column, as the passes read and write it.
struct column_state {
  const double* x;     // covariate j, by observation
  const double* y;
  const int* subj;
  double* fit;
  double* rp;
  double* coef;        // coefficient j, by observation
  double* r_sum;       // unused when subjects are single observations
  double* r2_sum;
};

// What putting a tree's value mu back into one observation, and taking it out, do to the
// observation's fit f, residual r, coefficient b and squared-residual sum q. T is a double
// or a pair of doubles (two observations, the same IEEE operations on each); M is T or a
// double shared by both.
template <typename T, typename M>
[[gnu::always_inline]] inline void put_back_values(const T& xj, const M& mu, T& f, T& r, T& b,
                                                   T& q) {
  const T d = mu * xj;
  q += d * d - mu * (2.0 * xj) * r;  // (r - d)^2 - r^2, with r old
  f = f + d;
  r = r - d;
  b += mu;
}

template <typename T, typename M>
[[gnu::always_inline]] inline void take_out_values(const T& xj, const M& mu, T& f, T& r, T& b,
                                                   T& q) {
  const T d = mu * xj;
  f = f - d;
  r = r + d;
  b -= mu;
  q += mu * (2.0 * xj) * r - d * d;  // (r + d)^2 - r^2, with r + d new
}

// Observation i with a tree's value mu taken out (Out) or put back; returns the new
// residual. Subjects are single observations when Single, and then r2 is indexed by the
// observation.
template <bool Single, bool Out>
inline double move_value(const column_state& c, int i, double mu, double xj) {
  const int s = Single ? i : c.subj[i];
  double f = c.fit[i], r = c.rp[i], b = c.coef[i], q = c.r2_sum[s];
  if constexpr (Out) {
    take_out_values(xj, mu, f, r, b, q);
  } else {
    put_back_values(xj, mu, f, r, b, q);
  }
  c.fit[i] = f;
  c.rp[i] = r;
  c.coef[i] = b;
  c.r2_sum[s] = q;
  if constexpr (!Single) c.r_sum[s] += Out ? mu * xj : -(mu * xj);
  return r;
}

// Putting a tree's value mu0 back into one observation and taking the next tree's value mu
// out, as putting back then taking out do, with the state in registers between them;
// the state after putting back is returned in f_restored, r_restored. Lanes of vectors are
// passed by reference: these helpers are inlined into the pass of every width, and a
// 256-bit vector passed by value would need a calling convention outside 256-bit code.
template <typename T>
[[gnu::always_inline]] inline void put_back_take_out(const T& xj, const T& mu0, const T& mu,
                                                     T& f, T& r, T& b, T& q, T& f_restored,
                                                     T& r_restored) {
  put_back_values(xj, mu0, f, r, b, q);
  f_restored = f;
  r_restored = r;
  take_out_values(xj, mu, f, r, b, q);
}

// Lanes from and to memory, through references for the same reason.
template <class V>
[[gnu::always_inline]] inline void load_lanes(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline void store_lanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// One lane: |a| and whether it exceeds the limit.
inline void abs_lanes(const double& a, double& out) { out = std::fabs(a); }
inline bool any_above(const double& gap, double limit) { return gap > limit; }

#if defined(__GNUC__)
#define QUORVANE_PAIRS 1
typedef double pair_t __attribute__((vector_size(16)));
typedef unsigned long long pair_bits __attribute__((vector_size(16)));

// |a| lane by lane (the sign bit cleared, as std::fabs does).
inline void abs_lanes(const pair_t& a, pair_t& out) {
  const pair_bits no_sign = {0x7fffffffffffffffULL, 0x7fffffffffffffffULL};
  out = reinterpret_cast<pair_t>(reinterpret_cast<pair_bits>(a) & no_sign);
}

// Whether either lane of gap exceeds the limit.
inline bool any_above(const pair_t& gap, double limit) {
  const pair_t lim = {limit, limit};
#if defined(__SSE2__)
  return _mm_movemask_pd(reinterpret_cast<__m128d>(gap > lim)) != 0;
#else
  const auto above = gap > lim;
  return (above[0] | above[1]) != 0;
#endif
}

#if defined(__x86_64__) && !defined(__clang__)
// Four lanes, run in 256-bit registers where the processor has them (checked at run time).
#define QUORVANE_WIDE 1
typedef double quad_t __attribute__((vector_size(32)));
typedef unsigned long long quad_bits __attribute__((vector_size(32)));

[[gnu::target("avx")]] inline void abs_lanes(const quad_t& a, quad_t& out) {
  const quad_bits no_sign = {0x7fffffffffffffffULL, 0x7fffffffffffffffULL,
                             0x7fffffffffffffffULL, 0x7fffffffffffffffULL};
  out = reinterpret_cast<quad_t>(reinterpret_cast<quad_bits>(a) & no_sign);
}

[[gnu::target("avx")]] inline bool any_above(const quad_t& gap, double limit) {
  const quad_t lim = {limit, limit, limit, limit};
  return _mm256_movemask_pd(reinterpret_cast<__m256d>(gap > lim)) != 0;
}
#endif
#endif

bool leaf_labels_allowed = true;

#ifdef QUORVANE_WIDE
bool wide_lanes_allowed = true;

bool wide_lanes_available() {
  static const bool has_avx = __builtin_cpu_supports("avx");
  return has_avx && wide_lanes_allowed;
}
#endif

// The continuous modifiers variable by variable, for splitting a leaf's observations.
void lay_out_by_variable(std::vector<double>& by_var, std::vector<unsigned char>& complete,
                         const double* z, int R, int N, data_info& di) {
  if (z == nullptr || R < 1) return;
  const std::size_t n = static_cast<std::size_t>(N);
  by_var.assign(n * R, 0.0);
  complete.assign(R, 1);
  for (int r = 0; r < R; ++r) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = z[r + R * i];
      by_var[r * n + i] = v;
      if (std::isnan(v)) complete[r] = 0;
    }
  }
  di.z_cont_by_var = by_var.data();
  di.z_cont_complete = complete.data();
}

// Per continuous modifier, the observations in increasing value (ties by index, missing
// values last), for the cut moves' pass over a nog's observations in order.
void order_by_variable(const std::vector<double>& by_var, int R, int N, std::vector<int>& order,
                       data_info& di) {
  if (by_var.empty() || R < 1) return;
  const std::size_t n = static_cast<std::size_t>(N);
  order.resize(n * R);
  for (int r = 0; r < R; ++r) {
    int* o = order.data() + r * n;
    const double* z = by_var.data() + r * n;
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<int>(i);
    std::stable_sort(o, o + n, [z](int a, int b) {
      if (std::isnan(z[b])) return !std::isnan(z[a]);
      return z[a] < z[b];
    });
  }
  di.z_cont_order = order.data();
}

// A tree's value at an observation: through its leaf label and a table by leaf id
// (Labelled), or from values spread over the observations; lanes(i, v) puts observations
// i, i + 1, ... in the lanes of v.
template <bool Labelled>
struct tree_values {
  const std::uint16_t* label;
  const double* value;
  template <class V>
  [[gnu::always_inline]] void lanes(std::size_t i, V& v) const {
    if constexpr (!Labelled) {
      load_lanes(v, value + i);
    } else if constexpr (sizeof(V) == sizeof(double)) {
      v = value[label[i]];
    } else if constexpr (sizeof(V) == 2 * sizeof(double)) {
      v = V{value[label[i]], value[label[i + 1]]};
    } else {
      v = V{value[label[i]], value[label[i + 1]], value[label[i + 2]], value[label[i + 3]]};
    }
  }
};

// ---- the combined pass, observation by observation -------------------------------------
//
// The same operations on every observation, written once on lanes of V (a double, or two or
// four observations' doubles, lane by lane the same IEEE operations). Where the processor has
// 256-bit registers the pass runs four observations at a time, else two; results are the
// same bit for bit either way.

struct swap_columns {
  const double* x;  // covariate j
  const double* y;
  double* fit;
  double* rp;
  double* coef;     // coefficient j
  double* r2;       // squared residuals (subjects are single observations)
  double* xr;       // x * rp after taking out, for the leaf sums
  std::size_t N;
};

struct drift_flags {
  bool restore = false;
  bool remove = false;
};

// The exact residual checks of the lanes of one step, after putting back (restored) and after
// taking out; reached only when a gap exceeds the smallest tolerance.
inline void check_lanes(double y, double f_restored, double r_restored, double f, double r,
                        drift_flags& drift) {
  drift.restore |= residual_drifted(r_restored, y, f_restored);
  drift.remove |= residual_drifted(r, y, f);
}

#ifdef QUORVANE_PAIRS
[[gnu::noinline, gnu::cold]] void check_lanes(const pair_t& y, const pair_t& f_restored,
                                              const pair_t& r_restored, const pair_t& f,
                                              const pair_t& r, drift_flags& drift) {
  for (int l = 0; l < 2; ++l) check_lanes(y[l], f_restored[l], r_restored[l], f[l], r[l], drift);
}
#endif

#ifdef QUORVANE_WIDE
[[gnu::noinline, gnu::cold, gnu::target("avx")]] void check_lanes(
    const quad_t& y, const quad_t& f_restored, const quad_t& r_restored, const quad_t& f,
    const quad_t& r, drift_flags& drift) {
  for (int l = 0; l < 4; ++l) check_lanes(y[l], f_restored[l], r_restored[l], f[l], r[l], drift);
}
#endif

// Observations [from, to) in steps of the lanes of V (to - from a multiple of them).
template <class V, bool Check, bool Sums, class Values>
[[gnu::always_inline]] inline void swap_lanes(const swap_columns& c, const Values done,
                                              const Values next, std::size_t from,
                                              std::size_t to, drift_flags& drift) {
  constexpr std::size_t W = sizeof(V) / sizeof(double);
  const double* __restrict__ x = c.x;
  const double* __restrict__ y = c.y;
  double* __restrict__ fit = c.fit;
  double* __restrict__ rp = c.rp;
  double* __restrict__ coef = c.coef;
  double* __restrict__ r2 = c.r2;
  double* __restrict__ xr = c.xr;
  for (std::size_t i = from; i < to; i += W) {
    V xj, f, r, b, q, mu0, mu;
    load_lanes(xj, x + i);
    load_lanes(f, fit + i);
    load_lanes(r, rp + i);
    load_lanes(b, coef + i);
    load_lanes(q, r2 + i);
    done.lanes(i, mu0);
    next.lanes(i, mu);
    V f_restored, r_restored;
    put_back_take_out(xj, mu0, mu, f, r, b, q, f_restored, r_restored);
    store_lanes(fit + i, f);
    store_lanes(rp + i, r);
    store_lanes(coef + i, b);
    store_lanes(r2 + i, q);
    if constexpr (Sums) store_lanes(xr + i, xj * r);
    if constexpr (Check) {
      V yv;
      load_lanes(yv, y + i);
      V g1, g2;
      abs_lanes(r_restored - (yv - f_restored), g1);
      abs_lanes(r - (yv - f), g2);
      if (__builtin_expect(any_above(g1 < g2 ? g2 : g1, 1e-12), 0)) {
        check_lanes(yv, f_restored, r_restored, f, r, drift);
      }
    }
  }
}

#ifdef QUORVANE_WIDE
template <bool Check, bool Sums, class Values>
[[gnu::target("avx")]] void swap_wide(const swap_columns& c, const Values& done,
                                      const Values& next, std::size_t from, std::size_t to,
                                      drift_flags& drift) {
  swap_lanes<quad_t, Check, Sums>(c, done, next, from, to, drift);
}
#endif

// Observations [from, to) of the column, the widest lanes the processor runs first.
template <bool Check, bool Sums, class Values>
void swap_range(const swap_columns& c, const Values& done, const Values& next,
                std::size_t from, std::size_t to, drift_flags& drift) {
  std::size_t i = from;
#ifdef QUORVANE_WIDE
  if (wide_lanes_available()) {
    i = to - (to - from) % 4;
    swap_wide<Check, Sums>(c, done, next, from, i, drift);
  }
#endif
#ifdef QUORVANE_PAIRS
  const std::size_t pairs_end = i + (to - i) / 2 * 2;
  swap_lanes<pair_t, Check, Sums>(c, done, next, i, pairs_end, drift);
  i = pairs_end;
#endif
  swap_lanes<double, Check, Sums>(c, done, next, i, to, drift);
}

}  // namespace

// values[i] = the value of the leaf of tree m of ensemble j that observation i reaches.
// Touches no scratch space of the sampler, so two trees can be spread at once.
template <class Errors>
void sampler<Errors>::spread_values(int j, int m, std::vector<double>& values) {
  double* v = values.data();
  tree& t = trees_[j][m];
  for (const auto& [nid, obs] : ss_train_[j][m]) {
    const double mu = t.get_ptr(nid)->mu;
    for (int i : obs) v[i] = mu;
  }
}

template <class Errors>
void sampler<Errors>::lay_out_columns() {
  const std::size_t N = data_.N;
  x_col_.assign(N * p_, 0.0);
  for (int j = 0; j < p_; ++j) {
    for (std::size_t i = 0; i < N; ++i) x_col_[j * N + i] = data_.x[j + p_ * i];
  }
  di_train_.x_by_var = x_col_.data();
  lay_out_by_variable(z_col_, z_complete_, data_.z_cont, data_.R_cont, data_.N, di_train_);
  if (extra_.cut_moves > 0.0) {
    order_by_variable(z_col_, data_.R_cont, data_.N, z_order_, di_train_);
  }
  if (data_.N_test >= 1) {
    lay_out_by_variable(z_col_test_, z_complete_test_, data_.z_cont_test, data_.R_cont,
                        data_.N_test, di_test_);
  }
  single_obs_subjects_ = data_.n == data_.N;
  for (int i = 0; i < data_.N && single_obs_subjects_; ++i) {
    single_obs_subjects_ = data_.subj_id[i] == i;
  }
  di_train_.r_sum = single_obs_subjects_ ? rp_.data() : r_sum_.data();
  lean_ = extra_.lean && Errors::sums_leaves && single_obs_subjects_;
  // The full passes leave x * r per observation for the moves; the lean ones need none.
  if (!lean_) xr_terms_.assign(N, 0.0);
  if (lean_) start_value_bins();
  start_leaf_labels();
}

// Each continuous modifier without missing values in bins of its values (model/value_bins.h).
template <class Errors>
void sampler<Errors>::start_value_bins() {
  const std::size_t N = data_.N, R = data_.R_cont;
  if (N == 0 || R == 0 || z_col_.empty()) return;
  value_bins_ = std::min(N, kMaxValueBins);
  value_bin_.assign(N * R, 0);
  bin_low_.assign(value_bins_ * R, 0.0);
  std::vector<int> order;
  for (std::size_t r = 0; r < R; ++r) {
    if (!z_complete_[r]) continue;
    const double* z = z_col_.data() + r * N;
    const int* by_value = nullptr;
    if (!z_order_.empty()) {
      by_value = z_order_.data() + r * N;
    } else {
      order.resize(N);
      for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<int>(i);
      std::sort(order.begin(), order.end(), [z](int a, int b) { return z[a] < z[b]; });
      by_value = order.data();
    }
    bin_values(z, N, by_value, value_bin_.data() + r * N, bin_low_.data() + r * value_bins_);
  }
}

// Tree m of ensemble j's leaves (value and list, in map order) and the blocks of their lists:
// whole lists in the plain chain, blocks of kBlock entries when the chain sums in blocks.
template <class Errors>
void sampler<Errors>::lay_out_blocks(int j, int m) {
  tree& t = trees_[j][m];
  pass_leaves_.clear();
  pass_blocks_.clear();
  pass_work_ = 0;
  for (const auto& [nid, obs] : ss_train_[j][m]) {
    quorvane::add_list_blocks(pass_blocks_, pass_leaves_.size(), obs.size(), blocks_.blocked());
    pass_leaves_.push_back({nid, t.get_ptr(nid)->mu, obs.data()});
    pass_work_ += obs.size();
  }
  block_sums_.resize(pass_blocks_.size());
  block_drift_.assign(pass_blocks_.size(), 0);
}

// task(k) for every block of pass_blocks_: on the chain's threads when `threaded` (the
// blocks then write disjoint memory), else in order on this thread.
template <class Errors>
template <class Task>
void sampler<Errors>::run_blocks(bool threaded, const Task& task) {
  if (threaded) {
    blocks_.run(pass_blocks_.size(), pass_work_, task);
  } else {
    for (std::size_t k = 0; k < pass_blocks_.size(); ++k) task(k);
  }
}

namespace {

// The sums of every leaf of `leaves`: its blocks' sums (from zero) added in block order.
template <class Leaves>
void add_up_blocks(const Leaves& leaves, const std::vector<quorvane::list_block>& blocks,
                   const leaf_sums& parts, leaf_sums& out) {
  out.clear();
  std::size_t k = 0;
  for (std::size_t l = 0; l < leaves.size(); ++l) {
    leaf_sum s{leaves[l].id, 0.0, 0.0};
    for (; k < blocks.size() && blocks[k].list == l; ++k) {
      s.xx += parts[k].xx;
      s.xr += parts[k].xr;
    }
    out.push_back(s);
  }
}

bool any_drift(const std::vector<char>& drift) {
  return std::find(drift.begin(), drift.end(), 1) != drift.end();
}

}  // namespace

// The blocks run in order on this thread: the leaves' lists interleave over the
// observations (threads would write to the same cache lines) and subjects of several
// observations share their residual sums. Most trees come out and go back through the
// combined pass, which splits the observations themselves over the threads.
template <class Errors>
template <bool Single>
void sampler<Errors>::take_out_pass(int j, int m) {
  const std::size_t N = data_.N;
  const column_state c{x_col_.data() + j * N, data_.y, data_.subj_id, fit_.data(), rp_.data(),
                       coef_.data() + j * N, r_sum_.data(), r2_sum_.data()};
  double* terms = xr_terms_.data();
  lay_out_blocks(j, m);
  run_blocks(false, [&](std::size_t k) {
    const quorvane::list_block& b = pass_blocks_[k];
    const pass_leaf& leaf = pass_leaves_[b.list];
    const double mu = leaf.mu;
    // The leaf's sums of x^2 and x * (new partial residual), as the moves would form them.
    double xx = 0.0;
    double xr = 0.0;
    bool drifted = false;
    for (const int *o = leaf.obs + b.from, *end = o + b.size; o != end; ++o) {
      const int i = *o;
      const double xj = c.x[i];
      const double r = move_value<Single, true>(c, i, mu, xj);
      if constexpr (Errors::checks_residuals) drifted |= residual_drifted(r, c.y[i], c.fit[i]);
      if constexpr (Errors::sums_leaves) {
        const double term = xj * r;
        terms[i] = term;
        xx += xj * xj;
        xr += term;
      }
    }
    block_sums_[k] = {leaf.id, xx, xr};
    block_drift_[k] = drifted;
  });
  if constexpr (Errors::sums_leaves) {
    add_up_blocks(pass_leaves_, pass_blocks_, block_sums_, leaf_sums_);
  } else {
    leaf_sums_.clear();
  }
  if (any_drift(block_drift_)) throw std::runtime_error(kRemoveDrift);
}

template <class Errors>
template <bool Single>
void sampler<Errors>::put_back_pass(int j, int m) {
  const std::size_t N = data_.N;
  const column_state c{x_col_.data() + j * N, data_.y, data_.subj_id, fit_.data(), rp_.data(),
                       coef_.data() + j * N, r_sum_.data(), r2_sum_.data()};
  lay_out_blocks(j, m);
  run_blocks(false, [&](std::size_t k) {
    const quorvane::list_block& b = pass_blocks_[k];
    const pass_leaf& leaf = pass_leaves_[b.list];
    bool drifted = false;
    for (const int *o = leaf.obs + b.from, *end = o + b.size; o != end; ++o) {
      const int i = *o;
      move_value<Single, false>(c, i, leaf.mu, c.x[i]);
      if constexpr (Errors::checks_residuals) {
        drifted |= residual_drifted(c.rp[i], c.y[i], c.fit[i]);
      }
    }
    block_drift_[k] = drifted;
  });
  if (any_drift(block_drift_)) throw std::runtime_error(kRestoreDrift);
}

// Tree m goes back and tree m + 1 of the same ensemble comes out. Every observation, in
// index order, is put back and taken out with its state in registers (memory read and written
// front to back), the two trees' values read through their leaf labels (or spread over the
// observations first when a tree is not labelled); then tree m + 1's leaf sums are formed in
// the order of its leaves' lists, as taking it out alone would form them. A drift found while
// putting back is reported before one found while taking out, as two separate passes would.
template <class Errors>
void sampler<Errors>::swap_pass(int j, int m) {
  const pass_timer timer(clock_, pass_clock::tree_pass);
  if (labelled(j, m) && labelled(j, m + 1)) {
    index_values(trees_[j][m], ss_train_[j][m], value_of_done_);
    index_values(trees_[j][m + 1], ss_train_[j][m + 1], value_of_next_);
    swap_observations(j, tree_values<true>{leaf_labels(j, m), value_of_done_.data()},
                      tree_values<true>{leaf_labels(j, m + 1), value_of_next_.data()});
  } else {
    value_of_done_.resize(data_.N);
    value_of_next_.resize(data_.N);
    // One tree per thread: the leaves of one tree interleave over the observations, so
    // threads spreading blocks of them would keep writing to the same cache lines.
    blocks_.run(2, 2 * data_.N, [&](std::size_t k) {
      spread_values(j, m + static_cast<int>(k), k == 0 ? value_of_done_ : value_of_next_);
    });
    swap_observations(j, tree_values<false>{nullptr, value_of_done_.data()},
                      tree_values<false>{nullptr, value_of_next_.data()});
  }
  if constexpr (Errors::sums_leaves) {
    sum_leaves_from_terms(j, m + 1);
    // The sums of x^2 are the ones kept for the tree's leaves.
    const std::vector<std::pair<int, double>>& leaf_xx =
        leaf_xx_[static_cast<std::size_t>(j) * M_ + m + 1];
    for (std::size_t l = 0; l < leaf_sums_.size(); ++l) leaf_sums_[l].xx = leaf_xx[l].second;
  }
}

// Leaf sums (of x * r only) of tree m of ensemble j from the products x * r a pass left in
// xr_terms_, over each leaf's list in order, by blocks of it.
template <class Errors>
void sampler<Errors>::sum_leaves_from_terms(int j, int m) {
  const double* terms = xr_terms_.data();
  lay_out_blocks(j, m);
  run_blocks(true, [&](std::size_t k) {
    const quorvane::list_block& b = pass_blocks_[k];
    const int* list = pass_leaves_[b.list].obs + b.from;
    const std::size_t n = b.size;
    double xr = 0.0;
    std::size_t e = 0;
    for (; e + 4 <= n; e += 4) {
      xr += terms[list[e]];
      xr += terms[list[e + 1]];
      xr += terms[list[e + 2]];
      xr += terms[list[e + 3]];
    }
    for (; e < n; ++e) xr += terms[list[e]];
    block_sums_[k] = {pass_leaves_[b.list].id, 0.0, xr};
  });
  add_up_blocks(pass_leaves_, pass_blocks_, block_sums_, leaf_sums_);
}

template <class Errors>
template <class Values>
void sampler<Errors>::swap_observations(int j, Values done, Values next) {
  const std::size_t N = data_.N;
  const swap_columns c{x_col_.data() + j * N, data_.y,      fit_.data(),      rp_.data(),
                       coef_.data() + j * N,  r2_sum_.data(), xr_terms_.data(), N};
  constexpr bool check = Errors::checks_residuals, sums = Errors::sums_leaves;
  drift_flags drift;
  if (blocks_.threads() == 1 || N < 2 * quorvane::kBlock) {
    swap_range<check, sums>(c, done, next, 0, N, drift);
  } else {
    // Every observation on its own: blocks of observations over the threads.
    std::vector<drift_flags> block_drift(quorvane::blocks_of(N));
    blocks_.run(block_drift.size(), N, [&](std::size_t k) {
      const std::size_t from = k * quorvane::kBlock;
      swap_range<check, sums>(c, done, next, from, std::min(N, from + quorvane::kBlock),
                              block_drift[k]);
    });
    for (const drift_flags& d : block_drift) {
      drift.restore |= d.restore;
      drift.remove |= d.remove;
    }
  }
  if (drift.restore) throw std::runtime_error(kRestoreDrift);
  if (drift.remove) throw std::runtime_error(kRemoveDrift);
}

// ---- leaf labels ---------------------------------------------------------------------------
//
// When every subject is one observation, each training observation carries, per tree, the id
// of the leaf it reaches (while the tree's ids fit in 16 bits and the labels' memory stays
// modest), so that putting trees back and taking them out reads a tree's values through a
// table instead of spreading them over the observations first. Labels follow the maps: they
// are rewritten whenever a tree's map changes.

// What the combined pass keeps per tree follows its map: the leaf labels and each leaf's sum
// of the squared covariate (by leaf id, added in the order of the leaf's list). After a move
// only the labels of the leaves it made are rewritten: those of node `changed` or its two
// children (every move changes the leaves at one node or just below it; changed = 0 rewrites
// them all). The sums of x^2 come from the move when it formed them (every accepted move
// under independent errors does, each over its list in order), else from the lists.
template <class Errors>
void sampler<Errors>::leaves_changed(int j, int m, int changed, const leaf_sums* sums) {
  label_leaves(j, m, changed);
  if (!Errors::sums_leaves || !single_obs_subjects_) return;
  std::vector<std::pair<int, double>>& leaf_xx = leaf_xx_[static_cast<std::size_t>(j) * M_ + m];
  leaf_xx.clear();
  if (sums != nullptr) {
    for (const leaf_sum& s : *sums) leaf_xx.emplace_back(s.id, s.xx);
    return;
  }
  const double* x = x_col_.data() + static_cast<std::size_t>(j) * data_.N;
  lay_out_blocks(j, m);
  run_blocks(true, [&](std::size_t k) {
    const quorvane::list_block& b = pass_blocks_[k];
    double xx = 0.0;
    for (const int *o = pass_leaves_[b.list].obs + b.from, *end = o + b.size; o != end; ++o) {
      xx += x[*o] * x[*o];
    }
    block_sums_[k] = {pass_leaves_[b.list].id, xx, 0.0};
  });
  leaf_sums sums_xx;
  add_up_blocks(pass_leaves_, pass_blocks_, block_sums_, sums_xx);
  for (const leaf_sum& s : sums_xx) leaf_xx.emplace_back(s.id, s.xx);
}

template <class Errors>
void sampler<Errors>::start_leaf_labels() {
  const std::size_t trees = static_cast<std::size_t>(p_) * M_;
  const std::size_t bytes = trees * data_.N * sizeof(std::uint16_t);
  use_labels_ = single_obs_subjects_ && bytes <= kLabelBytes && leaf_labels_allowed;
  if (use_labels_) {
    labels_.assign(trees * data_.N, 0);
    label_ok_.assign(trees, 0);
  }
  leaf_xx_.assign(trees, {});
  for (int j = 0; j < p_; ++j) {
    for (int m = 0; m < M_; ++m) leaves_changed(j, m);
  }
}

template <class Errors>
void sampler<Errors>::label_leaves(int j, int m, int changed) {
  if (!use_labels_) return;
  const std::size_t k = static_cast<std::size_t>(j) * M_ + m;
  const suff_stat_map& ss = ss_train_[j][m];
  const bool was_ok = label_ok_[k] != 0;
  label_ok_[k] = !ss.empty() && ss.rbegin()->first <= kMaxLabel && ss.begin()->first >= 0;
  if (!label_ok_[k]) return;
  std::uint16_t* label = labels_.data() + k * data_.N;
  const auto write = [label](int nid, const std::vector<int>& obs) {
    const auto id = static_cast<std::uint16_t>(nid);
    for (int i : obs) label[i] = id;
  };
  if (changed == 0 || !was_ok) {
    for (const auto& [nid, obs] : ss) write(nid, obs);
    return;
  }
  for (int nid : {changed, 2 * changed, 2 * changed + 1}) {
    const auto leaf = ss.find(nid);
    if (leaf != ss.end()) write(nid, leaf->second);
  }
}

template <class Errors>
bool sampler<Errors>::labelled(int j, int m) const {
  return use_labels_ && label_ok_[static_cast<std::size_t>(j) * M_ + m] != 0;
}

template <class Errors>
const std::uint16_t* sampler<Errors>::leaf_labels(int j, int m) const {
  return labels_.data() + (static_cast<std::size_t>(j) * M_ + m) * data_.N;
}

template <class Errors>
void sampler<Errors>::remove_tree(int j, int m) {
  if (lean_) {
    lean_pass(j, -1, m);
  } else if (single_obs_subjects_) {
    take_out_pass<true>(j, m);
  } else {
    take_out_pass<false>(j, m);
  }
  if (track_test_) add_testing_contribution(j, m, -1.0);
}

template <class Errors>
void sampler<Errors>::restore_tree(int j, int m) {
  if (lean_) {
    lean_pass(j, m, -1);
  } else if (single_obs_subjects_) {
    put_back_pass<true>(j, m);
  } else {
    put_back_pass<false>(j, m);
  }
  if (track_test_) add_testing_contribution(j, m, 1.0);
}

template <class Errors>
void sampler<Errors>::restore_and_remove_next(int j, int m) {
  if (!single_obs_subjects_) {
    restore_tree(j, m);
    remove_tree(j, m + 1);
    return;
  }
  if (lean_) {
    lean_pass(j, m, m + 1);
  } else {
    swap_pass(j, m);
  }
  if (track_test_) {
    add_testing_contribution(j, m, 1.0);
    add_testing_contribution(j, m + 1, -1.0);
  }
}

template <class Errors>
void sampler<Errors>::add_testing_contribution(int j, int m, double sign) {
  tree& t = trees_[j][m];
  const double* x = data_.x_test;
  double* coef_j = coef_test_.data() + static_cast<std::size_t>(j) * data_.N_test;
  for (auto& [nid, obs] : ss_test_[j][m]) {
    double mu = t.get_ptr(nid)->mu;
    for (int i : obs) {
      if (sign > 0) {
        fit_test_[i] += mu * x[j + p_ * i];
        coef_j[i] += mu;
      } else {
        fit_test_[i] -= mu * x[j + p_ * i];
        coef_j[i] -= mu;
      }
    }
  }
}

// From the first sampling iteration on the testing fits follow the trees; they start from
// the trees as they stand.
template <class Errors>
void sampler<Errors>::start_testing_fits() {
  for (int j = 0; j < p_; ++j) {
    for (int m = 0; m < M_; ++m) add_testing_contribution(j, m, 1.0);
  }
}

void allow_leaf_labels(bool allow) { leaf_labels_allowed = allow; }

void allow_wide_lanes(bool allow) {
#ifdef QUORVANE_WIDE
  wide_lanes_allowed = allow;
#else
  (void)allow;
#endif
}

bool wide_gathers_available() {
#ifdef QUORVANE_WIDE
  static const bool has_avx512 = __builtin_cpu_supports("avx512f");
  return has_avx512 && wide_lanes_allowed;
#else
  return false;
#endif
}

#define QUORVANE_PASS_MEMBERS(Errors)                                                        \
  template void sampler<Errors>::lay_out_columns();                                         \
  template void sampler<Errors>::leaves_changed(int, int, int, const leaf_sums*);           \
  template void sampler<Errors>::remove_tree(int, int);                                     \
  template void sampler<Errors>::restore_tree(int, int);                                    \
  template void sampler<Errors>::restore_and_remove_next(int, int);                         \
  template void sampler<Errors>::start_value_bins();                                        \
  template void sampler<Errors>::add_testing_contribution(int, int, double);                \
  template void sampler<Errors>::start_testing_fits();                                      \
  template void sampler<Errors>::sum_leaves_from_terms(int, int);                           \
  template void sampler<Errors>::spread_values(int, int, std::vector<double>&);             \
  template bool sampler<Errors>::labelled(int, int) const;                                  \
  template const std::uint16_t* sampler<Errors>::leaf_labels(int, int) const;

QUORVANE_PASS_MEMBERS(independent_errors)
QUORVANE_PASS_MEMBERS(compound_symmetry)
