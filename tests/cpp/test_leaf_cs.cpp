// The compound-symmetry leaf likelihood against generalised least squares computed densely
// from the full N x N error covariance, on tiny cases whose subjects straddle leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "likelihood/leaf.h"
#include "likelihood_data.h"
#include "model/tree.h"
#include "r_session.h"

namespace {

// One covariate; leaf ids are those of a tree grown by births at 1, 2, ... in turn (2 leaves:
// 2, 3; 3 leaves: 3, 4, 5). leaf_of[i] is the position of observation i's leaf among them.
struct gls_case {
  const char* name;
  std::vector<int> subj;
  std::vector<int> leaf_of;
  int leaves;
  double rho, sigma, sigma_mu;
  bool straddles;  // some subject has observations in two leaves
};

// clang-format off
const std::vector<gls_case> kCases = {
    // name, subjects, leaves of the observations, L, rho, sigma, sigma_mu, straddles
    {"four subjects over two leaves", {0, 0, 0, 1, 1, 2, 2, 2, 2, 3},
     {0, 1, 0, 1, 1, 0, 0, 1, 1, 0}, 2, 0.6, 0.8, 0.7, true},
    {"five subjects over three leaves", {0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 3, 4},
     {0, 2, 1, 1, 2, 0, 1, 2, 0, 1, 2, 2}, 3, 0.85, 1.3, 0.5, true},
    {"weak correlation, one leaf empty", {0, 0, 0, 1, 1, 1, 2, 2},
     {0, 1, 1, 0, 1, 0, 0, 1}, 3, 0.3, 0.5, 2.0, true},
    {"whole subjects in every leaf", {0, 0, 0, 1, 1, 2, 2, 2},
     {0, 0, 0, 2, 2, 1, 1, 1}, 3, 0.7, 1.0, 0.6, false},
};
// clang-format on

// The case's data, with covariate and residuals drawn by R from a fixed seed, its tree and
// leaf prior, and what compute_p_theta_cs makes of them.
struct case_data {
  test_data::training train;
  test_data::prior pr;
  suff_stat_map ss;
  tree t;
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> rows;
  explicit case_data(const gls_case& c)
      : train(1, draws(c.subj.size(), "rnorm(n, 0.5, 1)", 3),
              draws(c.subj.size(), "rnorm(n, 0, 1.5)", 4), c.subj),
        pr(1, c.sigma_mu) {
    for (int nid = 1; nid < c.leaves; ++nid) t.birth(nid, rule_t());
    std::vector<tree*> bots;
    t.get_bots(bots);
    std::vector<int> ids;
    for (tree* b : bots) ids.push_back(b->get_nid());
    std::sort(ids.begin(), ids.end());  // leaf_of counts leaves in increasing id, as P's rows
    for (int id : ids) ss[id] = {};
    for (size_t i = 0; i < c.subj.size(); ++i) ss[ids[c.leaf_of[i]]].push_back(static_cast<int>(i));
    int j = 0;
    compute_p_theta_cs(j, P, Theta, rows, ss, c.rho, c.sigma, train.di);
  }
  static std::vector<double> draws(size_t n, const std::string& call, int seed) {
    test_r::set_seed(seed);
    Rcpp::NumericVector v = test_r::eval("n <- " + std::to_string(n) + "; " + call);
    return std::vector<double>(v.begin(), v.end());
  }
};

// Everything computed from the N x N covariance Sigma (sigma^2 on the diagonal, sigma^2 rho
// between two observations of one subject) and the N x L design X (x_i in the column of
// observation i's leaf): P = X' Sigma^-1 X, Theta = X' Sigma^-1 r; the marginal of r with the
// leaf values integrated out, N(0, V) with V = Sigma + sigma_mu^2 X X'; and the leaf values'
// posterior, mean sigma_mu^2 X' V^-1 r and covariance sigma_mu^2 I - sigma_mu^4 X' V^-1 X.
struct dense_gls {
  arma::mat P, cov;
  arma::vec Theta, mean;
  double log_marginal, log_det_sigma, quad_sigma;
};

dense_gls dense(const gls_case& c, const case_data& d) {
  const int N = static_cast<int>(c.subj.size());
  arma::mat X(N, c.leaves, arma::fill::zeros), Sigma(N, N, arma::fill::zeros);
  arma::vec r(N);
  for (int i = 0; i < N; ++i) {
    X(i, c.leaf_of[i]) = d.train.x[i];
    r(i) = d.train.rp[i];
    for (int k = 0; k < N; ++k) {
      if (c.subj[i] == c.subj[k]) Sigma(i, k) = c.sigma * c.sigma * (i == k ? 1.0 : c.rho);
    }
  }
  const arma::mat Si = arma::inv_sympd(Sigma);
  const double s2mu = c.sigma_mu * c.sigma_mu;
  const arma::mat V = Sigma + s2mu * X * X.t();
  const arma::mat Vi = arma::inv_sympd(V);
  dense_gls g;
  g.P = X.t() * Si * X;
  g.Theta = X.t() * Si * r;
  g.log_marginal =
      -0.5 * (N * std::log(2.0 * M_PI) + arma::log_det_sympd(V) + arma::as_scalar(r.t() * Vi * r));
  g.log_det_sigma = arma::log_det_sympd(Sigma);
  g.quad_sigma = arma::as_scalar(r.t() * Si * r);
  g.mean = s2mu * X.t() * Vi * r;
  g.cov = s2mu * arma::eye(c.leaves, c.leaves) - s2mu * s2mu * X.t() * Vi * X;
  return g;
}

}  // namespace

TEST(LeafCsGlsTest, PrecisionAndLinearTermEqualTheDenseGeneralisedLeastSquares) {
  for (const gls_case& c : kCases) {
    case_data d(c);
    const dense_gls g = dense(c, d);
    // An empty leaf has the floor 1e-10 / (sigma^2 (1 - rho)) instead of 0 on the diagonal.
    EXPECT_TRUE(arma::approx_equal(d.P, g.P, "absdiff", 1e-9)) << c.name << "\n" << d.P << g.P;
    EXPECT_TRUE(arma::approx_equal(d.Theta, g.Theta, "absdiff", 1e-11)) << c.name;
    EXPECT_EQ(d.P.is_diagmat(), !c.straddles) << c.name;
    EXPECT_TRUE(d.P.is_symmetric()) << c.name;
  }
}

TEST(LeafCsGlsTest, IntegratedLikelihoodIsTheDenseMarginalUpToTermsFreeOfTheTree) {
  // log N(r; 0, V) = lil - 1/2 log det Sigma - 1/2 r' Sigma^-1 r - N/2 log(2 pi); the three
  // terms after lil are the same for every tree (they do not involve the leaves or sigma_mu),
  // so differences of lil between trees are differences of the full marginal.
  for (const gls_case& c : kCases) {
    case_data d(c);
    const dense_gls g = dense(c, d);
    const double N = static_cast<double>(c.subj.size());
    const double lil = compute_lil_safe(d.P, d.Theta, d.pr.tpi);
    const double implied =
        lil - 0.5 * g.log_det_sigma - 0.5 * g.quad_sigma - 0.5 * N * std::log(2.0 * M_PI);
    EXPECT_NEAR(implied, g.log_marginal, 1e-6) << c.name;
  }
}

TEST(LeafCsGlsTest, LeafDrawHasTheDensePosteriorMeanAndCovariance) {
  // 4000 joint draws; every mean and covariance entry within 4.5 standard errors.
  const int draws = 4000;
  test_data::define_arma_randn();
  for (const gls_case& c : kCases) {
    case_data d(c);
    const dense_gls g = dense(c, d);
    arma::mat mu(draws, c.leaves);
    test_r::set_seed(11);
    {
      Rcpp::RNGScope scope;
      for (int k = 0; k < draws; ++k) {
        draw_mu_safe(d.t, d.P, d.Theta, d.rows, d.pr.tpi);
        for (const auto& [id, row] : d.rows) mu(k, row) = d.t.get_ptr(id)->mu;
      }
    }
    const arma::rowvec m = arma::mean(mu, 0);
    const arma::mat S = arma::cov(mu);
    for (int l = 0; l < c.leaves; ++l) {
      EXPECT_NEAR(m(l), g.mean(l), 4.5 * std::sqrt(g.cov(l, l) / draws)) << c.name << " l " << l;
      for (int k = l; k < c.leaves; ++k) {
        const double se =
            std::sqrt((g.cov(l, l) * g.cov(k, k) + g.cov(l, k) * g.cov(l, k)) / draws);
        EXPECT_NEAR(S(l, k), g.cov(l, k), 4.5 * se) << c.name << " (" << l << ", " << k << ")";
      }
    }
    // One draw takes exactly L standard normals from R's stream.
    test_r::set_seed(12);
    {
      Rcpp::RNGScope scope;
      draw_mu_safe(d.t, d.P, d.Theta, d.rows, d.pr.tpi);
    }
    const double after = test_r::num("runif(1)");
    EXPECT_EQ(after,
              test_r::num("set.seed(12); arma_randn(" + std::to_string(c.leaves) + "); runif(1)"))
        << c.name;
  }
}

TEST(LeafCsGlsTest, MissingCovariateOfAStraddlingSubjectFailsTheFactorisation) {
  // Subject 0 lies in both leaves and has a covariate that is not a number: the coupling
  // entry is not a number, as the diagonal of an independent-error P would be, and both
  // users of the factor stop with their messages.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  test_data::training d(1, {1.0, nan, 2.0, 0.5}, {1.0, 2.0, 3.0, 4.0}, {0, 0, 1, 1});
  test_data::prior pr(1, 1.0);
  suff_stat_map ss = {{2, {0, 2}}, {3, {1, 3}}};
  int j = 0;
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> rows;
  compute_p_theta_cs(j, P, Theta, rows, ss, 0.5, 1.0, d.di);
  ASSERT_TRUE(std::isnan(P(0, 1)));
  test_data::expect_error([&] { compute_lil_safe(P, Theta, pr.tpi); },
                          "[compute_lil_safe]: chol failed");
  tree t;
  t.birth(1, rule_t());
  test_data::expect_error([&] { draw_mu_safe(t, P, Theta, rows, pr.tpi); },
                          "[draw_mu_safe]: chol failed");
}
