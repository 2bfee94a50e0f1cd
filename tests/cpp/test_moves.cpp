#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "move_scene.h"

using test_data::axis_rule;
using test_data::leaf_count;
using test_data::r_draws;
using test_data::scene;
using test_data::trend_data;

// The acceptance decision of every grow and prune is predicted from R's stream (the
// log-uniform value), the likelihood ratio and the documented transition and prior terms
// computed by hand; 150 seeds per case. alpha = 0.6, beta = 1 (p(d) = 0.6 / (1 + d)) and
// prob_b = 0.4, so that log(pb) and log(1 - pb) differ; sigma_mu = 0.5, so that the leaf
// prior's normalising term (log 2 per leaf) weighs on every decision.
TEST(MovesTest, TransitionAndPriorTermsOfTheDocumentedCases) {
  const double l = std::log(0.6), lpb = std::log(0.4);
  const double grow_prior_d0 = std::log(0.6) + 2 * std::log(0.7) - std::log(0.4);
  const double grow_prior_d1 = std::log(0.3) + 2 * std::log(0.8) - std::log(0.7);
  const double grow_prior_d2 = std::log(0.2) + 2 * std::log(0.85) - std::log(0.8);
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> splits;  // existing rules on modifier 1
    bool grow;
    std::map<int, double> terms;  // chosen leaf (grow) or nog (prune) -> trans + prior
  };
  std::vector<Case> cases = {
      {"single-node tree", {}, true, {{1, l + grow_prior_d0}}},
      {"grow beside a leaf sibling",
       {{1, 0.0}},
       true,
       {{2, l - (lpb - std::log(2)) + grow_prior_d1},
        {3, l - (lpb - std::log(2)) + grow_prior_d1}}},
      {"grow beside a split sibling, or under a nog",
       {{1, 0.0}, {3, 0.5}},
       true,
       {{2, (l - std::log(2)) - (lpb - std::log(3)) + grow_prior_d1},
        {6, l - (lpb - std::log(3)) + grow_prior_d2},
        {7, l - (lpb - std::log(3)) + grow_prior_d2}}},
      {"prune the root of a three-node tree",
       {{1, 0.0}},
       false,
       {{1, -l + std::log(0.4) - (2 * std::log(0.7) + std::log(0.6))}}},
      {"prune a nog below the root",
       {{1, 0.0}, {3, 0.5}},
       false,
       {{3, (lpb - std::log(2)) - l + std::log(0.7) - (2 * std::log(0.8) + std::log(0.3))}}},
  };
  trend_data data;
  for (const auto& c : cases) {
    int accepted = 0, rejected = 0;
    for (int seed = 1; seed <= 150; ++seed) {
      scene s(data.x1, data.z0, data.z1, data.rp);
      s.fix_cutpoint(0.0);
      s.prior.tpi.alpha = 0.6;
      s.prior.tpi.beta = 1.0;
      s.prior.tpi.prob_b = 0.4;
      s.prior.tpi.sigma_mu = 0.5;
      for (const auto& [nid, cut] : c.splits) s.t.birth(nid, axis_rule(1, cut));
      s.route();
      const int leaves_before = leaf_count(s.ss_train);

      // The draws before the log-uniform one: leaf (or nog) choice, then for a grow the
      // rule's kind, its modifier (two exponentials) and its cutpoint index.
      const std::string before = "set.seed(" + std::to_string(seed) + "); u <- runif(1); " +
                                 (c.grow ? "runif(1); rexp(2); runif(1); " : "");
      std::vector<double> uv = r_draws(before + "c(u, -rexp(1))");
      int node_id;
      double delta_lil;
      if (c.grow) {
        std::vector<int> ids;
        for (auto& entry : s.ss_train) ids.push_back(entry.first);
        node_id = ids[static_cast<size_t>(ids.size() * uv[0])];
        suff_stat_map prop = s.ss_train;
        prop.erase(node_id);
        prop[2 * node_id];
        prop[2 * node_id + 1];
        for (int i : s.ss_train[node_id]) {
          prop[s.train.z_cont[2 * i] < 0.0 ? 2 * node_id : 2 * node_id + 1].push_back(i);
        }
        ASSERT_GE(prop[2 * node_id].size(), 3u);
        ASSERT_GE(prop[2 * node_id + 1].size(), 3u);
        delta_lil = s.lil(prop) - s.lil(s.ss_train);
      } else {
        node_id = c.terms.begin()->first;  // the only nog
        suff_stat_map prop = s.ss_train;
        std::vector<int> merged = prop[2 * node_id];
        merged.insert(merged.end(), prop[2 * node_id + 1].begin(), prop[2 * node_id + 1].end());
        prop.erase(2 * node_id);
        prop.erase(2 * node_id + 1);
        prop[node_id] = merged;
        delta_lil = s.lil(prop) - s.lil(s.ss_train);
      }
      ASSERT_EQ(c.terms.count(node_id), 1u) << c.name;
      const bool expect_accept = uv[1] <= c.terms.at(node_id) + delta_lil;

      s.seeded(c.grow ? scene::grow_step : scene::prune_step, seed);
      const double next = test_r::num("runif(1)");
      ASSERT_EQ(s.accept, expect_accept ? 1 : 0) << c.name << ", seed " << seed;
      const int leaves_after = leaves_before + (expect_accept ? (c.grow ? 1 : -1) : 0);
      EXPECT_EQ(leaf_count(s.ss_train), leaves_after);
      EXPECT_EQ(s.t.get_nbots(), leaves_after);
      EXPECT_EQ(next, test_r::num(before + "rexp(1); arma_randn(" + std::to_string(leaves_after) +
                                  "); runif(1)"))
          << c.name << ", seed " << seed << ": draws out of order";
      (expect_accept ? accepted : rejected) += 1;
    }
    // Both outcomes occur, so a wrong term would have flipped some decision.
    EXPECT_GT(accepted, 10) << c.name;
    EXPECT_GT(rejected, 10) << c.name;
  }
}

TEST(MovesTest, EachChildNeedsThreeTrainingObservations) {
  // Ten observations at z0 = -0.9, -0.7, ..., 0.9 with a strong step in the residuals; the
  // only cutpoint sends two or three of them left. Two: rejected before any likelihood, no
  // log-uniform draw, one leaf value drawn. Three: the step makes the grow certain.
  struct Case {
    double cut;
    int left;
  };
  for (Case c : {Case{-0.6, 2}, Case{-0.4, 3}}) {
    std::vector<double> z0, z1(10, 0.0), x1(10, 1.0), rp;
    for (int i = 0; i < 10; ++i) {
      z0.push_back(-0.9 + 0.2 * i);
      rp.push_back(z0.back() < c.cut ? -4.0 : 4.0);
    }
    scene s(x1, z0, z1, rp);
    s.fix_cutpoint(c.cut);
    s.route();
    s.seeded(scene::update_step, 3);
    const double next = test_r::num("runif(1)");
    // update choice, leaf choice, rule kind, modifier (two exponentials), cutpoint index
    const std::string rule_draws = "set.seed(3); runif(3); rexp(2); runif(1); ";
    if (c.left == 2) {
      EXPECT_EQ(s.accept, 0);
      EXPECT_EQ(s.t.get_treesize(), 1);
      EXPECT_EQ(s.prior.var_count, (std::vector<int>{0, 0}));
      EXPECT_EQ(next, test_r::num(rule_draws + "arma_randn(1); runif(1)"));
    } else {
      EXPECT_EQ(s.accept, 1);
      EXPECT_EQ(s.t.get_treesize(), 3);
      EXPECT_EQ(s.ss_train.at(2).size(), 3u);
      EXPECT_EQ(s.prior.var_count, (std::vector<int>{1, 0}));
      EXPECT_EQ(next, test_r::num(rule_draws + "rexp(1); arma_randn(2); runif(1)"));
    }
  }
}

// Grow and prune at the root, accepted and rejected, for the three kinds of rule, with and
// without testing data. The prior decides: alpha = 1e-12 rejects a grow and accepts a prune
// (residuals zero); a strong step in the residuals makes the grow certain, and
// alpha = 0.999999, beta = 30 rejects the prune.
TEST(MovesTest, MapsRuleCountsAndTreeAfterAcceptedAndRejectedMoves) {
  enum kind { axis_aligned, categorical, random_combination };
  const int N = 24;
  std::vector<double> z0, z1, x1(N, 1.0), step;
  std::vector<int> levels;
  for (int i = 0; i < N; ++i) {
    z0.push_back(((i * 5) % N) / 12.0 - 0.95);
    z1.push_back(0.3 * std::sin(i));
    levels.push_back(z0.back() < 0.0 ? 1 : 2);
    step.push_back(z0.back() < 0.0 ? -3.0 : 3.0);
  }
  std::vector<double> test_z = {-0.5, 0.1, 0.5, -0.2, -0.1, 0.3, 0.9, 0.0, -0.8, 0.2, 0.2, 0.1};
  std::vector<int> test_levels = {1, 2, 1, 2, 1, 2};
  for (kind k : {axis_aligned, categorical, random_combination}) {
    for (bool with_test : {false, true}) {
      SCOPED_TRACE("rule kind " + std::to_string(k) + (with_test ? ", testing data" : ""));
      scene s(x1, z0, z1, step);
      s.add_categorical(levels);
      if (k == axis_aligned) s.fix_cutpoint(0.0);
      s.prior.theta =
          k == categorical ? std::vector<double>{0, 0, 1} : std::vector<double>{1, 0, 0};
      if (k == random_combination) {
        s.prior.tpi.rc_split = true;
        s.prob_rc = 1.0;
        s.prior.tpi.prob_rc = &s.prob_rc;
        s.prior.tpi.theta_rc = &s.theta_rc;
      }
      if (with_test) s.add_testing_data(test_z, test_levels);
      s.route();
      const std::vector<int> counts = {4, 5, 6};
      s.prior.var_count = counts;

      // Rejected grow: nothing changes but the leaf value.
      std::fill(s.train.rp.begin(), s.train.rp.end(), 0.0);
      s.prior.tpi.alpha = 1e-12;
      const suff_stat_map train_before = s.ss_train, test_before = s.ss_test;
      s.set_leaf_values(123.0);
      s.seeded(scene::update_step, 10);
      EXPECT_EQ(s.accept, 0);
      EXPECT_EQ(s.t.get_treesize(), 1);
      EXPECT_NE(s.t.mu, 123.0);
      EXPECT_EQ(s.ss_train, train_before);
      EXPECT_EQ(s.ss_test, test_before);
      EXPECT_EQ(s.prior.var_count, counts);

      // Accepted grow; a random-combination split may come out too weak, so a few seeds.
      std::copy(step.begin(), step.end(), s.train.rp.begin());
      s.prior.tpi.alpha = 0.95;
      for (int seed = 20; seed < 60 && s.accept != 1; ++seed) s.seeded(scene::update_step, seed);
      ASSERT_EQ(s.accept, 1);
      ASSERT_EQ(s.t.get_treesize(), 3);
      EXPECT_EQ(s.t.rule.is_axis_aligned, k == axis_aligned);
      EXPECT_EQ(s.t.rule.is_categorical, k == categorical);
      std::vector<int> grown_counts = counts;
      if (k == axis_aligned) grown_counts[0] += 1;
      if (k == categorical) grown_counts[2] += 1;
      EXPECT_EQ(s.prior.var_count, grown_counts);
      suff_stat_map routed;
      tree_traversal(routed, s.t, s.train.di);
      EXPECT_EQ(s.ss_train, routed);
      if (with_test) {
        tree_traversal(routed, s.t, s.di_test);
        EXPECT_EQ(s.ss_test, routed);
      } else {
        EXPECT_EQ(s.ss_test, test_before);
      }
      EXPECT_EQ(s.t.mu, 0.0);

      // Rejected prune: a root that splits almost surely and children that almost never do.
      const suff_stat_map train_grown = s.ss_train, test_grown = s.ss_test;
      s.prior.tpi.alpha = 0.999999;
      s.prior.tpi.beta = 30.0;
      s.set_leaf_values(123.0);
      s.seeded(scene::prune_step, 4);
      EXPECT_EQ(s.accept, 0);
      EXPECT_EQ(s.t.get_treesize(), 3);
      EXPECT_NE(s.t.left->mu, 123.0);
      EXPECT_NE(s.t.right->mu, 123.0);
      EXPECT_EQ(s.ss_train, train_grown);
      EXPECT_EQ(s.ss_test, test_grown);
      EXPECT_EQ(s.prior.var_count, grown_counts);

      // Accepted prune: the root's list is the left child's followed by the right child's.
      std::fill(s.train.rp.begin(), s.train.rp.end(), 0.0);
      s.prior.tpi.alpha = 1e-12;
      s.seeded(scene::prune_step, 5);
      EXPECT_EQ(s.accept, 1);
      EXPECT_EQ(s.t.get_treesize(), 1);
      EXPECT_EQ(s.prior.var_count, counts);
      auto merged = [](const suff_stat_map& grown) {
        std::vector<int> list = grown.at(2);
        list.insert(list.end(), grown.at(3).begin(), grown.at(3).end());
        return suff_stat_map{{1, list}};
      };
      EXPECT_EQ(s.ss_train, merged(train_grown));
      if (with_test) {
        EXPECT_EQ(s.ss_test, merged(test_grown));
      } else {
        EXPECT_EQ(s.ss_test, test_before);
      }
    }
  }
}

TEST(MovesTest, PruneOfADeepNogMergesItsChildrenInOrder) {
  // Leaves 3, 4, 10, 11: node 5 is the only nog. Its merged list is 10's then 11's.
  trend_data data;
  scene s(data.x1, data.z0, data.z1, data.rp);
  s.t.birth(1, axis_rule(1, 0.0));
  s.t.birth(2, axis_rule(0, 0.0));
  s.t.birth(5, axis_rule(1, -0.5));
  s.route();
  s.prior.var_count = {1, 2};
  s.prior.tpi.alpha = 1e-12;  // the prior makes the prune certain
  const suff_stat_map before = s.ss_train;
  s.seeded(scene::prune_step, 2);
  ASSERT_EQ(s.accept, 1);
  std::vector<int> merged = before.at(10);
  merged.insert(merged.end(), before.at(11).begin(), before.at(11).end());
  EXPECT_EQ(s.ss_train, (suff_stat_map{{3, before.at(3)}, {4, before.at(4)}, {5, merged}}));
  EXPECT_EQ(s.prior.var_count, (std::vector<int>{1, 1}));
  EXPECT_EQ(s.t.get_treesize(), 5);
  EXPECT_EQ(s.t.get_ptr(10), nullptr);
}

TEST(MovesTest, PruneOfARuleOfBothKindsFailsWithTheStructuresMessage) {
  struct Case {
    bool compound_symmetry;
    const char* line;
  };
  trend_data data;
  for (Case c : {Case{false, "[prune tree]: cannot resolve rule type at nog node 1"},
                 Case{true, "[prune_tree_cs]: cannot resolve rule type at nog node 1"}}) {
    std::vector<int> subj(48);
    for (int i = 0; i < 48; ++i) subj[i] = i / 2;
    scene s(data.x1, data.z0, data.z1, data.rp);
    s.set_subjects(subj);
    s.compound_symmetry = c.compound_symmetry;
    s.rho = 0.2;
    rule_t both = axis_rule(0, 0.0);
    s.t.birth(1, both);
    s.route();
    s.t.rule.is_categorical = true;
    s.prior.tpi.alpha = 1e-12;
    std::string out = test_r::capture_console([&] {
      test_data::expect_error([&] { s.seeded(scene::prune_step, 1); }, "Cannot resolve rule type!");
    });
    EXPECT_EQ(out.substr(0, out.find('\n')), c.line);
  }
}

TEST(MovesTest, RuleCountOutsideTheVectorIsARangeError) {
  std::vector<double> z0, z1(10, 0.0), x1(10, 1.0), rp;
  for (int i = 0; i < 10; ++i) {
    z0.push_back(-0.9 + 0.2 * i);
    rp.push_back(z0.back() < 0.0 ? -4.0 : 4.0);
  }
  scene s(x1, z0, z1, rp);
  s.fix_cutpoint(0.0);
  s.route();
  s.prior.var_count.clear();
  EXPECT_THROW(s.seeded(scene::update_step, 3), std::out_of_range);
}

TEST(MovesTest, LeafValuesComeFromTheStructuresPosterior) {
  // A grow rejected for its small child draws the single leaf from the current tree's
  // posterior: mean Theta / K plus z / sqrt(K), z the next normal of R's stream, with P and
  // Theta from the builder of the error structure. Subjects hold two observations each.
  std::vector<double> z0, z1(10, 0.0), x1, rp;
  std::vector<int> subj;
  for (int i = 0; i < 10; ++i) {
    z0.push_back(-0.9 + 0.2 * i);
    x1.push_back(0.5 + 0.1 * i);
    rp.push_back(1.0 + std::sin(i));
    subj.push_back(i / 2);
  }
  const double rho = 0.5;
  double mu_ind = 0.0, mu_cs = 0.0;
  for (bool cs : {false, true}) {
    scene s(x1, z0, z1, rp);
    s.set_subjects(subj);
    s.compound_symmetry = cs;
    s.rho = rho;
    s.sigma = 0.7;
    s.prior.tpi.sigma_mu = 0.4;
    s.fix_cutpoint(-0.6);  // two observations left
    s.route();
    arma::mat P;
    arma::vec Theta;
    std::map<int, int> rows;
    if (cs) {
      compute_p_theta_cs(s.j, P, Theta, rows, s.ss_train, rho, s.sigma, s.train.di);
    } else {
      compute_p_theta_ind(s.j, P, Theta, rows, s.ss_train, s.sigma, s.train.di);
    }
    const double K = P(0, 0) + 1.0 / (0.4 * 0.4) + 1e-8;
    const double z = test_r::num("set.seed(6); runif(3); rexp(2); runif(1); arma_randn(1)");
    s.seeded(scene::update_step, 6);
    ASSERT_EQ(s.t.get_treesize(), 1);
    EXPECT_NEAR(s.t.mu, Theta(0) / K + z / std::sqrt(K), 1e-12) << (cs ? "cs" : "ind");
    (cs ? mu_cs : mu_ind) = s.t.mu;
  }
  EXPECT_GT(std::abs(mu_cs - mu_ind), 1e-3);  // the correlation matters
}

TEST(MovesTest, CompoundSymmetryWithoutCorrelationFollowsTheIndependentChain) {
  // rho = 0: the same decisions and draws for 300 updates, leaf values equal up to the
  // rounding of the per-subject sums; with one subject per observation, and with subjects of
  // four observations whose modifier z0 scatters them over the leaves (with rho = 0 their
  // leaves are not coupled).
  trend_data data;
  for (int per : {1, 4}) {
    std::vector<int> subj(48);
    for (int i = 0; i < 48; ++i) subj[i] = i / per;
    scene ind(data.x1, data.z0, data.z1, data.rp), cs(data.x1, data.z0, data.z1, data.rp);
    cs.set_subjects(subj);
    cs.compound_symmetry = true;
    ind.route();
    cs.route();
    int accepted = 0, straddled = 0;
    for (int it = 0; it < 300; ++it) {
      ind.seeded(scene::update_step, 1000 + it);
      cs.seeded(scene::update_step, 1000 + it);
      std::map<int, int> leaf_of_subject;
      bool straddles = false;
      for (const auto& [id, obs] : cs.ss_train) {
        for (int i : obs) straddles |= leaf_of_subject.emplace(subj[i], id).first->second != id;
      }
      straddled += straddles;
      ASSERT_EQ(cs.accept, ind.accept) << "per " << per << ", update " << it;
      ASSERT_EQ(cs.ss_train, ind.ss_train) << "per " << per << ", update " << it;
      std::vector<tree*> a, b;
      ind.t.get_bots(a);
      cs.t.get_bots(b);
      for (size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k]->mu, b[k]->mu, 1e-9);
      accepted += ind.accept;
    }
    EXPECT_GT(accepted, 10) << "per " << per;
    if (per > 1) {
      EXPECT_GT(straddled, 100);
    }
  }
}
