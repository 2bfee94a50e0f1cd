#include <RcppArmadillo.h>
#include <gtest/gtest.h>

#include <R_ext/GraphicsDevice.h>  // declares R_interrupts_pending

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "likelihood/suff_stat.h"
#include "r_session.h"
#include "sampler/sampler.h"
#include "sampler/warm_start.h"

namespace {

// Training data of n subjects with `per` observations each: an intercept and one covariate,
// two continuous modifiers on (0, 1) and one categorical modifier with levels 0..3.
struct toy_data {
  int N, n, p = 2;
  std::vector<double> y, x, z_cont;
  std::vector<int> z_cat, subj_id, ni;
  fit_data data;

  toy_data(int n_subjects, int per) : N(n_subjects * per), n(n_subjects) {
    test_r::set_seed(17);
    Rcpp::RNGScope scope;
    for (int i = 0; i < N; ++i) {
      double z0 = R::runif(0, 1), z1 = R::runif(0, 1), x1 = R::rnorm(0, 1);
      int level = static_cast<int>(R::runif(0, 4));
      x.insert(x.end(), {1.0, x1});
      z_cont.insert(z_cont.end(), {z0, z1});
      z_cat.push_back(level);
      subj_id.push_back(i / per);
      y.push_back((z0 > 0.5 ? 2.0 : -1.0) + x1 * std::sin(6.0 * z1) + 0.3 * R::rnorm(0, 1));
    }
    ni.assign(n, per);
    data.N = N;
    data.n = n;
    data.p = p;
    data.R_cont = 2;
    data.R_cat = 1;
    data.R = 3;
    data.y = y.data();
    data.subj_id = subj_id.data();
    data.ni = ni.data();
    data.x = x.data();
    data.z_cont = z_cont.data();
    data.z_cat = z_cat.data();
    data.unif_cuts = {1, 1};
    data.cutpoints.assign(2, {});
    data.cat_levels = {{0, 1, 2, 3}};
    data.K = {4};
    data.edges.assign(1, {});
    data.graph_split = {0};
  }
};

chain_settings short_chain() {
  chain_settings s;
  s.M = 4;
  s.nd = 6;
  s.burn = 6;
  s.sparse = true;
  return s;
}

// Outside a single tree's update the running state must equal what the trees say: the
// coefficients are the ensembles' sums, the fit their covariate-weighted sum, the residuals
// the outcome minus the fit, and the per-subject sums those of the residuals.
template <class Errors>
void expect_state_matches_trees(sampler<Errors>& chain, toy_data& t) {
  data_info di;
  di.N = t.N;
  di.R_cont = 2;
  di.R_cat = 1;
  di.z_cont = t.z_cont.data();
  di.z_cat = t.z_cat.data();
  std::vector<std::vector<double>> beta(t.p, std::vector<double>(t.N));
  for (int j = 0; j < t.p; ++j) fit_ensemble(beta[j], chain.ensembles()[j], di);
  std::vector<double> r_sum(t.n, 0.0), r2_sum(t.n, 0.0);
  const bool binary =
      std::all_of(t.y.begin(), t.y.end(), [](double v) { return v == 0.0 || v == 1.0; });
  for (int i = 0; i < t.N; ++i) {
    double fit = 0.0;
    for (int j = 0; j < t.p; ++j) {
      EXPECT_NEAR(chain.coef(i, j), beta[j][i], 1e-11);
      fit += t.x[j + t.p * i] * chain.coef(i, j);
    }
    EXPECT_NEAR(chain.fit()[i], fit, 1e-11);
    // The outcome the chain fits: t.y, or for probit chains the latent outcomes, which must
    // lie on the side of 0 that the 0/1 outcome t.y says (with linear trends, the trees fit
    // either less the trends' part).
    const double outcome = t.data.y[i];
    if (binary) {
      const double latent = outcome + (chain.linear_fit().empty() ? 0.0 : chain.linear_fit()[i]);
      EXPECT_EQ(latent > 0.0, t.y[i] == 1.0) << "observation " << i;
    }
    EXPECT_NEAR(chain.residuals()[i], outcome - chain.fit()[i], 1e-11);
    r_sum[t.subj_id[i]] += chain.residuals()[i];
    r2_sum[t.subj_id[i]] += chain.residuals()[i] * chain.residuals()[i];
  }
  for (int s = 0; s < t.n; ++s) {
    EXPECT_NEAR(chain.r_sum()[s], r_sum[s], 1e-10);
    EXPECT_NEAR(chain.r2_sum()[s], r2_sum[s], 1e-10 * std::max(1.0, r2_sum[s]));
  }
}

// The split counts of every ensemble are those of the rules in its trees.
template <class Errors>
void expect_split_counts_match_trees(sampler<Errors>& chain, const fit_data& d) {
  for (int j = 0; j < d.p; ++j) {
    std::vector<int> counted(d.R, 0);
    for (const tree& tr : chain.ensembles()[j]) count_rules(tr, counted, d.R_cont, 1);
    EXPECT_EQ(*chain.prior(j).var_count, counted) << "ensemble " << j;
  }
}

// Runs a short chain, checking the running state after the warm start and after every
// iteration (and whatever `each` checks of the chain then); returns the chain's record.
struct no_more_checks {
  template <class Chain>
  void operator()(const Chain&) const {}
};

template <class Errors, class Each = no_more_checks>
fit_record run_and_check_on(toy_data& t, const Errors& errors, const fit_settings& extra,
                            const Each& each = Each()) {
  chain_settings s = short_chain();
  test_r::set_seed(5);
  Rcpp::RNGScope scope;
  sampler<Errors> chain(t.data, s, errors, extra);
  fit_record rec(t.data, s, Errors::has_rho);
  int grown = 0;
  if (extra.warm_start > 0) {
    chain.warm_start(extra.warm_start);
    expect_state_matches_trees(chain, t);
    expect_split_counts_match_trees(chain, t.data);
    for (auto& ensemble : chain.ensembles()) {
      for (auto& tr : ensemble) grown += tr.get_treesize() > 1;
    }
    EXPECT_GT(grown, 0) << "the warm start grew no tree";
  }
  for (int iter = 0; iter < chain.total_iterations(); ++iter) {
    chain.iterate(iter, rec);
    expect_state_matches_trees(chain, t);
    each(chain);
    for (auto& ensemble : chain.ensembles()) {
      for (auto& tr : ensemble) grown += tr.get_treesize() > 1;
    }
  }
  EXPECT_GT(grown, 0) << "no tree ever split: the check above saw only single leaves";
  if (extra.scale_moves) {
    // The check saw the state after accepted rescalings, not only after rejected ones.
    const scale_move_tuning& tuning = chain.scale_tuning();
    int accepted = tuning.global_accepted;
    for (int a : tuning.local_accepted) accepted += a;
    EXPECT_GT(accepted, 0) << "no scale move was accepted";
  }
  return rec;
}

template <class Errors>
void run_and_check(const Errors& errors, const fit_settings& extra = fit_settings()) {
  toy_data t(12, 4);
  run_and_check_on(t, errors, extra);
}

fit_settings with_scale_moves() {
  fit_settings extra;
  extra.scale_moves = true;
  extra.slab_moves = true;
  extra.slab_exchange = true;
  return extra;
}

fit_settings with_ridge_moves() {
  fit_settings extra = with_scale_moves();
  extra.ridge_moves = true;
  extra.temper = 3;
  return extra;
}

fit_settings with_pair_moves() {
  fit_settings extra = with_scale_moves();
  extra.pair_moves = 3;  // of the 4 trees: the turn wraps around
  extra.temper = 3;
  extra.cut_moves = 0.3;  // (compound symmetry has none)
  return extra;
}

// Binary outcomes (the toy outcome's sign) with every extended move and a warm start.
fit_settings with_probit(toy_data& t) {
  for (double& v : t.y) v = v > 0.0 ? 1.0 : 0.0;
  fit_settings extra = with_ridge_moves();
  extra.tree_moves = true;
  extra.pair_moves = 4;
  extra.cut_moves = 0.3;
  extra.warm_start = 2;
  extra.probit = true;
  extra.latent_sd = 0.7;
  return extra;
}

// Linear trends in both continuous modifiers, centred and scaled, with every extended move.
fit_settings with_linear_trends(const toy_data& t) {
  fit_settings extra = with_pair_moves();
  extra.tree_moves = true;
  for (int i = 0; i < t.N; ++i) {
    for (int k = 0; k < 2; ++k) extra.linear_basis.push_back((t.z_cont[2 * i + k] - 0.5) * 3.4);
  }
  return extra;
}

// The trends' part of the fit is their design times their draw, and the outcome the trees
// are fitted to is the chain's outcome less that part.
template <class Errors>
void expect_linear_part(const sampler<Errors>& chain, const toy_data& t,
                        const fit_settings& extra, const double* outcome) {
  const std::vector<double>& g = chain.linear().gamma;
  for (int i = 0; i < t.N; ++i) {
    double l = 0.0;
    for (int j = 0; j < t.p; ++j) {
      for (int k = 0; k < 2; ++k) l += t.x[j + t.p * i] * extra.linear_basis[2 * i + k] * g[j * 2 + k];
    }
    EXPECT_NEAR(chain.linear_fit()[i], l, 1e-11);
    if (outcome != nullptr) {
      EXPECT_NEAR(t.data.y[i] + chain.linear_fit()[i], outcome[i], 1e-11);
    }
  }
}

fit_settings with_warm_start() {
  fit_settings extra = with_scale_moves();
  extra.warm_start = 3;
  return extra;
}

}  // namespace

TEST(SamplerTest, RunningStateMatchesTheTreesAfterWarmStartIndependent) {
  run_and_check(independent_errors(), with_warm_start());
}

TEST(SamplerTest, RunningStateMatchesTheTreesAfterWarmStartCompoundSymmetry) {
  run_and_check(compound_symmetry(0.4), with_warm_start());
}

TEST(SamplerTest, RunningStateMatchesTheTreesAfterEveryIterationIndependent) {
  run_and_check(independent_errors());
}

TEST(SamplerTest, RunningStateMatchesTheTreesAfterEveryIterationCompoundSymmetry) {
  run_and_check(compound_symmetry(0.4));
}

TEST(SamplerTest, RunningStateMatchesTheTreesWithScaleMovesIndependent) {
  run_and_check(independent_errors(), with_scale_moves());
}

TEST(SamplerTest, RunningStateMatchesTheTreesWithScaleMovesCompoundSymmetry) {
  run_and_check(compound_symmetry(0.4), with_scale_moves());
}

TEST(SamplerTest, RunningStateMatchesTheTreesWithRidgeMovesAndTempering) {
  run_and_check(independent_errors(), with_ridge_moves());
  run_and_check(compound_symmetry(0.4, true), with_ridge_moves());
}

TEST(SamplerTest, RunningStateMatchesTheTreesWithPairMoves) {
  run_and_check(independent_errors(), with_pair_moves());
  run_and_check(compound_symmetry(0.4, true), with_pair_moves());
}

TEST(SamplerTest, RunningStateMatchesTheTreesAndLatentOutcomesWithProbit) {
  for (bool compound : {false, true}) {
    toy_data t(12, 4);
    const fit_settings extra = with_probit(t);
    if (compound) {
      run_and_check_on(t, compound_symmetry(0.4, true), extra);
    } else {
      run_and_check_on(t, independent_errors(), extra);
    }
  }
}

TEST(SamplerTest, StartingGlobalScaleSharesTheOutcomeSpreadOverTheVaryingGuess) {
  // r = p0 / (p - p0) when p - p0 >= 2, else p0, with p0 = 1, floor(p / 4) or 10.
  struct Case {
    int p;
    double r;
  };
  for (Case c : {Case{1, 1.0}, Case{2, 1.0}, Case{3, 0.5}, Case{7, 1.0 / 6}, Case{8, 1.0 / 3},
                 Case{39, 9.0 / 30}, Case{40, 1.0 / 3}, Case{44, 10.0 / 34}}) {
    toy_data t(5, 2);
    std::vector<double> x(static_cast<std::size_t>(c.p) * t.N, 1.0);
    t.data.p = c.p;
    t.data.x = x.data();
    double mean = 0.0, ss = 0.0;
    for (double v : t.y) mean += v / t.N;
    for (double v : t.y) ss += (v - mean) * (v - mean);
    double s_y = std::sqrt(ss / (t.N - 1));
    sampler<independent_errors> chain(t.data, short_chain(), independent_errors());
    double tau0 = c.r * s_y / std::sqrt(static_cast<double>(t.N));
    EXPECT_NEAR(chain.shrinkage().tau0, tau0, 1e-14) << "p = " << c.p;
    EXPECT_DOUBLE_EQ(chain.shrinkage().tau, std::max(tau0, 0.01));
    EXPECT_DOUBLE_EQ(chain.prior(0).sigma_mu, leaf_scale(chain.shrinkage().tau, 1.0, 4.0, 4));
  }
}

TEST(SamplerTest, PendingInterruptAfterAProgressLineAbandonsTheIteration) {
  toy_data t(6, 2);
  chain_settings s = short_chain();
  s.verbose = true;
  s.print_every = 1;
  test_r::set_seed(3);
  Rcpp::RNGScope scope;
  sampler<independent_errors> chain(t.data, s, independent_errors());
  fit_record rec(t.data, s, false);
  std::string printed = test_r::capture_console([&] {
    R_interrupts_pending = 1;  // what R's SIGINT handler sets when the user presses Ctrl-C
    EXPECT_THROW(chain.iterate(0, rec), Rcpp::internal::InterruptedException);
  });
  EXPECT_EQ(printed, "  MCMC Iteration: 0 of 12; Warmup\n");
  EXPECT_EQ(rec.sigma(0), 0.0) << "the iteration went on after the interrupt";
  EXPECT_EQ(R_interrupts_pending, 0);
}

namespace {

// One chain of the extended sampler on single-observation subjects, its results and the
// generator's state after it.
struct chain_outcome {
  fit_record rec;
  double after;
};

chain_outcome run_extended(toy_data& t, bool lean) {
  chain_settings s = short_chain();
  s.M = 5;
  fit_settings extra = with_warm_start();
  extra.tree_moves = true;
  extra.pair_moves = 3;
  extra.lean = lean;
  test_r::set_seed(8);
  Rcpp::RNGScope scope;
  fit_record rec = fit_independent(t.data, s, extra);
  return {std::move(rec), R::unif_rand()};
}

void expect_same_bits(const chain_outcome& a, const chain_outcome& b) {
  EXPECT_TRUE(arma::approx_equal(a.rec.beta_train, b.rec.beta_train, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(a.rec.fit_train, b.rec.fit_train, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(a.rec.sigma, b.rec.sigma, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(a.rec.tau, b.rec.tau, "absdiff", 0.0));
  EXPECT_EQ(a.rec.trees, b.rec.trees);
  EXPECT_EQ(a.after, b.after);
}

}  // namespace

// Putting trees back and taking them out (and the pair step) reads the trees' values or
// leaves through leaf labels, and the combined pass runs four, two or one observation at a
// time; every way gives the same chain bit for bit, with the full passes and with the lean
// ones.
// 61 observations leave a remainder after fours and after pairs.
TEST(SamplerTest, CombinedPassGivesTheSameChainWhateverItsWidthAndLookup) {
  toy_data t(61, 1);
  for (bool lean : {false, true}) {
    const chain_outcome reference = run_extended(t, lean);
    ASSERT_GT(reference.rec.beta_train.n_elem, 0u);
    struct way {
      bool wide, labels;
    };
    for (way w : {way{false, true}, way{true, false}, way{false, false}}) {
      allow_wide_lanes(w.wide);
      allow_leaf_labels(w.labels);
      const chain_outcome other = run_extended(t, lean);
      allow_wide_lanes(true);
      allow_leaf_labels(true);
      SCOPED_TRACE(std::string(lean ? "lean" : "full") + " passes, wide " +
                   (w.wide ? "on" : "off") + ", labels " + (w.labels ? "on" : "off"));
      expect_same_bits(reference, other);
    }
  }
}

// The lean passes keep only the residual running and form the rest from the trees: the
// chain is the one the full passes run, up to rounding, so a short chain from the same
// seed takes the same moves and draws values that agree to many digits.
TEST(SamplerTest, LeanPassesRunTheSameChainUpToRounding) {
  toy_data t(61, 1);
  const chain_outcome full = run_extended(t, false);
  const chain_outcome lean = run_extended(t, true);
  ASSERT_EQ(full.rec.sigma.n_elem, lean.rec.sigma.n_elem);
  EXPECT_TRUE(arma::approx_equal(full.rec.sigma, lean.rec.sigma, "reldiff", 1e-8));
  EXPECT_TRUE(arma::approx_equal(full.rec.beta_train, lean.rec.beta_train, "absdiff", 1e-8));
  EXPECT_TRUE(arma::approx_equal(full.rec.fit_train, lean.rec.fit_train, "absdiff", 1e-8));
  // Not the same bits: the sums are formed in another order.
  EXPECT_FALSE(arma::approx_equal(full.rec.sigma, lean.rec.sigma, "absdiff", 0.0));
}

// A lean pass forms a proposed rule's left side from each observation's bin of the
// modifier's values, comparing values only in the cutpoint's own bin. With more
// observations than bins (up to two per bin here) and a modifier of eleven values, ties span many
// bins, and its cutpoints are the values themselves (an observation at the cutpoint goes
// right): the chain is still the full passes' up to rounding.
TEST(SamplerTest, LeanPassesSplitTiedValuesAsTheFullPassesDo) {
  toy_data t(70000, 1);
  for (int i = 0; i < t.N; ++i) t.z_cont[2 * i] = std::round(10.0 * t.z_cont[2 * i]) / 10.0;
  t.data.unif_cuts = {0, 1};
  for (int k = 1; k < 10; ++k) t.data.cutpoints[0].insert(k / 10.0);
  const chain_outcome full = run_extended(t, false);
  const chain_outcome lean = run_extended(t, true);
  ASSERT_EQ(full.rec.sigma.n_elem, lean.rec.sigma.n_elem);
  EXPECT_TRUE(arma::approx_equal(full.rec.sigma, lean.rec.sigma, "reldiff", 1e-8));
  EXPECT_TRUE(arma::approx_equal(full.rec.beta_train, lean.rec.beta_train, "absdiff", 1e-8));
  EXPECT_EQ(full.rec.trees, lean.rec.trees);
}

namespace {

chain_outcome run_threaded(toy_data& t, int threads, bool lean) {
  chain_settings s = short_chain();
  s.M = 3;
  s.nd = 3;
  s.burn = 3;
  fit_settings extra = with_scale_moves();
  extra.tree_moves = true;
  extra.pair_moves = 2;
  extra.threads = threads;
  extra.lean = lean;
  test_r::set_seed(12);
  Rcpp::RNGScope scope;
  fit_record rec = fit_independent(t.data, s, extra);
  return {std::move(rec), R::unif_rand()};
}

}  // namespace

// A chain's threads split its passes over blocks of observations: every number of threads
// gives the same chain bit for bit, with the trees' values read through leaf labels or
// spread over the observations, pair moves included, with the full passes and the lean
// ones. 70,000 observations are work for four threads in every pass over all of them, and
// leaves span many blocks.
TEST(SamplerTest, ThreadsGiveTheSameChainBitForBit) {
  toy_data t(70000, 1);
  for (bool lean : {false, true}) {
    allow_leaf_labels(true);
    const chain_outcome reference = run_threaded(t, 1, lean);
    ASSERT_GT(reference.rec.beta_train.n_elem, 0u);
    for (bool labels : {true, false}) {
      allow_leaf_labels(labels);
      for (int threads : {1, 2, 4}) {
        if (labels && threads == 1) continue;
        const chain_outcome other = run_threaded(t, threads, lean);
        SCOPED_TRACE(std::string(lean ? "lean" : "full") + " passes, " +
                     std::to_string(threads) + " threads, labels " + (labels ? "on" : "off"));
        expect_same_bits(reference, other);
      }
    }
  }
  allow_leaf_labels(true);
}

// Blocks of observations form the pair step's sums by cell (the pair of leaves an
// observation reaches), the plain chain (threads 0) sums every observation's terms in one
// sweep: the same sums up to rounding, so the same short chain.
TEST(SamplerTest, PairSumsByCellAgreeWithObservationByObservation) {
  toy_data t(9000, 1);
  const chain_outcome direct = run_threaded(t, 0, true);
  const chain_outcome cells = run_threaded(t, 1, true);
  EXPECT_TRUE(arma::approx_equal(direct.rec.sigma, cells.rec.sigma, "reldiff", 1e-9));
  EXPECT_TRUE(arma::approx_equal(direct.rec.beta_train, cells.rec.beta_train, "absdiff", 1e-9));
  EXPECT_FALSE(arma::approx_equal(direct.rec.beta_train, cells.rec.beta_train, "absdiff", 0.0));
}

// Single-observation subjects take the combined pass (or the lean one); the running state
// still matches the trees after every iteration of the extended sampler, pair moves
// included.
TEST(SamplerTest, RunningStateMatchesTheTreesWithSingleObservationSubjects) {
  toy_data t(61, 1);
  for (bool lean : {false, true}) {
    SCOPED_TRACE(lean ? "lean passes" : "full passes");
    chain_settings s = short_chain();
    fit_settings extra = with_warm_start();
    extra.tree_moves = true;
    extra.pair_moves = 3;
    extra.lean = lean;
    test_r::set_seed(9);
    Rcpp::RNGScope scope;
    sampler<independent_errors> chain(t.data, s, independent_errors(), extra);
    fit_record rec(t.data, s, false);
    chain.warm_start(extra.warm_start);
    for (int iter = 0; iter < chain.total_iterations(); ++iter) {
      chain.iterate(iter, rec);
      expect_state_matches_trees(chain, t);
    }
  }
}

// Every tree's lists together hold each observation once; accepted change and cut moves
// must not leave a leaf with the room of the largest list ever split (which made a long
// chain's memory grow with every iteration). Room for twice the observations allows for
// lists that grew one observation at a time.
TEST(SamplerTest, LeafListsKeepRoomForTheirObservationsOnly) {
  toy_data t(400, 1);
  chain_settings s = short_chain();
  s.nd = 150;
  s.burn = 150;
  fit_settings extra;
  extra.tree_moves = true;
  extra.cut_moves = 0.5;
  test_r::set_seed(21);
  Rcpp::RNGScope scope;
  sampler<independent_errors> chain(t.data, s, independent_errors(), extra);
  fit_record rec(t.data, s, false);
  const std::size_t held = static_cast<std::size_t>(t.p) * s.M * t.N;
  std::size_t most = 0;
  int leaves = 0;
  for (int iter = 0; iter < chain.total_iterations(); ++iter) {
    chain.iterate(iter, rec);
    most = std::max(most, chain.list_storage());
  }
  for (auto& ensemble : chain.ensembles()) {
    for (auto& tr : ensemble) leaves += tr.get_nbots();
  }
  EXPECT_GT(leaves, t.p * s.M + 4) << "too few splits to exercise the moves";
  EXPECT_GE(most, held);
  EXPECT_LE(most, 2 * held);
}

TEST(SamplerTest, RunningStateMatchesTheTreesAndTrendsWithLinearTrends) {
  for (int kind : {0, 1, 2}) {  // independent, compound symmetry, probit
    toy_data t(12, 4);
    fit_settings extra = with_linear_trends(t);
    if (kind == 2) {
      for (double& v : t.y) v = v > 0.0 ? 1.0 : 0.0;
      extra.probit = true;
    }
    const std::vector<double> outcome = t.y;
    double moved = 0.0;
    auto trends = [&](const auto& chain) {
      expect_linear_part(chain, t, extra, kind == 2 ? nullptr : outcome.data());
      for (double g : chain.linear().gamma) moved += std::fabs(g);
    };
    const fit_record rec = kind == 1 ? run_and_check_on(t, compound_symmetry(0.4, true), extra, trends)
                                     : run_and_check_on(t, independent_errors(), extra, trends);
    EXPECT_GT(moved, 0.0) << "the trends never moved";
    ASSERT_EQ(rec.linear.n_rows, static_cast<arma::uword>(short_chain().nd));
    ASSERT_EQ(rec.linear.n_cols, 4u);
  }
}

TEST(SamplerTest, LinearTrendsRecoverALinearTruth) {
  // y = 1 + 1.5 u0 + x (0.5 - u1) + noise 0.2, u the trends' basis: the recorded
  // coefficients (trees and trends) recover the truth, and the trends carry its slopes.
  toy_data t(300, 1);
  fit_settings extra = with_linear_trends(t);
  std::vector<double> truth0(t.N), truth1(t.N);
  {
    test_r::set_seed(3);
    Rcpp::RNGScope scope;
    for (int i = 0; i < t.N; ++i) {
      const double* u = extra.linear_basis.data() + 2 * i;
      truth0[i] = 1.0 + 1.5 * u[0];
      truth1[i] = 0.5 - u[1];
      t.y[i] = truth0[i] + t.x[2 * i + 1] * truth1[i] + 0.2 * R::rnorm(0, 1);
    }
  }
  chain_settings s = short_chain();
  s.M = 10;
  s.burn = 200;
  s.nd = 200;
  test_r::set_seed(9);
  Rcpp::RNGScope scope;
  sampler<independent_errors> chain(t.data, s, independent_errors(), extra);
  fit_record rec = chain.run();
  double se0 = 0.0, se1 = 0.0;
  for (int i = 0; i < t.N; ++i) {
    se0 += std::pow(rec.beta_train_mean(i, 0) - truth0[i], 2) / t.N;
    se1 += std::pow(rec.beta_train_mean(i, 1) - truth1[i], 2) / t.N;
  }
  EXPECT_LT(std::sqrt(se0), 0.1);
  EXPECT_LT(std::sqrt(se1), 0.1);
  const arma::rowvec g = arma::mean(rec.linear, 0);
  EXPECT_NEAR(g(0), 1.5, 0.2);
  EXPECT_NEAR(g(3), -1.0, 0.2);
  EXPECT_NEAR(g(1), 0.0, 0.2);
  EXPECT_NEAR(g(2), 0.0, 0.2);
}
