// The core's console and interrupt shims, bound to R.
#include <Rcpp.h>

#include "model/console.h"

namespace quorvane {

std::ostream& console() { return Rcpp::Rcout; }

// Rcpp runs R's interrupt check inside R_ToplevelExec, so no longjmp crosses C++ frames;
// a pending interrupt becomes an exception that the routine frame turns into R's own.
void check_user_interrupt() { Rcpp::checkUserInterrupt(); }

}  // namespace quorvane
