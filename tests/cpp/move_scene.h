// One tree with its data, prior and maps, ready for grow and prune moves; shared by the
// move tests.
#ifndef QUORVANE_TESTS_MOVE_SCENE_H
#define QUORVANE_TESTS_MOVE_SCENE_H

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "likelihood/leaf.h"
#include "sampler/moves.h"
#include "likelihood/suff_stat.h"
#include "likelihood_data.h"
#include "model/rng.h"
#include "model/tree.h"
#include "r_session.h"

namespace test_data {

inline rule_t axis_rule(int var, double c) {
  rule_t r;
  r.clear();
  r.aa_var = var;
  r.c = c;
  return r;
}

inline std::vector<double> interleave(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size(); ++i) {
    out.push_back(a[i]);
    out.push_back(b[i]);
  }
  return out;
}

// One tree of ensemble j = 1 (of two covariates; covariate 0 is a decoy of 100s) over two
// continuous modifiers and, when asked for, one categorical modifier with levels 1 and 2.
struct scene {
  test_data::training train;
  test_data::prior prior;
  std::vector<std::set<double>> cutpoints{2};
  std::vector<std::set<int>> cat_levels{{1, 2}};
  std::vector<std::vector<edge>> edges{1};
  std::vector<int> level_count{2};
  std::vector<int> graph_split{0};
  double prob_rc = 0.0, theta_rc = 1.0;
  data_info di_test;  // no testing data unless add_testing_data is called
  std::vector<double> test_z;
  std::vector<int> test_z_cat;
  tree t;
  suff_stat_map ss_train;
  suff_stat_map ss_test = {{-7, {-7}}};  // without testing data nothing may touch it
  int j = 1;
  double sigma = 1.0;
  bool compound_symmetry = false;
  double rho = 0.0;
  int accept = -1;
  tree_move_mix mix;  // moves an update mixes: grow and prune alone unless set

  scene(const std::vector<double>& x1, const std::vector<double>& z0, const std::vector<double>& z1,
        std::vector<double> rp)
      : train(2, interleave(std::vector<double>(x1.size(), 100.0), x1), std::move(rp), {}, 2,
              interleave(z0, z1)),
        prior(2) {
    prior.tpi.cutpoints = &cutpoints;
    define_arma_randn();
  }

  // New rules split modifier 0 at c, the only interior point of its cutpoint set.
  void fix_cutpoint(double c) {
    prior.theta = {1.0, 0.0};
    prior.unif_cuts[0] = 0;
    cutpoints[0] = {-1.0, c, 1.0};
  }

  void add_categorical(std::vector<int> levels) {
    train.set_categorical(1, std::move(levels));
    prior.theta.push_back(0.0);
    prior.var_count.push_back(0);
    prior.tpi.cat_levels = &cat_levels;
    prior.tpi.edges = &edges;
    prior.tpi.K = &level_count;
    prior.tpi.graph_split = graph_split.data();
  }

  void add_testing_data(std::vector<double> z, std::vector<int> z_cat = {}) {
    test_z = std::move(z);
    test_z_cat = std::move(z_cat);
    di_test.N = static_cast<int>(test_z.size() / 2);
    di_test.p = 2;
    di_test.R_cont = 2;
    di_test.z_cont = test_z.data();
    if (!test_z_cat.empty()) {
      di_test.R_cat = 1;
      di_test.z_cat = test_z_cat.data();
    }
    di_test.R = di_test.R_cont + di_test.R_cat;
  }

  void route() {
    tree_traversal(ss_train, t, train.di);
    if (di_test.N > 0) tree_traversal(ss_test, t, di_test);
  }

  void set_leaf_values(double mu) {
    std::vector<tree*> bots;
    t.get_bots(bots);
    for (tree* b : bots) b->mu = mu;
  }

  /// Log marginal density of the residuals given the leaves of ss under independent errors,
  /// up to terms free of the tree, by hand: each leaf l, with its values integrated out
  /// against N(0, sigma_mu^2), adds -log sigma_mu - 1/2 log K_l + 1/2 Theta_l^2 / K_l,
  /// K_l = P_ll + 1 / sigma_mu^2 (+ the ridge 1e-8).
  double lil(suff_stat_map& ss) {
    arma::mat P;
    arma::vec Theta;
    std::map<int, int> rows;
    compute_p_theta_ind(j, P, Theta, rows, ss, sigma, train.di);
    const double s_mu = prior.tpi.sigma_mu;
    double out = 0.0;
    for (arma::uword l = 0; l < Theta.n_elem; ++l) {
      const double K = P(l, l) + 1.0 / (s_mu * s_mu) + 1e-8;
      out += -std::log(s_mu) - 0.5 * std::log(K) + 0.5 * Theta(l) * Theta(l) / K;
    }
    return out;
  }

  /// Subjects of the training observations, for compound symmetry.
  void set_subjects(std::vector<int> subj) { train.set_subjects(std::move(subj)); }

  enum step { update_step, grow_step, prune_step, change_step };

  /// One entry point of the chosen error structure, drawing from R's stream as it stands
  /// (inside an RNGScope).
  void run(step st) {
    RNG gen;
    if (compound_symmetry) {
      if (st == update_step)
        update_tree_cs(t, accept, j, rho, sigma, ss_train, ss_test, train.di, di_test, prior.tpi,
                       gen, mix);
      if (st == change_step)
        change_tree_cs(t, accept, j, rho, sigma, ss_train, ss_test, train.di, di_test, prior.tpi,
                       gen);
      if (st == grow_step)
        grow_tree_cs(t, accept, j, rho, sigma, ss_train, ss_test, train.di, di_test, prior.tpi,
                     gen);
      if (st == prune_step)
        prune_tree_cs(t, accept, j, rho, sigma, ss_train, ss_test, train.di, di_test, prior.tpi,
                      gen);
    } else {
      if (st == update_step)
        update_tree_ind(t, accept, j, sigma, ss_train, ss_test, train.di, di_test, prior.tpi, gen,
                        mix);
      if (st == change_step)
        change_tree_ind(t, accept, j, sigma, ss_train, ss_test, train.di, di_test, prior.tpi, gen);
      if (st == grow_step)
        grow_tree_ind(t, accept, j, sigma, ss_train, ss_test, train.di, di_test, prior.tpi, gen);
      if (st == prune_step)
        prune_tree_ind(t, accept, j, sigma, ss_train, ss_test, train.di, di_test, prior.tpi, gen);
    }
  }

  void update() { run(update_step); }

  /// run(st) right after set.seed(seed).
  void seeded(step st, int seed) {
    test_r::set_seed(seed);
    Rcpp::RNGScope scope;
    run(st);
  }
};

// 48 observations: z1 puts 24 below 0, 12 in [0, 0.5) and 12 above; z0 scatters each group
// on both sides of 0. x1 varies; the residuals carry a mild trend in z0 and steps at z1 = 0
// and 0.5, sized so that grows and prunes of trees split there are accepted some of the
// time and rejected some of the time.
struct trend_data {
  std::vector<double> x1, z0, z1, rp;
  trend_data() {
    for (int i = 0; i < 48; ++i) {
      z0.push_back(((i * 29) % 48) / 24.0 - 0.99);
      z1.push_back(i / 24.0 - 0.99);
      x1.push_back(1.0 + 0.5 * std::sin(i));
      rp.push_back(0.25 * z0.back() + 0.2 * (z1.back() >= 0.0) + 1.1 * (z1.back() >= 0.5) +
                   0.3 * std::cos(3.0 * i));
    }
  }
};

// What R's stream yields after the given R code, as a vector.
inline std::vector<double> r_draws(const std::string& code) {
  Rcpp::NumericVector v = test_r::eval(code);
  return std::vector<double>(v.begin(), v.end());
}

inline int leaf_count(const suff_stat_map& ss) { return static_cast<int>(ss.size()); }

}  // namespace test_data

#endif
