// Many updates of one tree on a fixed residual vector: the chain the moves define must
// settle on a posterior over trees that does not depend on the seed and that fits the
// residuals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "move_scene.h"
#include "two_cut_problem.h"

namespace {

struct chain_summary {
  double mean_leaves = 0.0;
  double se_leaves = 0.0;        // batch-means standard error of mean_leaves
  double share_small = 0.0;      // share of draws with at most two leaves
  std::vector<double> mean_fit;  // posterior mean of the tree's value at each observation
};

// Runs iters updates from set.seed(seed), discarding the first burn, and summarises the
// draws; the standard error comes from batches of 100 draws.
chain_summary run_chain(test_data::scene& s, int seed, int iters, int burn) {
  const int N = s.train.di.N, kept = iters - burn, batch = 100;
  chain_summary out;
  out.mean_fit.assign(N, 0.0);
  std::vector<double> batch_means(kept / batch, 0.0);
  test_r::set_seed(seed);
  Rcpp::RNGScope scope;
  for (int it = 0; it < iters; ++it) {
    s.update();
    if (it < burn) continue;
    const int k = it - burn;
    const int leaves = s.t.get_nbots();
    out.mean_leaves += leaves;
    out.share_small += leaves <= 2;
    if (k / batch < static_cast<int>(batch_means.size())) batch_means[k / batch] += leaves;
    for (const auto& [id, obs] : s.ss_train) {
      const double mu = s.t.get_ptr(id)->mu;
      for (int i : obs) out.mean_fit[i] += mu;
    }
  }
  out.mean_leaves /= kept;
  out.share_small /= kept;
  for (double& f : out.mean_fit) f /= kept;
  double ss = 0.0;
  for (double& b : batch_means) {
    b /= batch;
    ss += (b - out.mean_leaves) * (b - out.mean_leaves);
  }
  const double nb = batch_means.size();
  out.se_leaves = std::sqrt(ss / (nb - 1) / nb);
  return out;
}

// 100 observations with two uniform modifiers on (-1, 1) (z0 and z1 in R); x = 1; residuals
// from an R expression that may use z0.
struct chain_data {
  std::vector<double> x1, z0, z1, rp;
  explicit chain_data(const std::string& residuals) {
    test_r::run("set.seed(7); z0 <- runif(100, -1, 1); z1 <- runif(100, -1, 1); set.seed(8)");
    Rcpp::NumericVector a = test_r::eval("z0"), b = test_r::eval("z1");
    Rcpp::NumericVector r = test_r::eval(residuals);
    z0.assign(a.begin(), a.end());
    z1.assign(b.begin(), b.end());
    rp.assign(r.begin(), r.end());
    x1.assign(100, 1.0);
  }
};

}  // namespace

TEST(MoveChainTest, ConstantSignalKeepsTreesSmallWhateverTheSeed) {
  // Residuals 0.5 + N(0, 1), sigma = 1, sigma_mu = 0.5; 4000 updates, 500 discarded, seeds
  // 1, 2, 3. The chains' mean leaf counts agree within 5 combined batch-means standard
  // errors (plus 0.02 for chains that barely move); they stay below three leaves, and at most
  // two leaves are at least as common as under the tree prior alone, 0.05 + 0.95 (1 - 0.95 /
  // 4)^2 = 0.60 (a constant signal gives a split nothing to explain); the fit is near the
  // single-leaf posterior mean sum(rp) / (N + 1 / sigma_mu^2).
  chain_data data("0.5 + rnorm(100)");
  std::vector<chain_summary> chains;
  for (int seed : {1, 2, 3}) {
    test_data::scene s(data.x1, data.z0, data.z1, data.rp);
    s.prior.tpi.sigma_mu = 0.5;
    s.route();
    chains.push_back(run_chain(s, seed, 4000, 500));
  }
  double sum_rp = 0.0;
  for (double r : data.rp) sum_rp += r;
  const double leaf_mean = sum_rp / (100.0 + 4.0);
  for (size_t a = 0; a < chains.size(); ++a) {
    SCOPED_TRACE("chain " + std::to_string(a));
    EXPECT_LT(chains[a].mean_leaves, 3.0);
    EXPECT_GT(chains[a].share_small, 0.05 + 0.95 * std::pow(1.0 - 0.95 / 4.0, 2));
    double avg_fit = 0.0;
    for (double f : chains[a].mean_fit) avg_fit += f / 100.0;
    EXPECT_NEAR(avg_fit, leaf_mean, 0.05);
    for (size_t b = a + 1; b < chains.size(); ++b) {
      const double se = std::hypot(chains[a].se_leaves, chains[b].se_leaves);
      EXPECT_NEAR(chains[a].mean_leaves, chains[b].mean_leaves, 5 * se + 0.02);
    }
  }
}

TEST(MoveChainTest, StepSignalIsFound) {
  // Residuals -1 below z0 = 0 and +1 above, plus N(0, 0.3^2) noise; sigma = 0.3,
  // sigma_mu = 1; 3000 updates, 500 discarded, seeds 4 and 5. The tree splits, and the
  // posterior mean fit averaged over each side of the step is within 0.15 of the step
  // (about 3.5 standard errors of a side's mean residual). With grow and prune moves alone a
  // sharp step can leave a chain in one of several equivalent deep trees for long, so tree
  // sizes are not compared across seeds here.
  chain_data data("ifelse(z0 < 0, -1, 1) + rnorm(100, 0, 0.3)");
  for (int seed : {4, 5}) {
    test_data::scene s(data.x1, data.z0, data.z1, data.rp);
    s.sigma = 0.3;
    s.route();
    const chain_summary c = run_chain(s, seed, 3000, 500);
    EXPECT_GE(c.mean_leaves, 2.0);
    double side_fit[2] = {0.0, 0.0};
    int side_n[2] = {0, 0};
    for (int i = 0; i < 100; ++i) {
      const int side = data.z0[i] < 0 ? 0 : 1;
      side_fit[side] += c.mean_fit[i];
      side_n[side] += 1;
    }
    EXPECT_NEAR(side_fit[0] / side_n[0], -1.0, 0.15) << "seed " << seed;
    EXPECT_NEAR(side_fit[1] / side_n[1], 1.0, 0.15) << "seed " << seed;
  }
}

TEST(MoveChainTest, TreeFrequenciesMatchTheExactPosteriorOverReachableTrees) {
  // sigma = 0.25, sigma_mu = 0.3 (far from 1, so a leaf prior's normalising constant that
  // is wrong or missing moves mass between trees of different sizes), default tree prior.
  // 100000 updates from a single leaf, 1000 discarded; each tree's frequency within 4.5
  // batch-means standard errors (99 batches of 1000 updates) of its exact posterior
  // probability, under independent errors and under compound symmetry (rho = 0.5, the
  // subjects straddling c1 couple leaves), with grow and prune alone and with a quarter of
  // the updates proposing a change (which moves the root between c1 and c2 directly). With
  // x = 0 the residuals cannot tell the trees apart and the chain must return the tree
  // prior itself.
  struct error_case {
    const char* name;
    bool cs;
    double rho;
    double change;
    bool flat;
  };
  for (const error_case& ec : {error_case{"independent", false, 0.0, 0.0, false},
                               error_case{"compound symmetry", true, 0.5, 0.0, false},
                               error_case{"independent, change", false, 0.0, 0.25, false},
                               error_case{"compound symmetry, change", true, 0.5, 0.25, false},
                               error_case{"flat likelihood, change", false, 0.0, 0.25, true}}) {
    SCOPED_TRACE(ec.name);
    test_data::two_cut_problem pb;
    if (ec.flat) pb.x1.assign(pb.x1.size(), 0.0);
    test_data::scene s(pb.x1, pb.z0, pb.z1, pb.rp);
    s.prior.theta = {1.0, 0.0};
    s.prior.unif_cuts[0] = 0;
    s.cutpoints[0] = {-1.0, test_data::two_cut_problem::c1, test_data::two_cut_problem::c2, 1.0};
    s.prior.tpi.sigma_mu = 0.3;
    s.sigma = 0.25;
    s.mix.change = ec.change;
    if (ec.cs) {
      s.set_subjects(pb.subj);
      s.compound_symmetry = true;
      s.rho = ec.rho;
    }
    s.route();
    const std::vector<double> exact = pb.posterior(s.prior.tpi, s.sigma, ec.rho, ec.cs);

    const int burn = 1000, batch = 1000, batches = 99;
    arma::mat batch_freq(batches, 5, arma::fill::zeros);
    test_r::set_seed(31);
    {
      Rcpp::RNGScope scope;
      for (int it = 0; it < burn + batch * batches; ++it) {
        s.update();
        if (it >= burn) batch_freq((it - burn) / batch, test_data::two_cut_problem::shape_of(s.t)) += 1;
      }
    }
    test_data::expect_tree_frequencies(batch_freq / batch, exact);
  }
}
