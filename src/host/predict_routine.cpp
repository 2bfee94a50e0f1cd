/*
 * Entry points that R calls to checksum objects, predict from stored trees and compute mixture
 * quantiles. Trees arrive as nested lists of strings, which convert_tree_draws copies into plain
 * C++ strings. They are then either evaluated at once, or parsed into a flat_forest that R holds
 * through a tagged external pointer and passes back for later predictions. Arguments are checked
 * here, before raw pointers into R's memory go to the numerical code, and exceptions become R
 * errors at the BEGIN_RCPP / END_RCPP frame.
 */
#include <RcppArmadillo.h>

#include <memory>
#include <string>

#include "host/object_checksum.h"
#include "host/routines.h"
#include "storage/flat_forest.h"
#include "storage/predict.h"
#include "storage/mixture_quantile.h"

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
      // A list would be turned into strings by deparsing it, which recurses as deep as
      // the list is nested.
      if (TYPEOF(static_cast<SEXP>(ensembles[j])) == VECSXP) {
        throw std::runtime_error("draw " + std::to_string(d) + ", ensemble " + std::to_string(j) +
                                 " holds a list; stored trees of an ensemble are strings");
      }
      Rcpp::CharacterVector strings(static_cast<SEXP>(ensembles[j]));
      out[d][j].reserve(strings.size());
      for (R_xlen_t m = 0; m < strings.size(); ++m) {
        SEXP s = STRING_ELT(strings, m);
        // The stored length is passed along, so the copy does not have to search for the end of
        // the string.
        out[d][j].emplace_back(CHAR(s), static_cast<std::size_t>(LENGTH(s)));
      }
    }
  }
  return out;
}

// The tag that marks a read forest among external pointers.
SEXP forest_tag() { return Rf_install("quorvane_flat_forest"); }

// R keeps one symbol per name, so comparing the tag's pointer is enough to tell these forests from
// other external pointers. The tag has to be checked before the cast, which itself checks nothing.
// The reference is valid only while the R object lives.
const flat_forest& forest_from(SEXP forestSEXP) {
  if (TYPEOF(forestSEXP) != EXTPTRSXP || R_ExternalPtrTag(forestSEXP) != forest_tag()) {
    throw std::runtime_error("forest must be trees read by _Quorvane_read_forest");
  }
  const auto* forest = static_cast<const flat_forest*>(R_ExternalPtrAddr(forestSEXP));
  if (!forest) {
    throw std::runtime_error(
        "forest no longer holds its trees (read trees do not survive saving or a new session)");
  }
  return *forest;
}

// R calls this when the pointer object is collected. Clearing the address leaves a null that
// forest_from refuses, rather than a pointer to freed memory.
void finalize_forest(SEXP forestSEXP) {
  delete static_cast<flat_forest*>(R_ExternalPtrAddr(forestSEXP));
  R_ClearExternalPtr(forestSEXP);
}

// A modifier matrix of the given storage with N columns; zero rows for an absent kind.
void check_modifier_matrix(SEXP z, int type, const char* name, const char* kind) {
  // The storage type must match exactly, with no coercion, because the caller reads the data
  // directly through REAL() or INTEGER().
  if (TYPEOF(z) != type || !Rf_isMatrix(z)) {
    throw std::runtime_error(std::string(name) + " must be " + kind +
                             " matrix with one column per row to predict");
  }
}

// The checksum add() gives x, as 16 hexadecimal digits.
SEXP checksum_hex(SEXP x, void (*add)(SEXP, checksum64&)) {
  checksum64 sum;
  add(x, sum);
  return Rcpp::wrap(sum.hex());
}

}  // namespace

extern "C" SEXP _Quorvane_tree_checksum(SEXP treesSEXP) {
  BEGIN_RCPP
  return checksum_hex(treesSEXP, add_stored_trees);
  END_RCPP
}

extern "C" SEXP _Quorvane_object_checksum(SEXP x) {
  BEGIN_RCPP
  return checksum_hex(x, add_object);
  END_RCPP
}

extern "C" SEXP _Quorvane_predict_tarvel(SEXP tree_drawsSEXP, SEXP pSEXP, SEXP MSEXP,
                                         SEXP Z_contSEXP, SEXP Z_catSEXP, SEXP verboseSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // Declared after result and so destroyed before it: saving the generator's state can allocate
  // and start a garbage collection, and result must still protect the return value then.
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

extern "C" SEXP _Quorvane_read_forest(SEXP tree_drawsSEXP, SEXP pSEXP, SEXP MSEXP) {
  BEGIN_RCPP
  tree_string_draws tree_draws = convert_tree_draws(tree_drawsSEXP);
  auto p = Rcpp::as<int>(pSEXP);
  auto M = Rcpp::as<int>(MSEXP);
  auto forest = std::make_unique<flat_forest>(tree_draws, p, M);
  // The unique_ptr owns the forest until the external pointer exists; from release() on, the
  // finalizer is what frees it. TRUE asks R to run the finalizer at the end of the session too.
  SEXP out = PROTECT(R_MakeExternalPtr(forest.get(), forest_tag(), R_NilValue));
  forest.release();
  R_RegisterCFinalizerEx(out, finalize_forest, TRUE);
  UNPROTECT(1);
  return out;
  END_RCPP
}

extern "C" SEXP _Quorvane_predict_forest(SEXP forestSEXP, SEXP Z_contSEXP, SEXP Z_catSEXP,
                                         SEXP threadsSEXP) {
  BEGIN_RCPP
  const flat_forest& forest = forest_from(forestSEXP);
  check_modifier_matrix(Z_contSEXP, REALSXP, "Z_cont", "a double");
  check_modifier_matrix(Z_catSEXP, INTSXP, "Z_cat", "an integer");
  const int R_cont = Rf_nrows(Z_contSEXP), R_cat = Rf_nrows(Z_catSEXP);
  // N comes from Z_cont even when there are no continuous modifiers, so an absent kind is passed
  // as a 0 x N matrix.
  const int N = Rf_ncols(Z_contSEXP);
  if (Rf_ncols(Z_catSEXP) != N) {
    throw std::runtime_error("Z_cont has " + std::to_string(N) + " columns and Z_cat " +
                             std::to_string(Rf_ncols(Z_catSEXP)) +
                             ": both need one per row to predict");
  }
  // Read as a double so that 2.5 is refused rather than cut to 2. The range tests come first,
  // which keeps the conversion to int defined and turns NaN away.
  const double threads = Rcpp::as<double>(threadsSEXP);
  if (!(threads >= 1 && threads <= 1024 && threads == static_cast<int>(threads))) {
    throw std::runtime_error("threads must be a whole number from 1 to 1024");
  }
  const modifier_rows rows{R_cont > 0 ? REAL(Z_contSEXP) : nullptr, R_cont,
                           R_cat > 0 ? INTEGER(Z_catSEXP) : nullptr, R_cat, N};
  // The cast comes first so that the whole product is computed in R_xlen_t: 2000 draws of 1000000
  // rows for 2 ensembles are 4000000000 elements, more than an int holds.
  const R_xlen_t size = static_cast<R_xlen_t>(forest.draws()) * N * forest.ensembles();
  // The memory is not zeroed, so evaluate() has to write every element.
  Rcpp::NumericVector out(Rcpp::no_init(size));
  out.attr("dim") = Rcpp::IntegerVector{forest.draws(), N, forest.ensembles()};
  forest.evaluate(rows, static_cast<int>(threads), out.begin());
  return out;
  END_RCPP
}

extern "C" SEXP _Quorvane_mixture_quantiles(SEXP meanSEXP, SEXP sdSEXP, SEXP probsSEXP,
                                            SEXP threadsSEXP) {
  BEGIN_RCPP
  if (TYPEOF(meanSEXP) != REALSXP || !Rf_isMatrix(meanSEXP) || TYPEOF(sdSEXP) != REALSXP ||
      !Rf_isMatrix(sdSEXP)) {
    throw std::runtime_error("mean and sd must be double matrices (draws x rows)");
  }
  const int draws = Rf_nrows(meanSEXP), rows = Rf_ncols(meanSEXP);
  if (Rf_nrows(sdSEXP) != draws || Rf_ncols(sdSEXP) != rows) {
    throw std::runtime_error("sd must have the dimensions of mean");
  }
  quorvane::quantile_targets targets;
  targets.probs = Rcpp::as<std::vector<double>>(probsSEXP);
  for (double p : targets.probs) {
    if (!(p > 0 && p < 1)) throw std::runtime_error("probs must lie strictly between 0 and 1");
    // The standard normal quantile of p (lower tail, not on the log scale), about 1.96 for p =
    // 0.975. Scores stay index for index with probs. The strict bounds above keep them finite,
    // since p = 0 or 1 would give an infinite score.
    targets.scores.push_back(R::qnorm(p, 0.0, 1.0, 1, 0));
  }
  const double threads = Rcpp::as<double>(threadsSEXP);
  if (!(threads >= 1 && threads <= 1024 && threads == static_cast<int>(threads))) {
    throw std::runtime_error("threads must be a whole number from 1 to 1024");
  }
  const int n_probs = static_cast<int>(targets.probs.size());
  Rcpp::NumericMatrix out(Rcpp::no_init(rows, n_probs));
  quorvane::mixture_quantiles(REAL(meanSEXP), REAL(sdSEXP), draws, rows, targets,
                              static_cast<int>(threads), out.begin());
  return out;
  END_RCPP
}
