// Small data sets for the leaf-likelihood and move tests: owns the arrays a data_info
// points into.
#ifndef QUORVANE_TESTS_LIKELIHOOD_DATA_H
#define QUORVANE_TESTS_LIKELIHOOD_DATA_H

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/records.h"
#include "r_session.h"

namespace test_data {

/// Defines arma_randn(L) in R: the L standard normals that Armadillo's randn draws from R's
/// uniforms (Marsaglia's polar method, by pairs of uniforms on (0, RAND_MAX), an odd last
/// value from uniforms on (0, 1)), so that a test can tell where R's stream stands after a
/// leaf draw. The number of uniforms it takes varies with the rejections.
inline void define_arma_randn() {
  test_r::run(R"(arma_randn <- function(L) {
    polar <- function(scale) {
      repeat {
        t1 <- 2 * scale() - 1; t2 <- 2 * scale() - 1; w <- t1 * t1 + t2 * t2
        if (w < 1) return(c(t1, t2) * sqrt((-2 * log(w)) / w))
      }
    }
    pair_scale <- function() runif(1, 0, 2147483647) * (1 / 2147483647)
    out <- numeric(L); i <- 1
    while (i + 1 <= L) { out[i:(i + 1)] <- polar(pair_scale); i <- i + 2 }
    if (i <= L) out[i] <- polar(function() runif(1))[1]
    out
  })");
}

/// Expects f to throw a std::runtime_error (or a subclass) with exactly this what().
template <typename F>
void expect_error(F f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << "no error; expected \"" << what << "\"";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), what);
  }
}

/// Training data: p covariates (column-major p x N), residuals, optional subjects (with
/// their counts and residual sums) and continuous modifiers (column-major R_cont x N).
struct training {
  std::vector<double> x, rp, z_cont, r_sum, r2_sum;
  std::vector<int> subj_id, ni, z_cat;
  data_info di;

  training(int p, std::vector<double> x_in, std::vector<double> rp_in, std::vector<int> subj = {},
           int R_cont = 0, std::vector<double> z = {})
      : x(std::move(x_in)), rp(std::move(rp_in)), z_cont(std::move(z)), subj_id(std::move(subj)) {
    di.N = static_cast<int>(rp.size());
    di.p = p;
    di.x = x.data();
    di.rp = rp.data();
    di.R_cont = R_cont;
    di.R = R_cont;
    if (R_cont > 0) di.z_cont = z_cont.data();
    if (!subj_id.empty()) set_subjects(std::move(subj_id));
  }
  /// Subject of every observation; counts and per-subject sums of rp and rp^2 follow.
  void set_subjects(std::vector<int> subj) {
    subj_id = std::move(subj);
    int n = 0;
    for (int s : subj_id) n = std::max(n, s + 1);
    ni.assign(n, 0);
    r_sum.assign(n, 0.0);
    r2_sum.assign(n, 0.0);
    for (size_t i = 0; i < subj_id.size(); ++i) {
      ++ni[subj_id[i]];
      r_sum[subj_id[i]] += rp[i];
      r2_sum[subj_id[i]] += rp[i] * rp[i];
    }
    di.n = n;
    di.subj_id = subj_id.data();
    di.ni = ni.data();
    di.r_sum = r_sum.data();
    di.r2_sum = r2_sum.data();
  }
  /// Adds R_cat categorical modifiers (column-major R_cat x N level codes).
  void set_categorical(int R_cat, std::vector<int> z) {
    z_cat = std::move(z);
    di.R_cat = R_cat;
    di.R = di.R_cont + R_cat;
    di.z_cat = z_cat.data();
  }
  training(const training&) = delete;
  training& operator=(const training&) = delete;
};

/// Prior record of one ensemble over R_cont continuous modifiers with uniform cutpoints and
/// equal splitting probabilities.
struct prior {
  std::vector<double> theta;
  std::vector<int> var_count;
  std::vector<int> unif_cuts;
  tree_prior_info tpi;

  explicit prior(int R_cont, double sigma_mu = 1.0)
      : theta(R_cont, 1.0 / R_cont), var_count(R_cont, 0), unif_cuts(R_cont, 1) {
    tpi.theta = &theta;
    tpi.var_count = &var_count;
    tpi.unif_cuts = unif_cuts.data();
    tpi.sigma_mu = sigma_mu;
  }
  prior(const prior&) = delete;
  prior& operator=(const prior&) = delete;
};

}  // namespace test_data

#endif
