// The error variance's trees: leaves holding inverse-gamma factors of the error variance,
// weighed with their factors integrated out and drawn exactly, through the moves the
// coefficient trees use. Checked against dense conditionals and numerical integrals, and
// the chain against the exact posterior over the reachable trees (the tree prior itself when
// the likelihood is switched off, with the leaf factors then following their prior).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "draw_check.h"
#include "likelihood/factor_leaf.h"
#include "move_scene.h"
#include "two_cut_problem.h"

namespace {

// log of the integral over f > 0 of exp(log_density(f)), by the trapezoid rule in u = log f
// on [-30, 30] (f du = df); the integrands here are smooth and vanish well inside it.
double log_integral(const std::function<double(double)>& log_density) {
  const int n = 120001;
  const double lo = -30.0, hi = 30.0, h = (hi - lo) / (n - 1);
  std::vector<double> g(n);
  double top = -INFINITY;
  for (int k = 0; k < n; ++k) {
    const double u = lo + k * h;
    g[k] = log_density(std::exp(u)) + u;
    top = std::max(top, g[k]);
  }
  double total = 0.0;
  for (int k = 0; k < n; ++k) total += (k == 0 || k == n - 1 ? 0.5 : 1.0) * std::exp(g[k] - top);
  return top + std::log(total * h);
}

double log_inverse_gamma(double f, const factor_prior& p) {
  return p.a * std::log(p.b) - std::lgamma(p.a) - (p.a + 1.0) * std::log(f) - p.b / f;
}

// log of the density of residuals e with variances f v_i, f integrated out against its prior.
double log_marginal(const std::vector<double>& e, const std::vector<double>& v,
                    const factor_prior& p) {
  return log_integral([&](double f) {
    double out = log_inverse_gamma(f, p);
    for (std::size_t i = 0; i < e.size(); ++i) {
      out += -0.5 * std::log(2.0 * M_PI * f * v[i]) - e[i] * e[i] / (2.0 * f * v[i]);
    }
    return out;
  });
}

}  // namespace

TEST(VarianceTreesTest, LeafEvidenceMatchesTheNumericalIntegralOverTheFactor) {
  // Eight residuals with known variances from the rest of the model: the log evidence of a
  // split tree minus that of a single leaf, as the moves weigh it from the leaves' counts
  // and sums of e^2 / v, against the same difference of numerical integrals of the Gaussian
  // density over each leaf's factor (the terms free of the tree cancel in it).
  const std::vector<double> e{0.3, -1.2, 0.8, 2.1, -0.4, 1.7, -2.5, 0.9};
  const std::vector<double> v{1.0, 0.5, 2.0, 1.5, 0.8, 1.2, 3.0, 0.7};
  for (const factor_prior& prior : {factor_prior{2.5, 1.5}, factor_prior{16.0, 15.5}}) {
    auto sums_of = [&](int id, int from, int to) {
      leaf_sum s{id, 0.0, 0.0};
      for (int i = from; i < to; ++i) {
        s.xx += 1.0;
        s.xr += e[i] * e[i] / v[i];
      }
      return s;
    };
    const leaf_sums single{sums_of(1, 0, 8)}, split{sums_of(2, 0, 3), sums_of(3, 3, 8)};
    auto part = [&](int from, int to) {
      return log_marginal({e.begin() + from, e.begin() + to}, {v.begin() + from, v.begin() + to},
                          prior);
    };
    const double numeric = part(0, 3) + part(3, 8) - part(0, 8);
    EXPECT_NEAR(factor_log_evidence(split, prior) - factor_log_evidence(single, prior), numeric,
                1e-7)
        << "a = " << prior.a;
  }
}

TEST(VarianceTreesTest, LeafFactorDrawsFollowTheirDenseConditional) {
  // Two leaves of 3 and 5 observations; 40000 draws of their factors against the conditional
  // density f^(-a-1-n/2) exp(-(b + S/2) / f), integrated numerically on a grid: the means of
  // f and of log f and the share below the conditional's median, each within 4.5 standard
  // errors of the draws. One gamma draw per leaf per call.
  const factor_prior prior{2.5, 1.5};
  const leaf_sums sums{{2, 3.0, 1.4}, {3, 5.0, 9.0}};
  tree t;
  t.birth(1, test_data::axis_rule(0, 0.0));
  const int draws = 40000;
  std::vector<std::vector<double>> f(2, std::vector<double>(draws));
  test_r::set_seed(7);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    for (int k = 0; k < draws; ++k) {
      draw_factors(t, sums, prior, gen);
      f[0][k] = std::exp(t.get_ptr(2)->mu);
      f[1][k] = std::exp(t.get_ptr(3)->mu);
    }
  }
  for (int l = 0; l < 2; ++l) {
    const double n = sums[l].xx, S = sums[l].xr;
    auto log_post = [&](double x) {
      return -(prior.a + 0.5 * n + 1.0) * std::log(x) - (prior.b + 0.5 * S) / x;
    };
    const double norm = log_integral(log_post);
    auto expect = [&](const std::function<double(double)>& g) {
      // E g(f) = integral of g(f) p(f) df, with g's sign kept by a shift of 50.
      return std::exp(log_integral([&](double x) { return std::log(g(x) + 50.0) + log_post(x); }) -
                      norm) -
             50.0;
    };
    const double mean_f = expect([](double x) { return x; });
    const double mean_log = expect([](double x) { return std::log(x); });
    double lo = -10.0, hi = 10.0;  // the median of log f by bisection of the dense CDF
    for (int it = 0; it < 60; ++it) {
      const double mid = 0.5 * (lo + hi);
      const double below = std::exp(
          log_integral([&](double x) { return std::log(x) < mid ? log_post(x) : -INFINITY; }) -
          norm);
      (below < 0.5 ? lo : hi) = mid;
    }
    const double median = std::exp(0.5 * (lo + hi));
    double s_f = 0, s_f2 = 0, s_l = 0, s_l2 = 0, below = 0;
    for (double x : f[l]) {
      s_f += x;
      s_f2 += x * x;
      s_l += std::log(x);
      s_l2 += std::log(x) * std::log(x);
      below += x < median;
    }
    const double m_f = s_f / draws, m_l = s_l / draws;
    const double se_f = std::sqrt((s_f2 / draws - m_f * m_f) / draws);
    const double se_l = std::sqrt((s_l2 / draws - m_l * m_l) / draws);
    EXPECT_NEAR(m_f, mean_f, 4.5 * se_f) << "leaf " << l;
    EXPECT_NEAR(m_l, mean_log, 4.5 * se_l) << "leaf " << l;
    EXPECT_NEAR(below / draws, 0.5, 4.5 * std::sqrt(0.25 / draws)) << "leaf " << l;
  }
}

TEST(VarianceTreesTest, TreeFrequenciesMatchTheExactPosteriorAndThePriorWithoutLikelihood) {
  // The twelve observations of the two-cut problem with squared residuals (over the
  // variance from the rest of the model) that grow from left to right: each of the five
  // reachable trees has the posterior weight tree prior x the numerical integral of every
  // leaf's Gaussian density over its factor. 100000 updates from a single leaf, 1000
  // discarded; frequencies within 4.5 batch-means standard errors (99 batches of 1000),
  // with grow and prune alone and with a quarter of the updates proposing a change. With
  // the covariate 0 every leaf's count and sum are 0: the likelihood is off, the chain must
  // return the tree prior, and the factor of the leaf of observation 0 its prior IG(a, b):
  // log f of mean log b - digamma(a) and variance trigamma(a).
  const factor_prior prior{3.0, 2.0};
  const std::vector<double> e{0.3, -0.2, 0.4, -0.35, 0.8, -1.0, 0.6, -0.9, 1.5, -2.2, 1.9, -1.4};
  struct chain_case {
    const char* name;
    double change;
    bool flat;
  };
  for (const chain_case& cc :
       {chain_case{"grow and prune", 0.0, false}, chain_case{"with change moves", 0.25, false},
        chain_case{"likelihood off", 0.25, true}}) {
    SCOPED_TRACE(cc.name);
    test_data::two_cut_problem pb;
    std::vector<double> e2;
    for (double r : e) e2.push_back(r * r);
    const std::vector<double> ones(e.size(), cc.flat ? 0.0 : 1.0);
    test_data::scene s(ones, pb.z0, pb.z1, e2);
    s.prior.theta = {1.0, 0.0};
    s.prior.unif_cuts[0] = 0;
    s.cutpoints[0] = {-1.0, test_data::two_cut_problem::c1, test_data::two_cut_problem::c2, 1.0};
    s.mix.change = cc.change;
    s.route();

    std::vector<double> log_w = test_data::two_cut_problem::log_tree_prior(s.prior.tpi);
    const std::vector<int> leaves{1, 2, 2, 3, 3};
    for (int shape = 0; shape < 5 && !cc.flat; ++shape) {
      for (int cell = 0; cell < leaves[shape]; ++cell) {
        std::vector<double> in;
        for (std::size_t i = 0; i < e.size(); ++i) {
          if (pb.cell(shape, static_cast<int>(i)) == cell) in.push_back(e[i]);
        }
        log_w[shape] += log_marginal(in, std::vector<double>(in.size(), 1.0), prior);
      }
    }
    const std::vector<double> exact = test_data::two_cut_problem::normalised(log_w);

    const int burn = 1000, batch = 1000, batches = 99;
    arma::mat batch_freq(batches, 5, arma::fill::zeros);
    arma::vec batch_log(batches, arma::fill::zeros), batch_log2(batches, arma::fill::zeros);
    move_buffers buffers;
    test_r::set_seed(37);
    {
      Rcpp::RNGScope scope;
      RNG gen;
      for (int it = 0; it < burn + batch * batches; ++it) {
        tree_move m{s.t,         s.j,       s.sigma,    error_structure::independent(),
                    s.ss_train,  s.ss_test, s.train.di, s.di_test,
                    s.prior.tpi, gen,       buffers};
        m.factors = &prior;
        update_tree(m, s.mix);
        if (it < burn) continue;
        const int k = (it - burn) / batch;
        batch_freq(k, test_data::two_cut_problem::shape_of(s.t)) += 1;
        const double log_f = s.t.get_bn(s.train.z_cont.data(), nullptr)->mu;
        batch_log(k) += log_f;
        batch_log2(k) += log_f * log_f;
      }
    }
    test_data::expect_tree_frequencies(batch_freq / batch, exact);
    if (cc.flat) {
      batch_log /= batch;
      batch_log2 /= batch;
      const double mean = arma::mean(batch_log);
      const double se_mean = arma::stddev(batch_log) / std::sqrt(double(batches));
      const arma::vec var = batch_log2 - batch_log % batch_log;
      EXPECT_NEAR(mean, std::log(prior.b) - R::digamma(prior.a), 4.5 * se_mean);
      // Within batches of 1000 correlated draws the variance is biased low by about the
      // autocorrelation time over the batch length; 0.01 allows for it.
      EXPECT_NEAR(arma::mean(var), R::trigamma(prior.a),
                  4.5 * arma::stddev(var) / std::sqrt(double(batches)) + 0.01);
    }
  }
}
