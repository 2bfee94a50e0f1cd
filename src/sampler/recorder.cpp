/*
 * Sizes the result containers of a fit once, from the settings, and then fills them in place while
 * the chain runs. Traces take the iteration t as their row and draws take the saved index s, and
 * neither grows later, so both must stay within T and nd. Fitted values and coefficients are also
 * summed over the saved draws, and finish() turns those sums into means after the last one.
 */
#include "sampler/recorder.h"

#include <algorithm>

#include "storage/tree_text.h"

namespace {

// Adds one draw of fitted values and coefficients (N x p, by column) to the running sums
// and, when the draws are kept, stores it as column (slice) s.
void record_fits(int s, bool keep, const std::vector<double>& fit, const std::vector<double>& coef,
                 arma::vec& fit_mean, arma::mat& beta_mean, arma::mat& fit_draws,
                 arma::cube& beta_draws) {
  const std::size_t N = fit_mean.n_elem;
  const std::size_t Np = beta_mean.n_elem;  // N x p, by column as coef
  double* fm = fit_mean.memptr();
  double* bm = beta_mean.memptr();
  for (std::size_t i = 0; i < N; ++i) fm[i] += fit[i];
  // Both sides run down the columns, so a flat index serves: with N = 3, covariate 1 of
  // observation 2 is element 1 * 3 + 2 = 5 in each.
  for (std::size_t k = 0; k < Np; ++k) bm[k] += coef[k];
  // Without kept draws these containers have no columns or slices, so slot s must not be touched.
  if (keep) {
    std::copy(fit.begin(), fit.begin() + N, fit_draws.colptr(s));
    std::copy(coef.begin(), coef.begin() + Np, beta_draws.slice_memptr(s));
  }
}

}  // namespace

fit_record::fit_record(const fit_data& data, const chain_settings& settings, bool with_rho,
                       const fit_settings& extra)
    : save_samples(settings.save_samples),
      keep_train(settings.save_samples && extra.keep_train_draws),
      keep_test(settings.save_samples && extra.keep_test_draws && data.N_test >= 1),
      save_trees(settings.save_trees),
      sparse(settings.sparse),
      has_test(data.N_test >= 1),
      has_rho(with_rho),
      nd(settings.nd) {
  using arma::fill::zeros;
  arma::uword N = data.N, N_test = data.N_test, p = data.p, R = data.R;
  arma::uword T = settings.total_iterations();
  // Containers of absent elements stay empty; nothing is allocated for them.
  arma::uword kept = keep_train ? nd : 0;
  arma::uword kept_test = keep_test ? nd : 0;
  fit_train_mean.zeros(N);
  beta_train_mean.zeros(N, p);
  // With N = 100, p = 3 and nd = 50 the kept draws take 100 x 50 here and 100 x 3 x 50 below;
  // otherwise every dimension is 0.
  fit_train.zeros(kept ? N : 0, kept);
  beta_train.zeros(kept ? N : 0, kept ? p : 0, kept);
  fit_test_mean.zeros(has_test ? N_test : 0);
  beta_test_mean.zeros(has_test ? N_test : 0, has_test ? p : 0);
  fit_test.zeros(kept_test ? N_test : 0, kept_test);
  beta_test.zeros(kept_test ? N_test : 0, kept_test ? p : 0, kept_test);
  sigma.zeros(T);
  if (has_rho) rho.zeros(T);
  total_accept.zeros(nd, p);
  var_count.zeros(T, R, p);
  // Only the outer level is sized here; record_trees indexes it by s, so it may be called only
  // when save_trees is set.
  if (save_trees) trees.resize(nd);
  if (sparse) theta.zeros(T, R, p);
  tau.zeros(T);
  c2.zeros(T);
  lambda.zeros(T, p);
  has_variance = !extra.variance_theta.empty();
  if (has_variance) {
    variance_trees.resize(nd);
    variance_count.zeros(T, R);
  }
}

void fit_record::record_theta(int t, int j, const std::vector<double>& theta_j) {
  // The bound comes from the container, so a fit that is not sparse, whose theta is empty, stores
  // nothing.
  for (arma::uword r = 0; r < theta.n_cols; ++r) theta(t, r, j) = theta_j[r];
}

void fit_record::record_var_count(int t, const std::vector<std::vector<int>>& counts) {
  for (arma::uword j = 0; j < var_count.n_slices; ++j) {
    for (arma::uword r = 0; r < var_count.n_cols; ++r) var_count(t, r, j) = counts[j][r];
  }
}

void fit_record::record_shrinkage(int t, const shrinkage_state& state) {
  tau(t) = state.tau;
  c2(t) = state.c2;
  for (arma::uword j = 0; j < lambda.n_cols; ++j) lambda(t, j) = state.lambda[j];
}

// The sampler resets its counts at every iteration, so row s covers the saved iteration alone, not
// those thinned out before it.
void fit_record::record_accept(int s, const std::vector<int>& n_accept) {
  for (arma::uword j = 0; j < total_accept.n_cols; ++j) total_accept(s, j) = n_accept[j];
}

void fit_record::record_trees(int s, std::vector<std::vector<tree>>& ensembles,
                              std::vector<tree_prior_info>& tree_pi, set_str_conversion& set_str) {
  std::vector<std::vector<std::string>>& draw = trees[s];
  // Starting from empty lists makes a repeated s replace its draw instead of appending to it.
  draw.assign(ensembles.size(), {});
  for (std::size_t j = 0; j < ensembles.size(); ++j) {
    draw[j].reserve(ensembles[j].size());
    for (tree& t : ensembles[j]) draw[j].push_back(write_tree(t, tree_pi[j], set_str));
  }
}

void fit_record::record_variance_trees(int s, std::vector<tree>& trees, tree_prior_info& tree_pi,
                                       set_str_conversion& set_str) {
  std::vector<std::string>& draw = variance_trees[s];
  draw.clear();
  draw.reserve(trees.size());
  for (tree& t : trees) draw.push_back(write_tree(t, tree_pi, set_str));
}

void fit_record::record_variance_count(int t, const std::vector<int>& counts) {
  for (arma::uword r = 0; r < variance_count.n_cols; ++r) variance_count(t, r) = counts[r];
}

void fit_record::record_train(int s, const std::vector<double>& fit,
                              const std::vector<double>& coef) {
  record_fits(s, keep_train, fit, coef, fit_train_mean, beta_train_mean, fit_train, beta_train);
}

void fit_record::record_test(int s, const std::vector<double>& fit,
                             const std::vector<double>& coef) {
  record_fits(s, keep_test, fit, coef, fit_test_mean, beta_test_mean, fit_test, beta_test);
}

void fit_record::record_linear(int s, const std::vector<double>& gamma) {
  // The width is known only from the first gamma; later ones must not be longer.
  if (linear.n_elem == 0) linear.zeros(nd, gamma.size());
  for (std::size_t k = 0; k < gamma.size(); ++k) linear(s, k) = gamma[k];
}

// Call once, after all nd draws: a sum of 6 over 3 draws becomes 2, and a second call would divide
// it again.
void fit_record::finish() {
  fit_train_mean /= nd;
  beta_train_mean /= nd;
  if (has_test) {
    fit_test_mean /= nd;
    beta_test_mean /= nd;
  }
}
