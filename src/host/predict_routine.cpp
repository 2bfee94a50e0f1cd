#include <RcppArmadillo.h>

#include "host/routines.h"
#include "storage/predict.h"

namespace {

// Draw d's element as a list (as.list when it is not one) and each ensemble's element as
// a character vector, copied into plain strings for the core.
tree_string_draws convert_tree_draws(SEXP tree_drawsSEXP) {
  Rcpp::List draws(tree_drawsSEXP);
  tree_string_draws out(draws.size());
  for (R_xlen_t d = 0; d < draws.size(); ++d) {
    Rcpp::List ensembles(static_cast<SEXP>(draws[d]));
    out[d].resize(ensembles.size());
    for (R_xlen_t j = 0; j < ensembles.size(); ++j) {
      Rcpp::CharacterVector strings(static_cast<SEXP>(ensembles[j]));
      out[d][j].reserve(strings.size());
      for (R_xlen_t m = 0; m < strings.size(); ++m) {
        SEXP s = STRING_ELT(strings, m);
        out[d][j].emplace_back(CHAR(s), static_cast<std::size_t>(LENGTH(s)));
      }
    }
  }
  return out;
}

}  // namespace

extern "C" SEXP _Quorvane_predict_tarvel(SEXP tree_drawsSEXP, SEXP pSEXP, SEXP MSEXP,
                                         SEXP Z_contSEXP, SEXP Z_catSEXP, SEXP verboseSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  tree_string_draws tree_draws = convert_tree_draws(tree_drawsSEXP);
  auto p = Rcpp::as<int>(pSEXP);
  auto M = Rcpp::as<int>(MSEXP);
  Rcpp::NumericMatrix Z_cont(Z_contSEXP);
  Rcpp::IntegerMatrix Z_cat(Z_catSEXP);
  auto verbose = Rcpp::as<bool>(verboseSEXP);
  result =
      Rcpp::wrap(predict_tarvel(tree_draws, p, M, {Z_cont.begin(), Z_cont.nrow(), Z_cont.ncol()},
                                {Z_cat.begin(), Z_cat.nrow(), Z_cat.ncol()}, verbose));
  return result;
  END_RCPP
}
