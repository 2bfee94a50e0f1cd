// Twelve observations on one modifier with two admissible cutpoints, so that exactly five
// trees are reachable: the tree chains' exact posteriors are computed over them by brute
// force. Shared by the tests of the coefficient trees' and the variance trees' moves.
#ifndef QUORVANE_TESTS_TWO_CUT_PROBLEM_H
#define QUORVANE_TESTS_TWO_CUT_PROBLEM_H

#include <RcppArmadillo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/records.h"
#include "model/tree.h"

namespace test_data {

// Twelve observations of one modifier z0 whose cutpoint set has two interior points, c1 and
// c2, four observations below c1, four between, four above c2. A grow picks a cutpoint
// strictly inside the node's range, so the chain can reach five trees only: 0 a single
// leaf, 1 the root split at c1, 2 the root split at c2, 3 the root at c1 with its right
// child at c2, 4 the root at c2 with its left child at c1. Every other grow leaves a child
// empty and is rejected.
struct two_cut_problem {
  static constexpr double c1 = -0.3, c2 = 0.3;
  std::vector<double> z0{-0.9, -0.8, -0.6, -0.5, -0.2, -0.1, 0.05, 0.2, 0.4, 0.55, 0.7, 0.85};
  std::vector<double> z1 = std::vector<double>(12, 0.0);
  std::vector<double> x1{1.0, 0.8, 1.2, 0.9, 1.1, 1.0, 0.7, 1.3, 1.0, 0.9, 1.1, 1.2};
  std::vector<double> rp{-0.175, -0.05, -0.15, -0.075, 0.025, 0.1,
                         -0.025, 0.075, 0.225, 0.1,    0.25,  0.15};
  // Subjects 0-3 have one observation below c1 and one between c1 and c2.
  std::vector<int> subj{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 4, 5};

  static int shape_of(const tree& t) {
    if (t.get_treesize() == 1) return 0;
    const bool root_at_c1 = t.rule.c == c1;
    if (t.get_treesize() == 3) return root_at_c1 ? 1 : 2;
    return root_at_c1 ? 3 : 4;
  }

  // Leaf (0-based, left to right) of observation i in each tree.
  int cell(int shape, int i) const {
    const int below = z0[i] < c1 ? 0 : 1, above = z0[i] < c2 ? 0 : 1;
    switch (shape) {
      case 0:
        return 0;
      case 1:
        return below;
      case 2:
        return above;
      default:
        return below + above;
    }
  }

  // The log tree prior of the five trees: a node at depth d splits with probability
  // alpha (1 + d)^-beta; the rule as the grow draws it, 1/2 for either cutpoint at the
  // root, 1 for the one cutpoint inside a child's range.
  static std::vector<double> log_tree_prior(const tree_prior_info& tpi) {
    auto p = [&](int d) { return tpi.alpha * std::pow(1.0 + d, -tpi.beta); };
    const double one_split = std::log(p(0)) + std::log(0.5) + 2 * std::log(1 - p(1));
    const double two_splits = std::log(p(0)) + std::log(0.5) + std::log(p(1)) + std::log(1 - p(1)) +
                              2 * std::log(1 - p(2));
    return {std::log(1 - p(0)), one_split, one_split, two_splits, two_splits};
  }

  // Probabilities from log weights.
  static std::vector<double> normalised(std::vector<double> log_w) {
    const double top = *std::max_element(log_w.begin(), log_w.end());
    double total = 0.0;
    for (double& w : log_w) total += (w = std::exp(w - top));
    for (double& w : log_w) w /= total;
    return log_w;
  }

  // Exact posterior of the five trees: tree prior (a node at depth d splits with
  // probability alpha (1 + d)^-beta; the rule as the grow draws it, 1/2 for either cutpoint
  // at the root, 1 for the one cutpoint inside a child's range) times the density of the
  // residuals, N(0, Sigma + sigma_mu^2 X X'), computed densely from the N x N covariance
  // (X: x of observation i in the column of its leaf).
  std::vector<double> posterior(const tree_prior_info& tpi, double sigma, double rho,
                                bool cs) const {
    const int N = static_cast<int>(rp.size());
    const arma::vec r(rp);
    arma::mat Sigma(N, N, arma::fill::zeros);
    for (int i = 0; i < N; ++i) {
      for (int k = 0; k < N; ++k) {
        if (i == k) Sigma(i, k) = sigma * sigma;
        if (i != k && cs && subj[i] == subj[k]) Sigma(i, k) = sigma * sigma * rho;
      }
    }
    const std::vector<double> log_prior = log_tree_prior(tpi);
    const std::vector<int> leaves{1, 2, 2, 3, 3};
    std::vector<double> log_w(5);
    for (int shape = 0; shape < 5; ++shape) {
      arma::mat X(N, leaves[shape], arma::fill::zeros);
      for (int i = 0; i < N; ++i) X(i, cell(shape, i)) = x1[i];
      const arma::mat V = Sigma + tpi.sigma_mu * tpi.sigma_mu * X * X.t();
      log_w[shape] = log_prior[shape] - 0.5 * arma::log_det_sympd(V) -
                     0.5 * arma::as_scalar(r.t() * arma::solve(V, r));
    }
    return normalised(log_w);
  }
};

// Each tree's mean frequency over batches (rows: batches, columns: the five trees) within
// 4.5 batch-means standard errors of its exact probability.
inline void expect_tree_frequencies(const arma::mat& batch_freq, const std::vector<double>& exact) {
  const arma::rowvec freq = arma::mean(batch_freq, 0);
  const arma::rowvec se = arma::stddev(batch_freq, 0, 0) / std::sqrt(double(batch_freq.n_rows));
  for (int shape = 0; shape < 5; ++shape) {
    EXPECT_NEAR(freq(shape), exact[shape], 4.5 * se(shape))
        << "tree " << shape << ": frequency " << freq(shape) << " (se " << se(shape)
        << "), exact " << exact[shape];
  }
}

}  // namespace test_data

#endif
