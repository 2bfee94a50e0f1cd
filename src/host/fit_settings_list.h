// The named list of further settings of the extended fit routine, read into the core's
// fit_settings record, and the progress hook that calls an R function.
#ifndef QUORVANE_HOST_FIT_SETTINGS_LIST_H
#define QUORVANE_HOST_FIT_SETTINGS_LIST_H

#include <Rcpp.h>

#include "sampler/fit_inputs.h"
#include "sampler/fit_settings.h"

/// Calls an R function `f(done, total)`. R's generator state is handed back to R around the
/// call, so a function that draws random numbers continues R's stream rather than
/// rewinding it.
class r_progress_hook : public progress_hook {
 public:
  void set(SEXP f) { f_ = f; }
  void report(int done, int total) override;

 private:
  Rcpp::RObject f_;
};

/// "independent" (false) or "compound" (true); anything else is an error naming the value.
bool parse_error_structure(SEXP error_structure);

/// Reads the named list `settings` (NULL or an empty list keeps every default). Unknown
/// names and values of the wrong kind are errors naming them. A progress function is bound
/// to `hook`, which must outlive the fit.
fit_settings parse_fit_settings(SEXP settings, r_progress_hook& hook);

/// With probit = TRUE the N outcomes must be 0 or 1 and the thresholds, when given, one per
/// outcome; without it no thresholds may be given. Errors name the setting or argument.
void check_probit_outcome(const fit_settings& settings, const double* y, int N);
/// The linear trends' basis: a whole number of values per training observation, and no
/// testing data.
void check_linear_basis(const fit_settings& settings, const fit_data& data);
/// The error variance's trees: one splitting probability per modifier (non-negative, some
/// positive), independent Gaussian errors, no testing data.
void check_variance_model(const fit_settings& settings, const fit_data& data, bool compound);

#endif
