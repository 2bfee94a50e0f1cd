// Helpers for tests that talk to the embedded R session.
#ifndef QUORVANE_TESTS_R_SESSION_H
#define QUORVANE_TESTS_R_SESSION_H

#include <RInside.h>

#include <string>

namespace test_r {

/// Evaluates R code in the embedded session and returns the result.
inline SEXP eval(const std::string& code) { return RInside::instance().parseEval(code); }

/// Evaluates R code for its side effect.
inline void run(const std::string& code) { RInside::instance().parseEvalQ(code); }

/// set.seed(seed) in R.
inline void set_seed(int seed) { run("set.seed(" + std::to_string(seed) + ")"); }

/// A numeric scalar computed by R.
inline double num(const std::string& code) { return Rcpp::as<double>(eval(code)); }

}  // namespace test_r

#endif
