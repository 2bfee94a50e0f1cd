/*
 * Checks the leaf likelihood and leaf draws in three stages. compute_p_theta_ind and
 * compute_p_theta_cs turn observations grouped by leaf into a precision matrix P, a vector Theta
 * and a map from leaf id to row; compute_lil_safe and draw_mu_safe then use these with the leaf
 * prior. Expected values come from hand calculation or from a dense Cholesky route in the helpers,
 * which the diagonal route must match exactly. Draws take their normals from R's generator, so
 * seeds and the amount of randomness consumed are compared as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "likelihood/leaf.h"
#include "likelihood_data.h"
#include "model/tree.h"
#include "r_session.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The dense route: factorise the full L x L posterior precision and solve with the
// triangular factors. The diagonal implementation must reproduce it value for value.
bool dense_factor(const arma::mat& P, double sigma_mu, arma::mat& chol_lower) {
  arma::mat K = P;
  // The prior precision and the ridge are added in two separate steps. Results are compared with
  // EXPECT_EQ, so even a regrouping of these sums could change the last bit and break the match.
  K.diag() += 1.0 / (sigma_mu * sigma_mu);
  K.diag() += 1e-8;
  if (arma::chol(chol_lower, K, "lower")) return true;
  // The retry adds to the ridge already present, so the total becomes 1.01e-6, and a second
  // failure is final.
  K.diag() += 1e-6;
  return arma::chol(chol_lower, K, "lower");
}

double dense_lil(const arma::mat& P, const arma::vec& Theta, double sigma_mu) {
  arma::mat Lk;
  if (!dense_factor(P, sigma_mu, Lk)) throw std::runtime_error("dense chol failed");
  // The determinant of K is the squared product of the factor's diagonal, so log det K = 2 S.
  const double S = arma::sum(arma::log(Lk.diag()));
  const arma::vec v = arma::solve(arma::trimatl(Lk), Theta);
  // With v solving Lk v = Theta, the product v'v equals Theta' K^-1 Theta. The last term is the
  // prior's normalising constant, one log(sigma_mu) per leaf.
  return -0.5 * (2.0 * S - arma::dot(v, v)) - Theta.n_elem * std::log(sigma_mu);
}

void dense_draw(tree& t, const arma::mat& P, const arma::vec& Theta,
                const std::map<int, int>& leaf_map, double sigma_mu) {
  arma::mat Lk;
  if (!dense_factor(P, sigma_mu, Lk)) throw std::runtime_error("dense chol failed");
  const arma::vec w = arma::solve(arma::trimatl(Lk), Theta);
  // The two triangular solves together give the posterior mean K^-1 Theta.
  const arma::vec m = arma::solve(arma::trimatu(Lk.t()), w);
  const arma::vec z = arma::randn<arma::vec>(Theta.n_elem);
  // Solving with the transposed factor gives e the covariance K^-1, as (Lk')^-1 Lk^-1 = K^-1.
  const arma::vec e = arma::solve(arma::trimatu(Lk.t()), z);
  int k = 0;
  // Values are handed out by position in id order and the row stored in the map is not read, so
  // the map must number its rows 0, 1, 2, ... by increasing id.
  for (const auto& entry : leaf_map) {
    t.get_ptr(entry.first)->mu = m(k) + e(k);
    ++k;
  }
}

// A tree whose leaves are n_leaves consecutive ids (n_leaves - 1 births in id order).
void grow_leaves(tree& t, int n_leaves) {
  // Node nid has children 2 nid and 2 nid + 1, so it is already a leaf when its turn comes. For
  // three leaves, births at 1 and 2 leave 3, 4 and 5.
  for (int nid = 1; nid < n_leaves; ++nid) t.birth(nid, rule_t());
}

std::map<int, int> leaf_rows(tree& t) {
  std::vector<tree*> bots;
  t.get_bots(bots);
  std::map<int, int> rows;
  // The zeros are placeholders; going through the map first sorts the ids, so that rows can be
  // numbered in increasing id whatever order get_bots returns.
  for (tree* b : bots) rows[b->get_nid()] = 0;
  int l = 0;
  for (auto& entry : rows) entry.second = l++;
  return rows;
}

std::vector<double> leaf_values(tree& t) {
  std::vector<tree*> bots;
  t.get_bots(bots);
  // Keyed by id for the same reason as in leaf_rows: position l in the result is then row l of P.
  std::map<int, double> by_id;
  for (tree* b : bots) by_id[b->get_nid()] = b->mu;
  std::vector<double> out;
  for (auto& entry : by_id) out.push_back(entry.second);
  return out;
}

// Returns the first uniform that R produces after f has run from the given seed. Two functions
// that consume the same random numbers leave the same value behind, so it serves as a fingerprint
// of their use of the stream.
template <typename F>
double next_uniform_after(int seed, F f) {
  test_r::set_seed(seed);
  {
    // The scope must close before R is called again: its destructor writes the generator state
    // back, and without the inner block runif(1) would not see what f consumed.
    Rcpp::RNGScope scope;
    f();
  }
  return test_r::num("runif(1)");
}

}  // namespace

TEST(LeafIndTest, PrecisionThetaAndLikelihoodOfOneLeafWithAllObservations) {
  // Covariate 1 of four observations is (1, 2, -1, 0.5), residuals (0.5, 1, 2, -4):
  // sum x^2 = 6.25, sum x r = -1.5; sigma = 2 divides both by 4.
  test_data::training d(2, {9, 1, 9, 2, 9, -1, 9, 0.5}, {0.5, 1, 2, -4});
  test_data::prior pr(1, 0.5);
  suff_stat_map ss = {{1, {0, 1, 2, 3}}};
  int j = 1;
  arma::mat P;
  arma::vec Theta;
  // The stale entry must be gone afterwards, which the comparison of rows below confirms.
  std::map<int, int> rows = {{99, 7}};
  compute_p_theta_ind(j, P, Theta, rows, ss, 2.0, d.di);
  ASSERT_EQ(P.n_rows, 1u);
  EXPECT_DOUBLE_EQ(P(0, 0), 1.5625);
  EXPECT_DOUBLE_EQ(Theta(0), -0.375);
  EXPECT_EQ(rows, (std::map<int, int>{{1, 0}}));
  // K = 1.5625 + 1 / 0.25 + 1e-8; one leaf with prior sd 0.5 adds -log(0.5).
  const double K = 5.56250001;
  EXPECT_NEAR(compute_lil_safe(P, Theta, pr.tpi),
              -0.5 * std::log(K) + 0.5 * 0.140625 / K - std::log(0.5), 1e-13);
}

TEST(LeafIndTest, EmptyLeafAndZeroCovariateColumnAreRaisedToTheFloor) {
  // Leaves 3, 4, 5: leaf 4 is empty, the covariate is zero on leaf 5. sigma = 0.5.
  test_data::training d(1, {2, -1, 0, 0}, {1, 3, 5, -2});
  test_data::prior pr(1, 1.0);
  suff_stat_map ss = {{3, {0, 1}}, {4, {}}, {5, {2, 3}}};
  int j = 0;
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> rows;
  compute_p_theta_ind(j, P, Theta, rows, ss, 0.5, d.di);
  // Leaf 3 has sum x^2 = 5 and sum x r = 2 - 3 = -1; dividing by sigma^2 = 0.25 gives 20 and -4.
  // The other two leaves get the floor 1e-10 / 0.25 = 4e-10.
  arma::mat expected_P = arma::diagmat(arma::vec{20.0, 4e-10, 4e-10});
  EXPECT_TRUE(arma::approx_equal(P, expected_P, "reldiff", 1e-14));
  EXPECT_TRUE(arma::approx_equal(Theta, arma::vec{-4.0, 0.0, 0.0}, "reldiff", 1e-14));
  EXPECT_EQ(rows, (std::map<int, int>{{3, 0}, {4, 1}, {5, 2}}));
  const double K0 = 21.00000001, K_floor = 1.0000000104;
  // Both floored leaves contribute -0.5 log(K_floor), which adds up to one full log, and no
  // quadratic term because their Theta is 0. A prior sd of 1 makes the last term vanish.
  const double expected = -0.5 * std::log(K0) + 0.5 * 16.0 / K0 - std::log(K_floor);
  EXPECT_NEAR(compute_lil_safe(P, Theta, pr.tpi), expected, 1e-13);
  // Calling it again gives the same value and consumes no random numbers.
  double first = 0.0, second = 0.0;
  double after = next_uniform_after(1, [&] {
    first = compute_lil_safe(P, Theta, pr.tpi);
    second = compute_lil_safe(P, Theta, pr.tpi);
  });
  EXPECT_EQ(first, second);
  EXPECT_EQ(after, test_r::num("set.seed(1); runif(1)"));
}

TEST(LeafIndTest, HugeLeafScaleStillFactorisesEmptyLeaves) {
  // The prior precision is only 1e-24 here, so the diagonal stays positive through the floor and
  // the ridge alone.
  test_data::prior pr(1, 1e12);
  arma::mat P = arma::diagmat(arma::vec{1e-10, 1e-10});
  arma::vec Theta = {0.0, 0.0};
  // K = 1e-10 + 1e-24 + 1e-8 on both rows; two leaves with prior sd 1e12.
  const double K = 1e-10 + 1e-24 + 1e-8;
  EXPECT_NEAR(compute_lil_safe(P, Theta, pr.tpi), -std::log(K) - 2.0 * std::log(1e12), 1e-9);
}

TEST(LeafCsTest, SubjectBlocksOfTheDocumentedCases) {
  // Leaf 2: subject 0 twice (x 1, 3; r 2, -1) and subject 1 once (x 2, r 0.5).
  // Leaf 3: subject 0 once more (x -1, r 1), subject 2 twice with covariate 0. Leaf 5 empty.
  // Subject 0 has three observations in all, c_0 = rho / (1 + 2 rho), and residual sum 2;
  // it couples leaves 2 and 3. Subject 1 has one: c_1 = rho.
  const double rho = 0.3, sigma = 1.5;
  test_data::training d(1, {1, 3, 2, -1, 0, 0}, {2, -1, 0.5, 1, 3, -2}, {0, 0, 1, 0, 2, 2});
  suff_stat_map ss = {{2, {0, 1, 2}}, {3, {3, 4, 5}}, {5, {}}};
  int j = 0;
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> rows;
  compute_p_theta_cs(j, P, Theta, rows, ss, rho, sigma, d.di);

  const double scale = 1.0 / (sigma * sigma * (1.0 - rho));
  const double c0 = rho / (1.0 + 2.0 * rho);
  // In leaf 2, subject 0 has sum x^2 = 10 and (sum x)^2 = 16. The lone subject 1 gets the factor 1
  // - rho, which cancels the one in scale. With c0 = 0.1875 this gives 10 - 3 + 2.8 = 9.8.
  const double a2 = (1.0 + 9.0 - c0 * 16.0) + 4.0 * (1.0 - rho);
  // The correction multiplies the subject's covariate sum in this leaf, 4, by its residual sum
  // over all leaves, 2, not by the sum within the leaf, 1.
  const double b2 = (2.0 - 3.0 - c0 * 4.0 * 2.0) + 2.0 * 0.5 * (1.0 - rho);
  const double a3 = 1.0 - c0, b3 = -1.0 - c0 * (-1.0) * 2.0;
  EXPECT_NEAR(P(0, 0), a2 * scale, 1e-13);
  EXPECT_NEAR(Theta(0), b2 * scale, 1e-13);
  EXPECT_NEAR(P(1, 1), a3 * scale, 1e-13);
  EXPECT_NEAR(Theta(1), b3 * scale, 1e-13);
  // A subject present in two leaves couples them by -c0 times the product of its covariate sums
  // there, 4 and -1.
  EXPECT_NEAR(P(0, 1), -c0 * 4.0 * (-1.0) * scale, 1e-13);
  EXPECT_EQ(P(0, 1), P(1, 0));
  EXPECT_DOUBLE_EQ(P(2, 2), 1e-10 * scale);
  EXPECT_EQ(Theta(2), 0.0);
  EXPECT_EQ(arma::accu(arma::abs(P.row(2))) - P(2, 2), 0.0);  // the empty leaf is uncoupled
  EXPECT_EQ(rows, (std::map<int, int>{{2, 0}, {3, 1}, {5, 2}}));

  // A lone observation weighs as under independent errors, x^2 / sigma^2.
  test_data::training lone(1, {2.0}, {0.5}, {0});
  suff_stat_map one = {{1, {0}}};
  compute_p_theta_cs(j, P, Theta, rows, one, rho, sigma, lone.di);
  EXPECT_DOUBLE_EQ(P(0, 0), 4.0 / (sigma * sigma));
  EXPECT_DOUBLE_EQ(Theta(0), 1.0 / (sigma * sigma));
}

TEST(LeafCsTest, ZeroCorrelationGivesTheIndependentValues) {
  // 60 observations of 9 subjects over four leaves (one of them empty), two covariates.
  test_r::set_seed(17);
  const int N = 60;
  Rcpp::NumericVector x = test_r::eval("rnorm(120)");
  Rcpp::NumericVector r = test_r::eval("rnorm(60, 1)");
  std::vector<int> subj(N);
  // Observations nine apart share a subject, and as 9 is a multiple of 3 they also land in the
  // same leaf below.
  for (int i = 0; i < N; ++i) subj[i] = (i * 7) % 9;
  test_data::training d(2, std::vector<double>(x.begin(), x.end()),
                        std::vector<double>(r.begin(), r.end()), subj);
  suff_stat_map ss = {{4, {}}, {5, {}}, {6, {}}, {7, {}}};
  for (int i = 0; i < N; ++i) ss[i % 3 == 0 ? 4 : (i % 3 == 1 ? 6 : 7)].push_back(i);
  for (int j = 0; j < 2; ++j) {
    arma::mat P_ind, P_cs;
    arma::vec T_ind, T_cs;
    std::map<int, int> rows_ind, rows_cs;
    compute_p_theta_ind(j, P_ind, T_ind, rows_ind, ss, 0.8, d.di);
    compute_p_theta_cs(j, P_cs, T_cs, rows_cs, ss, 0.0, 0.8, d.di);
    EXPECT_TRUE(arma::approx_equal(P_cs, P_ind, "reldiff", 1e-12)) << "j = " << j;
    // Theta is compared by absolute difference because its entries can be close or equal to zero,
    // where a relative measure is of little use.
    EXPECT_TRUE(arma::approx_equal(T_cs, T_ind, "absdiff", 1e-12)) << "j = " << j;
    EXPECT_EQ(rows_cs, rows_ind);
  }
}

TEST(LeafDrawTest, NotANumberOnTheDiagonalFailsTheFactorisation) {
  test_data::training d(1, {1, kNaN, 2}, {1, 1, 1});
  test_data::prior pr(1, 1.0);
  suff_stat_map ss = {{2, {0}}, {3, {1, 2}}};
  int j = 0;
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> rows;
  compute_p_theta_ind(j, P, Theta, rows, ss, 1.0, d.di);
  // The floor for tiny diagonals must not swallow the missing value: it has to reach P for the
  // factorisation to fail as expected below.
  ASSERT_TRUE(std::isnan(P(1, 1)));
  tree t;
  t.birth(1, rule_t());
  test_data::expect_error([&] { compute_lil_safe(P, Theta, pr.tpi); },
                          "[compute_lil_safe]: chol failed");
  test_data::expect_error([&] { draw_mu_safe(t, P, Theta, rows, pr.tpi); },
                          "[draw_mu_safe]: chol failed");
}

TEST(LeafDrawTest, RetriesOnceWithALargerRidge) {
  // sigma_mu = 1: K = P + 1 + 1e-8. P = -1 - 1e-8 - 5e-7 leaves K = -5e-7 (fails); the retry
  // adds 1e-6, giving 5e-7. P = -1 - 1e-8 - 2e-6 stays negative after the retry.
  test_data::prior pr(1, 1.0);
  arma::vec Theta = {0.2, 1.0};
  arma::mat P_retry = arma::diagmat(arma::vec{2.0, -1.0 - 1e-8 - 5e-7});
  EXPECT_EQ(compute_lil_safe(P_retry, Theta, pr.tpi), dense_lil(P_retry, Theta, 1.0));
  // The tolerance is wide because 0.5 / K is 1e6 for the second leaf. K is a small difference of
  // numbers near 1, and rounding of about 1e-16 in it grows to roughly 1e-4 in the result.
  EXPECT_NEAR(
      compute_lil_safe(P_retry, Theta, pr.tpi),
      -0.5 * std::log(3.0 + 1e-6) + 0.5 * 0.04 / (3.0 + 1e-6) - 0.5 * std::log(5e-7) + 0.5 / 5e-7,
      1e-2);
  // K is -2e-6 at first and about -1e-6 after the retry, so both attempts fail.
  arma::mat P_fail = arma::diagmat(arma::vec{2.0, -1.0 - 1e-8 - 2e-6});
  tree t;
  t.birth(1, rule_t());
  std::map<int, int> rows = {{2, 0}, {3, 1}};
  test_data::expect_error([&] { compute_lil_safe(P_fail, Theta, pr.tpi); },
                          "[compute_lil_safe]: chol failed");
  test_data::expect_error([&] { draw_mu_safe(t, P_fail, Theta, rows, pr.tpi); },
                          "[draw_mu_safe]: chol failed");
}

TEST(LeafDrawTest, SameValuesAndDrawsAsTheDenseFactorisation) {
  struct Case {
    const char* name;
    arma::vec p_diag, theta;
    double sigma_mu;
  };
  test_r::set_seed(8);
  Rcpp::NumericVector big_p = test_r::eval("rexp(40, 0.01)");
  Rcpp::NumericVector big_t = test_r::eval("rnorm(40, 0, 30)");
  std::vector<Case> cases = {
      {"one leaf", {1.5625}, {-0.375}, 0.5},
      {"three leaves, one empty", {20.0, 4e-10, 7.5}, {-4.0, 0.0, 3.25}, 0.3},
      {"retry ridge", {2.0, -1.0 - 1e-8 - 5e-7}, {0.2, 1.0}, 1.0},
      {"40 leaves (banded factorisation)", arma::vec(big_p.begin(), 40),
       arma::vec(big_t.begin(), 40), 0.2},
      {"missing residual in one leaf", {3.0, 1.0, 2.0}, {1.0, kNaN, 0.5}, 1.0},
  };
  for (auto& c : cases) {
    const int L = c.p_diag.n_elem;
    arma::mat P = arma::diagmat(c.p_diag);
    test_data::prior pr(1, c.sigma_mu);
    // A missing residual makes the likelihood not a number, which does not equal itself, so that
    // case is left to the draws below.
    if (c.theta.is_finite()) {
      const double dense = dense_lil(P, c.theta, c.sigma_mu);
      EXPECT_EQ(compute_lil_safe(P, c.theta, pr.tpi), dense) << c.name;
      EXPECT_EQ(compute_lil_diagonal(c.p_diag, c.theta, pr.tpi), dense) << c.name;
    }
    // Three trees of equal shape let every route write its own leaf values without overwriting
    // another's.
    tree ours, diagonal, dense;
    grow_leaves(ours, L);
    grow_leaves(diagonal, L);
    grow_leaves(dense, L);
    std::map<int, int> rows = leaf_rows(ours);
    leaf_sums leaves;  // the same leaves in the same order, for the diagonal entry point
    // Only the ids are filled in; precision and linear term reach draw_mu_diagonal as separate
    // vectors.
    for (const auto& entry : rows) leaves.push_back({entry.first, 0.0, 0.0});
    double after_ours =
        next_uniform_after(5, [&] { draw_mu_safe(ours, P, c.theta, rows, pr.tpi); });
    double after_diagonal = next_uniform_after(
        5, [&] { draw_mu_diagonal(diagonal, c.p_diag, c.theta, leaves, pr.tpi); });
    double after_dense =
        next_uniform_after(5, [&] { dense_draw(dense, P, c.theta, rows, c.sigma_mu); });
    // Equal uniforms show that the routes consumed the same stretch of the stream, beyond agreeing
    // on the leaf values.
    EXPECT_EQ(after_ours, after_dense) << c.name;
    EXPECT_EQ(after_diagonal, after_dense) << c.name;
    std::vector<double> mu_dense = leaf_values(dense);
    for (tree* t : {&ours, &diagonal}) {
      std::vector<double> mu = leaf_values(*t);
      ASSERT_EQ(mu.size(), static_cast<size_t>(L));
      for (int l = 0; l < L; ++l) {
        // Zero times a missing value is again missing, so the triangular solves may spread it to
        // other leaves. Which leaves are affected is therefore read from the dense result instead
        // of being fixed in the case.
        if (std::isnan(mu_dense[l])) {
          EXPECT_TRUE(std::isnan(mu[l])) << c.name << ", leaf " << l;
        } else {
          EXPECT_EQ(mu[l], mu_dense[l]) << c.name << ", leaf " << l;
        }
      }
    }
  }
}

TEST(LeafDrawTest, DrawsOneNormalPerLeafFromThePosterior) {
  // Leaves 2, 6, 7 (rows 0, 1, 2). sigma_mu = 1: K = P + 1 + 1e-8, mean Theta / K,
  // variance 1 / K. 20000 draws from seed 99; means within 5 sd of the sample mean
  // (sqrt(var / n)), variances within 5 sd of the sample variance (var * sqrt(2 / n)).
  tree t;
  t.birth(1, rule_t());
  t.birth(3, rule_t());
  std::map<int, int> rows = {{2, 0}, {6, 1}, {7, 2}};
  arma::mat P = arma::diagmat(arma::vec{3.0, 0.5, 10.0});
  arma::vec Theta = {1.5, -2.0, 4.0};
  test_data::prior pr(1, 1.0);
  const int n = 20000;
  arma::mat draws(n, 3);
  test_data::define_arma_randn();
  double after = next_uniform_after(99, [&] { draw_mu_safe(t, P, Theta, rows, pr.tpi); });
  // One draw for three leaves must leave the stream where a single call for three normals does.
  EXPECT_EQ(after, test_r::num("set.seed(99); arma_randn(3); runif(1)"));
  test_r::set_seed(99);
  {
    // One scope spans the whole loop, so the 20000 draws continue a single stream from seed 99.
    Rcpp::RNGScope scope;
    for (int k = 0; k < n; ++k) {
      draw_mu_safe(t, P, Theta, rows, pr.tpi);
      draws(k, 0) = t.get_ptr(2)->mu;
      draws(k, 1) = t.get_ptr(6)->mu;
      draws(k, 2) = t.get_ptr(7)->mu;
    }
  }
  for (int l = 0; l < 3; ++l) {
    const double K = P(l, l) + 1.0 + 1e-8;
    // For row 0, K is about 4, so the mean is 0.375 and the variance 0.25; the allowed error of
    // the mean is 5 * sqrt(0.25 / 20000), about 0.018.
    const double mean = Theta(l) / K, var = 1.0 / K;
    EXPECT_NEAR(arma::mean(draws.col(l)), mean, 5 * std::sqrt(var / n)) << "row " << l;
    EXPECT_NEAR(arma::var(draws.col(l)), var, 5 * var * std::sqrt(2.0 / n)) << "row " << l;
  }
  // Inner nodes 1 and 3 are not in rows, and their values must stay untouched by the draws.
  EXPECT_EQ(t.get_ptr(1)->mu, 0.0);
  EXPECT_EQ(t.get_ptr(3)->mu, 0.0);
}

// Timing of the diagonal route against the dense one; run by hand with
// --gtest_also_run_disabled_tests --gtest_filter='*Timing*'.
TEST(LeafDrawTest, DISABLED_TimingDiagonalAgainstDense) {
  for (int L : {1, 4, 16, 64}) {
    arma::mat P = arma::diagmat(arma::linspace<arma::vec>(1.0, 50.0, L));
    arma::vec Theta = arma::linspace<arma::vec>(-3.0, 3.0, L);
    test_data::prior pr(1, 0.3);
    tree t;
    grow_leaves(t, L);
    std::map<int, int> rows = leaf_rows(t);
    const int reps = 5000;
    auto time = [&](auto f) {
      // Reseeding on entry gives both routes the same random numbers.
      test_r::set_seed(1);
      Rcpp::RNGScope scope;
      auto start = std::chrono::steady_clock::now();
      double sink = 0.0;
      for (int k = 0; k < reps; ++k) sink += f();
      auto stop = std::chrono::steady_clock::now();
      std::chrono::duration<double, std::micro> us = stop - start;
      // Returns the mean time per repetition together with the summed likelihoods. The sum makes
      // use of the computed values and lets the two routes be compared for exact equality
      // afterwards.
      return std::make_pair(us.count() / reps, sink);
    };
    auto diag = time([&] {
      draw_mu_safe(t, P, Theta, rows, pr.tpi);
      return compute_lil_safe(P, Theta, pr.tpi);
    });
    auto dense = time([&] {
      dense_draw(t, P, Theta, rows, pr.tpi.sigma_mu);
      return dense_lil(P, Theta, pr.tpi.sigma_mu);
    });
    EXPECT_EQ(diag.second, dense.second);
    std::printf("L = %2d: diagonal %.2f us, dense %.2f us per likelihood + draw (x%.1f)\n", L,
                diag.first, dense.first, dense.first / diag.first);
  }
}
