// The copy loop benchmarks time the sampler's passes against.
#include <Rcpp.h>

#include "host/routines.h"
#include "model/copy_loop.h"

extern "C" SEXP _Quorvane_copy_loop(SEXP NSEXP, SEXP repsSEXP) {
  BEGIN_RCPP
  const double N = Rcpp::as<double>(NSEXP);
  const int reps = Rcpp::as<int>(repsSEXP);
  if (!(N >= 1.0 && N <= 1e9)) throw std::runtime_error("N must be from 1 to 1e9");
  if (reps < 1) throw std::runtime_error("reps must be at least 1");
  return Rcpp::wrap(copy_loop_seconds(static_cast<std::size_t>(N), reps));
  END_RCPP
}
