// The copy loop benchmarks time the sampler's passes against.
#include <Rcpp.h>

#include "host/routines.h"
#include "model/copy_loop.h"

extern "C" SEXP _Quorvane_copy_loop(SEXP NSEXP, SEXP repsSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  const double N = Rcpp::as<double>(NSEXP);
  const int reps = Rcpp::as<int>(repsSEXP);
  const int threads = Rcpp::as<int>(threadsSEXP);
  // The negated range also refuses NA and NaN, since a comparison with either is false. The
  // fraction goes only at the cast below, so 2.5 passes and becomes 2, while 0.5 is refused.
  if (!(N >= 1.0 && N <= 1e9)) throw std::runtime_error("N must be from 1 to 1e9");
  if (reps < 1) throw std::runtime_error("reps must be at least 1");
  if (threads < 1 || threads > 1024) throw std::runtime_error("threads must be from 1 to 1024");
  return Rcpp::wrap(copy_loop_seconds(static_cast<std::size_t>(N), reps, threads));
  END_RCPP
}
