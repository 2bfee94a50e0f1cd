// Helpers for tests that talk to the embedded R session.
#ifndef QUORVANE_TESTS_R_SESSION_H
#define QUORVANE_TESTS_R_SESSION_H

#include <RInside.h>

#include <functional>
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

/// Runs f with R's console diverted to a text connection and returns what was printed
/// (Rcpp::Rcout writes through R's own output, so sink() sees it). The console is restored
/// even when f throws; the exception is then rethrown.
template <typename F>
std::string capture_console(F f) {
  run(".quorvane_out <- character(); .quorvane_con <- textConnection('.quorvane_out', 'w', "
      "local = FALSE); sink(.quorvane_con)");
  auto restore = [] {
    run("sink(); close(.quorvane_con)");
    Rcpp::CharacterVector lines = eval(".quorvane_out");
    std::string text;
    for (const auto& line : lines) text += std::string(line) + "\n";
    return text;
  };
  try {
    f();
  } catch (...) {
    restore();
    throw;
  }
  return restore();
}

}  // namespace test_r

#endif
