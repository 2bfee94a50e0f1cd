// The monitored averages of a chain's coefficient draws, computed as R's mean() computes
// each of them (a long-double sum, then a correction pass), so the result is what
// apply(at[, rows, ], c(1, 3), mean) gives without its copies and per-cell calls.
#include <Rcpp.h>

#include "host/routines.h"

extern "C" SEXP _Quorvane_monitor_average(SEXP atSEXP, SEXP rowsSEXP) {
  BEGIN_RCPP
  if (TYPEOF(atSEXP) != REALSXP) throw std::runtime_error("at must be a double array");
  Rcpp::IntegerVector dims(Rf_getAttrib(atSEXP, R_DimSymbol));
  if (dims.size() != 3) throw std::runtime_error("at must be a draws x rows x columns array");
  const R_xlen_t nd = dims[0], N = dims[1], p = dims[2];
  Rcpp::IntegerVector rows(rowsSEXP);
  const R_xlen_t n = rows.size();
  if (n == 0) throw std::runtime_error("rows must hold at least one row");
  for (R_xlen_t k = 0; k < n; ++k) {
    if (rows[k] == NA_INTEGER || rows[k] < 1 || rows[k] > N) {
      throw std::runtime_error("rows must be row numbers of at");
    }
  }
  const double* x = REAL(atSEXP);
  Rcpp::NumericMatrix out(nd, p);
  for (R_xlen_t j = 0; j < p; ++j) {
    for (R_xlen_t d = 0; d < nd; ++d) {
      const double* col = x + j * N * nd + d;  // element (d, i, j) at col[i * nd]
      long double s = 0.0;
      for (R_xlen_t k = 0; k < n; ++k) s += col[(rows[k] - 1) * nd];
      s /= n;
      if (R_FINITE(static_cast<double>(s))) {
        long double t = 0.0;
        for (R_xlen_t k = 0; k < n; ++k) t += col[(rows[k] - 1) * nd] - s;
        s += t / n;
      }
      out(d, j) = static_cast<double>(s);
    }
  }
  return out;
  END_RCPP
}
