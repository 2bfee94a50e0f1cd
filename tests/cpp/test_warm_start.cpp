#include <RcppArmadillo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "r_session.h"
#include "sampler/warm_start.h"

namespace {

// log N(r; 0, S) for a dense covariance S.
double log_normal_density(const arma::vec& r, const arma::mat& S) {
  double log_det, sign;
  arma::log_det(log_det, sign, S);
  return -0.5 * (r.n_elem * std::log(2.0 * M_PI) + log_det + arma::dot(r, arma::solve(S, r)));
}

}  // namespace

// One leaf with value mu ~ N(0, v) adds x mu to every residual: the integrated likelihood,
// relative to a residual without the leaf, is N(r; 0, s2 I + v x x') / N(r; 0, s2 I).
TEST(WarmStartTest, LeafMarginalIsTheDenseGaussianRatio) {
  arma::vec x = {0.3, -1.2, 2.0, 0.7, 1.1};
  arma::vec r = {0.5, -0.4, 1.9, 0.2, 1.0};
  for (double sigma : {0.5, 1.3}) {
    for (double sigma_mu : {0.05, 0.8}) {
      const double s2 = sigma * sigma, v = sigma_mu * sigma_mu;
      arma::mat I = arma::eye(5, 5);
      double expected = log_normal_density(r, s2 * I + v * x * x.t()) -
                        log_normal_density(r, s2 * I);
      double got = leaf_log_marginal(arma::dot(x, x), arma::dot(x, r), sigma, sigma_mu);
      EXPECT_NEAR(got, expected, 1e-10) << "sigma " << sigma << " sigma_mu " << sigma_mu;
    }
  }
}

// Eight observations on one continuous modifier: with at least three per child only the
// cuts leaving 3, 4 or 5 on the left are possible, and neither child can split again. The
// root is then a leaf with probability proportional to (1 - alpha) ML(all) and split at cut
// c with probability proportional to alpha / 7 ML(left) ML(right) (seven candidate cuts
// between the eight values, each with prior 1/7). The frequencies over many regrowths
// must match these probabilities within their sampling error.
TEST(WarmStartTest, RootSplitIsDrawnInProportionToPriorTimesLikelihood) {
  std::vector<double> z = {-0.9, -0.6, -0.4, -0.1, 0.2, 0.35, 0.6, 0.8};
  std::vector<double> x(8, 1.0);
  std::vector<double> rp = {-0.5, -0.2, -0.6, 0.1, 0.4, 0.9, 0.3, 0.8};
  data_info di;
  di.N = 8;
  di.p = 1;
  di.R = 1;
  di.R_cont = 1;
  di.x = x.data();
  di.z_cont = z.data();
  di.rp = rp.data();
  std::vector<double> theta = {1.0};
  int unif = 1;
  tree_prior_info tpi;
  tpi.theta = &theta;
  tpi.unif_cuts = &unif;
  tpi.sigma_mu = 0.4;
  const double sigma = 0.5;
  auto ml = [&](int from, int to) {
    double a = 0.0, b = 0.0;
    for (int i = from; i < to; ++i) {
      a += 1.0;
      b += rp[i];
    }
    return leaf_log_marginal(a, b, sigma, tpi.sigma_mu);
  };
  // Outcomes: 0 = no split, k = 3, 4, 5 = cut leaving k observations on the left.
  std::map<int, double> weight;
  weight[0] = (1.0 - tpi.alpha) * std::exp(ml(0, 8));
  for (int k = 3; k <= 5; ++k) weight[k] = tpi.alpha / 7.0 * std::exp(ml(0, k) + ml(k, 8));
  double total = 0.0;
  for (auto& [k, w] : weight) total += w;

  std::vector<int> obs = {0, 1, 2, 3, 4, 5, 6, 7};
  test_r::set_seed(11);
  Rcpp::RNGScope scope;
  RNG gen;
  const int reps = 4000;
  std::map<int, int> seen;
  for (int rep = 0; rep < reps; ++rep) {
    tree t;
    int leaves = regrow_tree(t, obs, 0, sigma, di, tpi, gen);
    ASSERT_EQ(leaves, t.get_nbots());
    if (t.left == nullptr) {
      ++seen[0];
      continue;
    }
    ASSERT_TRUE(t.rule.is_axis_aligned);
    ASSERT_EQ(t.left->left, nullptr);
    ASSERT_EQ(t.right->left, nullptr);
    int k = 0;
    for (double zi : z) k += zi < t.rule.c;
    ASSERT_GE(k, 3);
    ASSERT_LE(k, 5);
    // The cut lies midway between the values it separates.
    EXPECT_DOUBLE_EQ(t.rule.c, 0.5 * (z[k - 1] + z[k]));
    ++seen[k];
  }
  for (auto& [k, w] : weight) {
    double p = w / total;
    double se = std::sqrt(p * (1.0 - p) / reps);
    EXPECT_NEAR(static_cast<double>(seen[k]) / reps, p, 4.0 * se + 1e-12) << "outcome " << k;
  }
}

// Split counts follow the rules of a tree: axis-aligned on continuous modifier v at v,
// categorical on modifier k at R_cont + k.
TEST(WarmStartTest, CountRulesCountsEachKindAtItsModifier) {
  tree t;
  rule_t aa;
  aa.aa_var = 1;
  aa.c = 0.2;
  t.birth(1, aa);
  rule_t cat;
  cat.is_axis_aligned = false;
  cat.is_categorical = true;
  cat.cat_var = 0;
  cat.left_levels = {0};
  cat.right_levels = {1, 2};
  t.birth(2, cat);
  t.birth(3, aa);
  std::vector<int> counts(3, 0);
  count_rules(t, counts, 2, 1);
  EXPECT_EQ(counts, (std::vector<int>{0, 2, 1}));
  count_rules(t, counts, 2, -1);
  EXPECT_EQ(counts, (std::vector<int>{0, 0, 0}));
}
