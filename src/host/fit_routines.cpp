#include <RcppArmadillo.h>

#include <algorithm>

#include "host/fit_arguments.h"
#include "host/fit_settings_list.h"
#include "host/routines.h"
#include "sampler/sampler.h"

namespace {

Rcpp::List tree_strings(fit_record& rec) {
  Rcpp::List draws(rec.trees.size());
  for (std::size_t s = 0; s < rec.trees.size(); ++s) {
    Rcpp::List ensembles(rec.trees[s].size());
    for (std::size_t j = 0; j < rec.trees[s].size(); ++j) {
      ensembles[j] = Rcpp::wrap(rec.trees[s][j]);
    }
    draws[s] = ensembles;
    std::vector<std::vector<std::string>>().swap(rec.trees[s]);
  }
  return draws;
}

// Appends one element and releases its native container, so that the copies held in R and
// in C++ coexist only one element at a time.
template <typename T>
void append(Rcpp::List& out, T& values, const char* name) {
  Rcpp::RObject element = Rcpp::wrap(values);
  values.reset();
  out.push_back(element, name);
}

// Draws stored one per column (slice) -> R's draws-first array with the given dimensions:
// element k of draw s goes to s + nd * k. Transposed in tiles so that both sides stay in
// cache.
Rcpp::NumericVector draws_first(const double* in, std::size_t per_draw, std::size_t nd,
                                Rcpp::IntegerVector dims) {
  Rcpp::NumericVector out(Rcpp::no_init(per_draw * nd));
  double* o = out.begin();
  constexpr std::size_t kTile = 32;
  for (std::size_t k0 = 0; k0 < per_draw; k0 += kTile) {
    const std::size_t k1 = std::min(per_draw, k0 + kTile);
    for (std::size_t s0 = 0; s0 < nd; s0 += kTile) {
      const std::size_t s1 = std::min(nd, s0 + kTile);
      for (std::size_t k = k0; k < k1; ++k) {
        for (std::size_t s = s0; s < s1; ++s) o[s + nd * k] = in[k + per_draw * s];
      }
    }
  }
  out.attr("dim") = dims;
  return out;
}

void append_draws(Rcpp::List& out, arma::mat& draws, const char* name) {
  const std::size_t N = draws.n_rows, nd = draws.n_cols;
  Rcpp::RObject element = draws_first(draws.memptr(), N, nd,
                                      Rcpp::IntegerVector::create(static_cast<int>(nd), static_cast<int>(N)));
  draws.reset();
  out.push_back(element, name);
}

void append_draws(Rcpp::List& out, arma::cube& draws, const char* name) {
  const std::size_t N = draws.n_rows, p = draws.n_cols, nd = draws.n_slices;
  Rcpp::RObject element = draws_first(draws.memptr(), N * p, nd,
                                      Rcpp::IntegerVector::create(static_cast<int>(nd), static_cast<int>(N), static_cast<int>(p)));
  draws.reset();
  out.push_back(element, name);
}

// The result list: elements in their fixed order, absent ones skipped. Column vectors
// become one-column matrices, cubes three-dimensional arrays.
Rcpp::List fit_list(fit_record& rec) {
  Rcpp::List out;
  append(out, rec.fit_train_mean, "fit_train_mean");
  append(out, rec.beta_train_mean, "beta_train_mean");
  if (rec.keep_train) {
    append_draws(out, rec.fit_train, "fit_train");
    append_draws(out, rec.beta_train, "beta_train");
  }
  if (rec.has_test) {
    append(out, rec.fit_test_mean, "fit_test_mean");
    append(out, rec.beta_test_mean, "beta_test_mean");
    if (rec.keep_test) {
      append_draws(out, rec.fit_test, "fit_test");
      append_draws(out, rec.beta_test, "beta_test");
    }
  }
  append(out, rec.sigma, "sigma");
  if (rec.has_rho) append(out, rec.rho, "rho");
  append(out, rec.total_accept, "total_accept");
  append(out, rec.var_count, "var_count");
  if (rec.save_trees) out.push_back(tree_strings(rec), "trees");
  if (rec.sparse) append(out, rec.theta, "theta");
  append(out, rec.tau, "tau");
  append(out, rec.c2, "c2");
  append(out, rec.lambda, "lambda");
  if (rec.linear.n_elem > 0) append(out, rec.linear, "linear");
  if (rec.has_variance) {
    Rcpp::List draws(rec.variance_trees.size());
    for (std::size_t s = 0; s < rec.variance_trees.size(); ++s) {
      draws[s] = Rcpp::wrap(rec.variance_trees[s]);
    }
    out.push_back(draws, "variance_trees");
    append(out, rec.variance_count, "variance_count");
  }
  return out;
}

}  // namespace

// Both frames convert their arguments in order inside R's random-number scope, check and
// unpack them, run the chain and return the named list; BEGIN_RCPP / END_RCPP turn
// exceptions into R conditions and a noticed interrupt into R's own interrupt.
#define QUORVANE_SEXP_VALUE(name) name,

extern "C" SEXP _Quorvane_tarvel_ind_fit(
    SEXP Y_train QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_PARAMETER)) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  fit_arguments args;
  args.Y_train = Rcpp::NumericVector(Y_train);
  const SEXP rest[fit_common_arguments] = {QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_VALUE)};
  convert_fit_arguments(args, rest);
  fit_data data;
  prepare_fit(args, data, false);
  fit_record record = fit_independent(data, args.settings);
  result = fit_list(record);
  return result;
  END_RCPP
}

extern "C" SEXP _Quorvane_tarvel_cs_fit(
    SEXP Y_train, SEXP rho_init QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_PARAMETER)) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  fit_arguments args;
  args.Y_train = Rcpp::NumericVector(Y_train);
  args.rho_init = Rcpp::as<double>(rho_init);
  const SEXP rest[fit_common_arguments] = {QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_VALUE)};
  convert_fit_arguments(args, rest);
  fit_data data;
  prepare_fit(args, data, true);
  fit_record record = fit_compound_symmetry(data, args.settings, args.rho_init);
  result = fit_list(record);
  return result;
  END_RCPP
}

// The extended fit: the compound-symmetry argument list (rho_init is read only for
// compound symmetry), the error structure by name and the named list of further settings.
// With a progress function the routine prints no lines of its own.
extern "C" SEXP _Quorvane_tarvel_fit_ext(
    SEXP Y_train, SEXP rho_init QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_PARAMETER),
    SEXP error_structure, SEXP settings) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  bool compound = parse_error_structure(error_structure);
  fit_arguments args;
  args.Y_train = Rcpp::NumericVector(Y_train);
  if (compound) args.rho_init = Rcpp::as<double>(rho_init);
  const SEXP rest[fit_common_arguments] = {QUORVANE_FIT_COMMON_ARGUMENTS(QUORVANE_SEXP_VALUE)};
  convert_fit_arguments(args, rest);
  r_progress_hook hook;
  fit_settings extra = parse_fit_settings(settings, hook);
  if (extra.progress != nullptr) args.settings.verbose = false;
  fit_data data;
  prepare_fit(args, data, compound);
  check_probit_outcome(extra, data.y, data.N);
  check_linear_basis(extra, data);
  check_variance_model(extra, data, compound);
  fit_record record = compound ? fit_compound_symmetry(data, args.settings, args.rho_init, extra)
                               : fit_independent(data, args.settings, extra);
  Rcpp::List out = fit_list(record);
  if (extra.time_passes) {
    const pass_clock& c = record.passes;
    const Rcpp::CharacterVector kinds = {"tree", "pair", "forming", "iteration"};
    Rcpp::NumericVector seconds(c.seconds, c.seconds + pass_clock::kinds);
    Rcpp::NumericVector passes(c.passes, c.passes + pass_clock::kinds);
    seconds.names() = kinds;
    passes.names() = kinds;
    out["pass_seconds"] = seconds;
    out["pass_count"] = passes;
  }
  result = out;
  return result;
  END_RCPP
}
