// Leaf precision and linear term of one tree, its log integrated likelihood and the joint
// draw of its leaf values.
//
// P is diagonal by construction, so the posterior precision K = P + I / sigma_mu^2 and its
// Cholesky factor are diagonal too. Everything below works on the diagonal alone, with the
// same floating-point operations that a dense factorisation and triangular solves of K
// perform on a diagonal matrix, so values, failures and draws agree with the dense route.
#include "likelihood/leaf.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Sums of x^2 (a) and x * rp (b) over a leaf below this floor count as this floor, so that
// an empty leaf or a zero covariate column still has a positive data precision.
constexpr double kMinLeafPrecision = 1e-10;
// Always added to the diagonal of K.
constexpr double kRidge = 1e-8;
// Added once more when the first factorisation fails.
constexpr double kRetryRidge = 1e-6;

double covariate(const data_info& di, int j, int i) {
  return di.x[j + static_cast<std::size_t>(di.p) * i];
}

// Fills P, Theta and the leaf map from the per-leaf sums (a, b) that leaf_sums returns for
// a leaf's observation list: P(l,l) = max(a, 1e-10) * scale, Theta(l) = b * scale, rows in
// increasing leaf id.
template <typename LeafSums>
void fill_p_theta(const suff_stat_map& ss, double scale, arma::mat& P, arma::vec& Theta,
                  std::map<int, int>& leaf_map, LeafSums leaf_sums) {
  const arma::uword L = ss.size();
  P.zeros(L, L);
  Theta.zeros(L);
  leaf_map.clear();
  int l = 0;
  for (const auto& [id, obs] : ss) {
    auto [a, b] = leaf_sums(obs);
    if (a < kMinLeafPrecision) a = kMinLeafPrecision;  // NaN stays NaN
    P(l, l) = a * scale;
    Theta(l) = b * scale;
    leaf_map[id] = l;
    ++l;
  }
}

// Per-subject sums over the observations of one leaf (compound symmetry). Only the
// subjects present in the leaf are touched and reset, in place of zeroing arrays of
// length n for every leaf; they are visited in increasing subject index as a full sweep
// would, so the sums come out identical.
class subject_sums {
 public:
  explicit subject_sums(int n)
      : count_(n, 0), sx_(n, 0.0), sxx_(n, 0.0), sxr_(n, 0.0), sr_(n, 0.0) {}

  // (a, b) of one leaf: the leaf's block of the inverse covariance, subject by subject.
  std::pair<double, double> leaf(const std::vector<int>& obs, int j, double rho,
                                 const data_info& di) {
    for (int i : obs) {
      const int s = di.subj_id[i];
      const double xv = covariate(di, j, i);
      const double r = di.rp[i];
      if (count_[s] == 0) touched_.push_back(s);
      count_[s] += 1;
      sxr_[s] += xv * r;
      sx_[s] += xv;
      sxx_[s] += xv * xv;
      sr_[s] += r;
    }
    std::sort(touched_.begin(), touched_.end());
    double a = 0.0;
    double b = 0.0;
    for (int s : touched_) {
      const double w = rho / (count_[s] * rho + (1.0 - rho)) * sx_[s];
      const double h = sxx_[s] - sx_[s] * w;
      if (h > 0) a += h;
      b += sxr_[s] - w * sr_[s];
      count_[s] = 0;
      sx_[s] = sxx_[s] = sxr_[s] = sr_[s] = 0.0;
    }
    touched_.clear();
    return {a, b};
  }

 private:
  std::vector<int> count_;
  std::vector<double> sx_, sxx_, sxr_, sr_;
  std::vector<int> touched_;
};

// Diagonal of K = P + I / sigma_mu^2 + ridge, built in the order a dense K would be.
arma::vec posterior_precision(const arma::mat& P, const tree_prior_info& tree_pi) {
  arma::vec k = P.diag();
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

}  // namespace

void compute_p_theta_ind(int& j, arma::mat& P, arma::vec& Theta, std::map<int, int>& leaf_map,
                         suff_stat_map& ss, double sigma, data_info& di) {
  const double scale = 1.0 / (sigma * sigma);
  fill_p_theta(ss, scale, P, Theta, leaf_map, [&](const std::vector<int>& obs) {
    double a = 0.0;
    double b = 0.0;
    for (int i : obs) {
      const double xv = covariate(di, j, i);
      a += xv * xv;
      b += xv * di.rp[i];
    }
    return std::make_pair(a, b);
  });
}

void compute_p_theta_cs(int& j, arma::mat& P, arma::vec& Theta, std::map<int, int>& leaf_map,
                        suff_stat_map& ss, double rho, double sigma, data_info& di) {
  const double scale = 1.0 / (sigma * sigma * (1.0 - rho));
  subject_sums sums(di.n);
  fill_p_theta(ss, scale, P, Theta, leaf_map,
               [&](const std::vector<int>& obs) { return sums.leaf(obs, j, rho, di); });
}

double compute_lil_safe(arma::mat& P, arma::vec& Theta, tree_prior_info& tree_pi) {
  const arma::vec chol_diag =
      cholesky_diagonal(posterior_precision(P, tree_pi), "[compute_lil_safe]: chol failed");
  const double log_det_half = arma::sum(arma::log(chol_diag));
  const arma::vec v = Theta / chol_diag;
  return -0.5 * (2.0 * log_det_half - arma::dot(v, v));
}

void draw_mu_safe(tree& t, arma::mat& P, arma::vec& Theta, std::map<int, int>& leaf_map,
                  tree_prior_info& tree_pi) {
  const arma::vec chol_diag =
      cholesky_diagonal(posterior_precision(P, tree_pi), "[draw_mu_safe]: chol failed");
  arma::vec mean = (Theta / chol_diag) / chol_diag;
  // Dense triangular solves carry a non-finite entry into every other row; so do we.
  if (!mean.is_finite()) mean.fill(std::numeric_limits<double>::quiet_NaN());
  const arma::vec z = arma::randn<arma::vec>(Theta.n_elem);
  const arma::vec noise = z / chol_diag;  // covariance K^-1
  int k = 0;
  for (const auto& entry : leaf_map) {
    t.get_ptr(entry.first)->mu = mean(k) + noise(k);
    ++k;
  }
}
