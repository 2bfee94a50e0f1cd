// Leaf precision and linear term of one tree, its log integrated likelihood and the joint
// draw of its leaf values.
//
// Under independent errors, and under compound symmetry when no subject has observations in
// two leaves, P is diagonal, and so are the posterior precision K = P + I / sigma_mu^2 and its
// Cholesky factor. That case works on the diagonal alone, with the same floating-point
// operations that a dense factorisation and triangular solves of K perform on a diagonal
// matrix, so values, failures and draws agree with the dense route. A subject whose
// observations lie in several leaves couples those leaves through its block of the inverse
// covariance; P then has off-diagonal entries and K is factorised densely.
#include "likelihood/leaf.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using leaf_detail::covariate;
using leaf_detail::floored;
using leaf_detail::kRidge;
// Added once more when the first factorisation fails.
constexpr double kRetryRidge = 1e-6;

// Row l of P and Theta from a leaf's sums (a, b): P(l,l) = max(a, 1e-10) * scale,
// Theta(l) = b * scale.

void set_row(arma::mat& P, arma::vec& Theta, arma::uword l, double a, double b, double scale) {
  P(l, l) = floored(a) * scale;
  Theta(l) = b * scale;
}

// Fills P, Theta and the leaf map from the per-leaf sums (a, b) that sums_of returns for
// a leaf's observation list: P(l,l) = max(a, 1e-10) * scale, Theta(l) = b * scale, rows in
// increasing leaf id.
template <typename SumsOf>
void fill_p_theta(const suff_stat_map& ss, double scale, arma::mat& P, arma::vec& Theta,
                  std::map<int, int>& leaf_map, SumsOf sums_of) {
  const arma::uword L = ss.size();
  P.zeros(L, L);
  Theta.zeros(L);
  leaf_map.clear();
  int l = 0;
  for (const auto& [id, obs] : ss) {
    auto [a, b] = sums_of(obs);
    set_row(P, Theta, l, a, b, scale);
    leaf_map[id] = l;
    ++l;
  }
}

// Compound symmetry: subject s with n_s observations has the inverse covariance block
// (I - c_s 11') / (sigma^2 (1 - rho)) with c_s = rho / (1 + (n_s - 1) rho), over all of its
// observations. With X the design of one tree (x_ij of observation i in the column of its
// leaf) and r the partial residuals, P = X' Sigma^-1 X and Theta = X' Sigma^-1 r are, up to
// the factor 1 / (sigma^2 (1 - rho)),
//   P(l,l)   = sum over the subjects in leaf l of  Sxx_sl - c_s Sx_sl^2,
//   P(l,m)   = - sum over the subjects in both leaves of  c_s Sx_sl Sx_sm      (l != m),
//   Theta(l) = sum over the subjects in leaf l of  Sxr_sl - c_s Sx_sl R_s,
// where Sx_sl, Sxx_sl, Sxr_sl sum x, x^2 and x r over subject s's observations in leaf l and
// R_s sums r over all of subject s's observations (the running per-subject residual sum).

// c_s Sx_sl, written so that a subject with one observation weighs x^2 / sigma^2 exactly.
double shared_weight(double rho, int n_s, double sx) {
  return rho / (n_s * rho + (1.0 - rho)) * sx;
}

// Per-subject sums over the observations of one leaf. Only the subjects present in the leaf
// are touched and reset, in the order of their first observation in the leaf's list, so a
// leaf costs its own observations and not a sweep over all subjects. A subject that also has
// observations in other leaves leaves a share (its Sx_sl and c_s Sx_sl) behind, chained to
// its share in the previous leaf, for the coupling terms.
class subject_sums {
 public:
  explicit subject_sums(int n)
      : count_(n, 0), last_share_(n, -1), sx_(n, 0.0), sxx_(n, 0.0), sxr_(n, 0.0) {}

  // (a, b) = (P(l,l), Theta(l)) of the leaf of row `row` without the common factor.
  std::pair<double, double> leaf(const std::vector<int>& obs, int row, int j, double rho,
                                 const data_info& di) {
    for (int i : obs) {
      const int s = di.subj_id[i];
      const double xv = covariate(di, j, i);
      if (count_[s] == 0) touched_.push_back(s);
      count_[s] += 1;
      sxr_[s] += xv * di.rp[i];
      sx_[s] += xv;
      sxx_[s] += xv * xv;
    }
    double a = 0.0;
    double b = 0.0;
    for (int s : touched_) {
      const double w = shared_weight(rho, di.ni[s], sx_[s]);
      const double h = sxx_[s] - sx_[s] * w;  // >= 0: Sx^2 <= k Sxx and c_s k < 1
      if (h > 0) a += h;
      b += sxr_[s] - w * di.r_sum[s];
      if (count_[s] < di.ni[s]) {
        shares_.push_back({row, last_share_[s], sx_[s], w});
        last_share_[s] = static_cast<int>(shares_.size()) - 1;
      }
      count_[s] = 0;
      sx_[s] = sxx_[s] = sxr_[s] = 0.0;
    }
    touched_.clear();
    return {a, b};
  }

  // The off-diagonal entries of P, scaled: every pair of leaves that share a subject.
  // Both triangles receive the same terms in the same order, so P stays exactly symmetric.
  void couple(arma::mat& P, double scale) const {
    for (const share& later : shares_) {
      for (int e = later.previous; e >= 0; e = shares_[e].previous) {
        const double v = shares_[e].w * later.sx * scale;
        P.at(shares_[e].row, later.row) -= v;
        P.at(later.row, shares_[e].row) -= v;
      }
    }
  }

 private:
  struct share {
    int row;
    int previous;  // the same subject's share in an earlier leaf, or -1
    double sx;     // Sx_sl
    double w;      // c_s Sx_sl
  };
  std::vector<int> count_, last_share_;
  std::vector<double> sx_, sxx_, sxr_;
  std::vector<int> touched_;
  std::vector<share> shares_;
};

// Diagonal of K = P + I / sigma_mu^2 + ridge for P = diag(p), built in the order a dense K
// would be.
arma::vec posterior_precision(const arma::vec& p, const tree_prior_info& tree_pi) {
  arma::vec k = p;
  k += 1.0 / (tree_pi.sigma_mu * tree_pi.sigma_mu);
  k += kRidge;
  return k;
}

// Diagonal of the Cholesky factor of diag(k), with one retry on k + 1e-6. A dense
// factorisation of a diagonal matrix fails exactly when a pivot is not positive or is NaN.
arma::vec cholesky_diagonal(arma::vec k, const char* failure) {
  auto factorises = [](const arma::vec& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return x > 0.0; });
  };
  if (!factorises(k)) {
    k += kRetryRidge;
    if (!factorises(k)) throw std::runtime_error(failure);
  }
  return arma::sqrt(k);
}

// Lower Cholesky factor of K = P + I / sigma_mu^2 + ridge for a P with off-diagonal
// entries, with one retry on K + 1e-6 I. A K that is not finite does not factorise.
arma::mat cholesky_dense(const arma::mat& P, const tree_prior_info& tree_pi, const char* failure) {
  arma::mat K = P;
  K.diag() += 1.0 / (tree_pi.sigma_mu * tree_pi.sigma_mu);
  K.diag() += kRidge;
  arma::mat L;
  if (!K.is_finite()) throw std::runtime_error(failure);
  if (!arma::chol(L, K, "lower")) {
    K.diag() += kRetryRidge;
    if (!arma::chol(L, K, "lower")) throw std::runtime_error(failure);
  }
  return L;
}

// Solves with a triangular factor; K's diagonal is at least 1 / sigma_mu^2, so no
// conditioning check is needed.
arma::vec solve_lower(const arma::mat& L, const arma::vec& b) {
  return arma::solve(arma::trimatl(L), b, arma::solve_opts::fast);
}
arma::vec solve_upper(const arma::mat& U, const arma::vec& b) {
  return arma::solve(arma::trimatu(U), b, arma::solve_opts::fast);
}

// Leaf k of leaf_map (or of sums), in increasing id, gets mean(k) + noise(k).
void store_leaf_values(tree& t, const std::map<int, int>& leaf_map, const arma::vec& mean,
                       const arma::vec& noise) {
  int k = 0;
  for (const auto& entry : leaf_map) {
    t.get_ptr(entry.first)->mu = mean(k) + noise(k);
    ++k;
  }
}

void store_leaf_values(tree& t, const leaf_sums& sums, const arma::vec& mean,
                       const arma::vec& noise) {
  int k = 0;
  for (const leaf_sum& s : sums) {
    t.get_ptr(s.id)->mu = mean(k) + noise(k);
    ++k;
  }
}

// The log integrated likelihood for a diagonal P = diag(p); prior_norm = L log sigma_mu.
double lil_diagonal(const arma::vec& p, const arma::vec& Theta, const tree_prior_info& tree_pi,
                    double prior_norm, const char* failure) {
  const arma::vec chol_diag = cholesky_diagonal(posterior_precision(p, tree_pi), failure);
  const double log_det_half = arma::sum(arma::log(chol_diag));
  const arma::vec v = Theta / chol_diag;
  return -0.5 * (2.0 * log_det_half - arma::dot(v, v)) - prior_norm;
}

// The leaf values' posterior mean and noise for a diagonal P = diag(p); L standard normals.
void draw_diagonal(const arma::vec& p, const arma::vec& Theta, const tree_prior_info& tree_pi,
                   const char* failure, arma::vec& mean, arma::vec& noise) {
  const arma::vec chol_diag = cholesky_diagonal(posterior_precision(p, tree_pi), failure);
  mean = (Theta / chol_diag) / chol_diag;
  // Dense triangular solves carry a non-finite entry into every other row; so do we.
  if (!mean.is_finite()) mean.fill(std::numeric_limits<double>::quiet_NaN());
  const arma::vec z = arma::randn<arma::vec>(Theta.n_elem);
  noise = z / chol_diag;  // covariance K^-1
}

constexpr const char* kLilFailure = "[compute_lil_safe]: chol failed";
constexpr const char* kDrawFailure = "[draw_mu_safe]: chol failed";

double leaf_prior_norm(const arma::vec& Theta, const tree_prior_info& tree_pi) {
  return static_cast<double>(Theta.n_elem) * std::log(tree_pi.sigma_mu);
}

}  // namespace

void add_to_leaf_sum(leaf_sum& s, const std::vector<int>& obs, int j, const data_info& di) {
  add_to_leaf_sum(s, obs.data(), obs.size(), j, di);
}

namespace {

// One sweep over obs[0, n), adding to s.
void add_in_one_sweep(leaf_sum& s, const int* obs, std::size_t n, int j, const data_info& di) {
  double a = s.xx;
  double b = s.xr;
  const double* rp = di.rp;
  if (di.x_by_var != nullptr && di.xr_terms != nullptr) {
    const double* x = di.x_by_var + static_cast<std::size_t>(j) * di.N;
    const double* terms = di.xr_terms;
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2) {
      const double x0 = x[obs[k]], x1 = x[obs[k + 1]];
      const double t0 = terms[obs[k]], t1 = terms[obs[k + 1]];
      a += x0 * x0;
      b += t0;
      a += x1 * x1;
      b += t1;
    }
    for (; k < n; ++k) {
      const int i = obs[k];
      const double xv = x[i];
      a += xv * xv;
      b += terms[i];
    }
  } else if (di.x_by_var != nullptr) {
    const double* x = di.x_by_var + static_cast<std::size_t>(j) * di.N;
    for (std::size_t k = 0; k < n; ++k) {
      const int i = obs[k];
      const double xv = x[i];
      a += xv * xv;
      b += xv * rp[i];
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      const int i = obs[k];
      const double xv = covariate(di, j, i);
      a += xv * xv;
      b += xv * rp[i];
    }
  }
  s.xx = a;
  s.xr = b;
}

}  // namespace

bool sums_in_blocks(const data_info& di, std::size_t n) {
  return di.blocks != nullptr && di.blocks->blocked() && n > quorvane::kBlock;
}

// In blocks: each block's sums from zero (on the chain's threads), added to s in block
// order. A list of one block is one sweep either way.
void add_to_leaf_sum(leaf_sum& s, const int* obs, std::size_t n, int j, const data_info& di) {
  if (!sums_in_blocks(di, n)) return add_in_one_sweep(s, obs, n, j, di);
  std::vector<leaf_sum> parts(quorvane::blocks_of(n), leaf_sum{s.id, 0.0, 0.0});
  di.blocks->run(parts.size(), n, [&](std::size_t k) {
    const std::size_t from = k * quorvane::kBlock;
    add_in_one_sweep(parts[k], obs + from, std::min(quorvane::kBlock, n - from), j, di);
  });
  for (const leaf_sum& part : parts) {
    s.xx += part.xx;
    s.xr += part.xr;
  }
}

bool left_of_rule_serves(const rule_t& rule, const data_info& di) {
  return rule.is_axis_aligned && !rule.is_categorical && di.z_cont_by_var != nullptr &&
         di.z_cont_complete != nullptr && di.z_cont_complete[rule.aa_var] != 0 &&
         std::isfinite(rule.c) && di.x_by_var != nullptr;
}

namespace {

// Observation i's terms added to count, xx and xr when rule (c > z) sends it left; a right
// observation adds exactly zero.
inline __attribute__((always_inline)) void add_if_left(int i, const double* z, double c,
                                                       const double* x, const double* rp,
                                                       std::size_t& count, double& xx,
                                                       double& xr) {
  const bool left = c > z[i];
  const double xv = x[i];
  count += left;
  xx += left ? xv * xv : 0.0;
  xr += left ? xv * rp[i] : 0.0;
}

// The left observations of list[0, n) in one sweep, added to s; returns their count.
std::size_t left_in_one_sweep(leaf_sum& s, const int* list, std::size_t n, const double* z,
                              double c, const double* x, const double* rp) {
  std::size_t count = 0;
  double xx = s.xx, xr = s.xr;
  for (std::size_t k = 0; k < n; ++k) add_if_left(list[k], z, c, x, rp, count, xx, xr);
  s.xx = xx;
  s.xr = xr;
  return count;
}

// The same from zero in four lanes (positions k mod 4), added (0 + 1) + (2 + 3), so that a
// block is not held up by one chain of additions.
std::size_t left_in_lanes(leaf_sum& s, const int* list, std::size_t n, const double* z,
                          double c, const double* x, const double* rp) {
  std::size_t count = 0;
  double xx0 = 0.0, xx1 = 0.0, xx2 = 0.0, xx3 = 0.0, xr0 = 0.0, xr1 = 0.0, xr2 = 0.0, xr3 = 0.0;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    add_if_left(list[k], z, c, x, rp, count, xx0, xr0);
    add_if_left(list[k + 1], z, c, x, rp, count, xx1, xr1);
    add_if_left(list[k + 2], z, c, x, rp, count, xx2, xr2);
    add_if_left(list[k + 3], z, c, x, rp, count, xx3, xr3);
  }
  if (k < n) add_if_left(list[k], z, c, x, rp, count, xx0, xr0);
  if (k + 1 < n) add_if_left(list[k + 1], z, c, x, rp, count, xx1, xr1);
  if (k + 2 < n) add_if_left(list[k + 2], z, c, x, rp, count, xx2, xr2);
  s.xx = (xx0 + xx1) + (xx2 + xx3);
  s.xr = (xr0 + xr1) + (xr2 + xr3);
  return count;
}

}  // namespace

std::size_t left_of_rule(leaf_sum& s, const int* a, std::size_t na, const int* b,
                         std::size_t nb, const rule_t& rule, int j, const data_info& di) {
  const std::size_t n = na + nb;
  const double* z = di.z_cont_by_var + static_cast<std::size_t>(rule.aa_var) * di.N;
  const double* x = di.x_by_var + static_cast<std::size_t>(j) * di.N;
  const double c = rule.c;
  if (!sums_in_blocks(di, n)) {
    return left_in_one_sweep(s, a, na, z, c, x, di.rp) + left_in_one_sweep(s, b, nb, z, c, x, di.rp);
  }
  // A block that straddles the two lists sums its stretch of a, then of b, each in lanes.
  struct part {
    std::size_t count;
    leaf_sum sums;
  };
  std::vector<part> parts(quorvane::blocks_of(n));
  di.blocks->run(parts.size(), n, [&](std::size_t k) {
    const std::size_t from = k * quorvane::kBlock, to = std::min(from + quorvane::kBlock, n);
    part& p = parts[k];
    p.sums = leaf_sum{s.id, 0.0, 0.0};
    p.count = 0;
    if (from < na) {
      p.count += left_in_lanes(p.sums, a + from, std::min(to, na) - from, z, c, x, di.rp);
    }
    if (to > na) {
      leaf_sum tail{s.id, 0.0, 0.0};
      const std::size_t begin = std::max(from, na) - na;
      p.count += left_in_lanes(tail, b + begin, to - na - begin, z, c, x, di.rp);
      p.sums.xx += tail.xx;
      p.sums.xr += tail.xr;
    }
  });
  std::size_t count = 0;
  for (const part& p : parts) {
    count += p.count;
    s.xx += p.sums.xx;
    s.xr += p.sums.xr;
  }
  return count;
}

void compute_p_theta_ind(const leaf_sums& sums, arma::mat& P, arma::vec& Theta,
                         std::map<int, int>& leaf_map, double sigma) {
  const double scale = 1.0 / (sigma * sigma);
  const arma::uword L = sums.size();
  P.zeros(L, L);
  Theta.zeros(L);
  leaf_map.clear();
  int l = 0;
  for (const leaf_sum& s : sums) {
    set_row(P, Theta, l, s.xx, s.xr, scale);
    leaf_map.emplace_hint(leaf_map.end(), s.id, l);
    ++l;
  }
}

void compute_p_theta_diagonal(const leaf_sums& sums, arma::vec& p, arma::vec& Theta,
                              double sigma) {
  const double scale = 1.0 / (sigma * sigma);
  const arma::uword L = sums.size();
  p.set_size(L);
  Theta.set_size(L);
  arma::uword l = 0;
  for (const leaf_sum& s : sums) {
    p(l) = floored(s.xx) * scale;
    Theta(l) = s.xr * scale;
    ++l;
  }
}

void compute_p_theta_ind(int j, arma::mat& P, arma::vec& Theta, std::map<int, int>& leaf_map,
                         const suff_stat_map& ss, double sigma, const data_info& di) {
  leaf_sums sums;
  sums.reserve(ss.size());
  for (const auto& [id, obs] : ss) {
    sums.push_back({id, 0.0, 0.0});
    add_to_leaf_sum(sums.back(), obs, j, di);
  }
  compute_p_theta_ind(sums, P, Theta, leaf_map, sigma);
}

void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, std::map<int, int>& leaf_map,
                        const suff_stat_map& ss, double rho, double sigma, const data_info& di) {
  const double scale = 1.0 / (sigma * sigma * (1.0 - rho));
  subject_sums sums(di.n);
  int row = 0;
  fill_p_theta(ss, scale, P, Theta, leaf_map,
               [&](const std::vector<int>& obs) { return sums.leaf(obs, row++, j, rho, di); });
  sums.couple(P, scale);
}

double compute_lil_safe(const arma::mat& P, const arma::vec& Theta,
                        const tree_prior_info& tree_pi) {
  // The leaf prior's normalising constant, sigma_mu^-L: trees with different numbers of
  // leaves are compared, so it is part of the likelihood of the tree.
  const double prior_norm = leaf_prior_norm(Theta, tree_pi);
  if (!P.is_diagmat()) {
    const arma::mat L = cholesky_dense(P, tree_pi, kLilFailure);
    const arma::vec v = solve_lower(L, Theta);
    return -0.5 * (2.0 * arma::sum(arma::log(L.diag())) - arma::dot(v, v)) - prior_norm;
  }
  return lil_diagonal(P.diag(), Theta, tree_pi, prior_norm, kLilFailure);
}

double compute_lil_diagonal(const arma::vec& p, const arma::vec& Theta,
                            const tree_prior_info& tree_pi) {
  return lil_diagonal(p, Theta, tree_pi, leaf_prior_norm(Theta, tree_pi), kLilFailure);
}

void draw_leaves_dense(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi,
                       arma::vec& mean, arma::vec& noise) {
  // mean K^-1 Theta through K = L L'; noise L'^-1 z has covariance K^-1.
  const arma::mat L = cholesky_dense(P, tree_pi, kDrawFailure);
  const arma::mat U = L.t();
  mean = solve_upper(U, solve_lower(L, Theta));
  const arma::vec z = arma::randn<arma::vec>(Theta.n_elem);
  noise = solve_upper(U, z);
}

void draw_mu_safe(tree& t, const arma::mat& P, const arma::vec& Theta,
                  const std::map<int, int>& leaf_map, const tree_prior_info& tree_pi) {
  arma::vec mean, noise;
  if (!P.is_diagmat()) {
    draw_leaves_dense(P, Theta, tree_pi, mean, noise);
  } else {
    draw_diagonal(P.diag(), Theta, tree_pi, kDrawFailure, mean, noise);
  }
  store_leaf_values(t, leaf_map, mean, noise);
}

void draw_mu_diagonal(tree& t, const arma::vec& p, const arma::vec& Theta, const leaf_sums& sums,
                      const tree_prior_info& tree_pi) {
  arma::vec mean, noise;
  draw_diagonal(p, Theta, tree_pi, kDrawFailure, mean, noise);
  store_leaf_values(t, sums, mean, noise);
}
