// Leaf precision and linear term of one tree, its log integrated likelihood and the
// joint draw of its leaf values, for independent and compound-symmetric errors.
#ifndef QUORVANE_LIKELIHOOD_LEAF_H
#define QUORVANE_LIKELIHOOD_LEAF_H

#include "model/armadillo.h"

#include <cstddef>
#include <map>

#include "likelihood/suff_stat.h"
#include "model/records.h"
#include "model/tree.h"

/// P (data precision, diagonal here), Theta (linear term) and leaf id -> row, rows in
/// increasing leaf id, under independent errors with sd sigma.
void compute_p_theta_ind(int j, arma::mat& P, arma::vec& Theta, std::map<int, int>& leaf_map,
                         const suff_stat_map& ss, double sigma, const data_info& di);

/// compute_p_theta_ind from the leaves' sums instead of their observation lists.
void compute_p_theta_ind(const leaf_sums& sums, arma::mat& P, arma::vec& Theta,
                         std::map<int, int>& leaf_map, double sigma);

/// Independent errors with P kept as its diagonal p: p(l) and Theta(l) of leaf l of sums, as
/// compute_p_theta_ind sets P(l,l) and Theta(l).
void compute_p_theta_diagonal(const leaf_sums& sums, arma::vec& p, arma::vec& Theta, double sigma);

/// compute_lil_safe and draw_mu_safe for a diagonal P given as p (the same arithmetic as their
/// diagonal route); the leaves are those of sums, in its order.
double compute_lil_diagonal(const arma::vec& p, const arma::vec& Theta,
                            const tree_prior_info& tree_pi);
void draw_mu_diagonal(tree& t, const arma::vec& p, const arma::vec& Theta, const leaf_sums& sums,
                      const tree_prior_info& tree_pi);

/// One leaf's share of compute_lil_diagonal, from its sums s at error sd sigma, is
/// -1/2 log(k) + q - log(sigma_mu), with k the posterior precision of its value and
/// q = theta^2 / (2 k): the log integrated likelihood of a tree under independent errors is
/// the sum of its leaves' shares.
struct leaf_evidence {
  double k;
  double q;
};

// Inline because the cut move forms both for every observation and gap of a nog.
namespace leaf_detail {
// Sums of x^2 (a) and x * rp (b) over a leaf below this floor count as this floor, so that
// an empty leaf or a zero covariate column still has a positive data precision.
constexpr double kMinLeafPrecision = 1e-10;
// Always added to the diagonal of K.
constexpr double kRidge = 1e-8;

inline double covariate(const data_info& di, int j, int i) {
  return di.x[j + static_cast<std::size_t>(di.p) * i];
}

// A leaf's sum of squared covariates, floored at 1e-10 (NaN stays NaN).
inline double floored(double a) { return a < kMinLeafPrecision ? kMinLeafPrecision : a; }
}  // namespace leaf_detail

/// leaf_evidence_of with its two constants formed once by the caller: scale = 1 / sigma^2
/// and prior_precision = 1 / sigma_mu^2 (the same numbers, so the same results).
inline leaf_evidence leaf_evidence_with(const leaf_sum& s, double scale, double prior_precision) {
  const double k = leaf_detail::floored(s.xx) * scale + prior_precision + leaf_detail::kRidge;
  const double theta = s.xr * scale;
  return {k, 0.5 * (theta * theta) / k};
}

inline leaf_evidence leaf_evidence_of(const leaf_sum& s, double sigma,
                                      const tree_prior_info& tree_pi) {
  return leaf_evidence_with(s, 1.0 / (sigma * sigma),
                            1.0 / (tree_pi.sigma_mu * tree_pi.sigma_mu));
}

/// What observation i adds to a leaf's sums for covariate j: x_ij^2 and x_ij times its partial
/// residual.
inline leaf_sum observation_terms(int i, int j, const data_info& di) {
  const double xv = leaf_detail::covariate(di, j, i);
  return {0, xv * xv, xv * di.rp[i]};
}

/// Adds the terms of the observations obs (in order) to the sums s of covariate j's square and
/// its product with the partial residual.
void add_to_leaf_sum(leaf_sum& s, const std::vector<int>& obs, int j, const data_info& di);
/// The same over the n observations obs[0], ..., obs[n - 1]. When di's chain sums in blocks
/// and n exceeds one block, the blocks' sums (each from zero) are added to s in order.
void add_to_leaf_sum(leaf_sum& s, const int* obs, std::size_t n, int j, const data_info& di);
/// Whether di's chain sums a list of n observations in more than one block.
bool sums_in_blocks(const data_info& di, std::size_t n);

/// Whether left_of_rule serves rule: an axis-aligned rule on a continuous modifier with no
/// missing value at a finite cutpoint, with di's modifiers and covariates laid out by variable.
bool left_of_rule_serves(const rule_t& rule, const data_info& di);

/// The observations of the list a[0, na) followed by b[0, nb) that rule sends left, without
/// writing them out: their count, and their terms for covariate j added to s (whose id is
/// kept). Without blocks these are the sums add_to_leaf_sum forms over the left list; when
/// di's chain sums the na + nb positions in blocks, each block of positions sums its left
/// observations from zero, on the chain's threads, and the blocks' sums are added to s in
/// order. A caller first asks left_of_rule_serves.
std::size_t left_of_rule(leaf_sum& s, const int* a, std::size_t na, const int* b,
                         std::size_t nb, const rule_t& rule, int j, const data_info& di);

/// The same under compound symmetry with correlation rho: each subject's block of the inverse
/// covariance over all its observations, so leaves that share a subject are coupled (P is
/// then not diagonal). Reads the subjects' total counts ni and running residual sums r_sum.
void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, std::map<int, int>& leaf_map,
                        const suff_stat_map& ss, double rho, double sigma, const data_info& di);

/// Log density of the partial residuals with the L leaf values integrated out against their
/// N(0, sigma_mu^2) prior, up to terms that do not depend on the tree:
/// -L log sigma_mu - 1/2 log det K + 1/2 Theta' K^-1 Theta with K = P + I / sigma_mu^2 (+ ridge).
double compute_lil_safe(const arma::mat& P, const arma::vec& Theta,
                        const tree_prior_info& tree_pi);

/// A draw from N(K^-1 Theta, K^-1) for a dense P, as mean plus noise (their sum is the
/// draw); L standard normals. For leaves of several trees drawn together.
void draw_leaves_dense(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi,
                       arma::vec& mean, arma::vec& noise);

/// Draws every leaf value of t jointly from N(K^-1 Theta, K^-1); L standard normals.
void draw_mu_safe(tree& t, const arma::mat& P, const arma::vec& Theta,
                  const std::map<int, int>& leaf_map, const tree_prior_info& tree_pi);

#endif
