/*
 * Turns the extended fit's R-level options into a fit_settings record and rejects combinations the
 * chain is not defined for. parse_fit_settings walks the named list once and converts each value
 * through a small typed helper. The check functions compare the finished record with the data, so
 * they need prepare_fit to have filled the dimensions and the outcome pointer first. Every
 * rejection goes through refuse, whose exception the calling routine's frame turns into an R
 * error.
 */
#include "host/fit_settings_list.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The noreturn mark lets parse_error_structure end in a refusal without a return value after it.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Type and length are tested before element 0 is read. NA needs its own test because R stores it
// as a nonzero integer, which would otherwise read as TRUE. A numeric 1 is refused, not coerced.
bool setting_flag(SEXP value, const std::string& name) {
  if (TYPEOF(value) != LGLSXP || XLENGTH(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL) {
    refuse("setting '" + name + "' must be TRUE or FALSE");
  }
  return LOGICAL(value)[0] != 0;
}

// More threads than any machine offers a chain is a mistake, not a request.
constexpr int kMaxThreads = 1024;

// Updates of one tree per iteration beyond this would run for days (tarvel() has the same
// limit): three already take about twice the time of one.
constexpr int kMaxTreeUpdates = 100;

// Upper limit for cut_moves. The limit itself is accepted: 0.9 passes and leaves a tenth of the
// updates to grow and prune moves, 0.95 is refused.
constexpr double kMaxCutMoves = 0.9;

// Wholeness is judged by value, not by R type, so 3 and 3L both pass while 2.5 fails because the
// cast gives 2. An NA of either type reaches the test as a NaN and fails the negated comparison.
int setting_count(SEXP value, const std::string& name, int lowest) {
  bool number = (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) && XLENGTH(value) == 1;
  double v = number ? Rf_asReal(value) : NA_REAL;
  if (!number || !(v >= lowest) || v != static_cast<int>(v)) {
    refuse("setting '" + name + "' must be a whole number >= " + std::to_string(lowest));
  }
  return static_cast<int>(v);
}

// Both ends are accepted here. Settings with a narrower range, such as cut_moves and tree_base,
// test it after this call.
double setting_share(SEXP value, const std::string& name) {
  bool number = (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) && XLENGTH(value) == 1;
  double v = number ? Rf_asReal(value) : NA_REAL;
  if (!number || !(v >= 0.0 && v <= 1.0)) {
    refuse("setting '" + name + "' must be a number between 0 and 1");
  }
  return v;
}

// Infinity would satisfy v > 0, hence the separate finiteness test; NA and NaN already fail the
// negated comparison.
double setting_positive(SEXP value, const std::string& name) {
  bool number = (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) && XLENGTH(value) == 1;
  double v = number ? Rf_asReal(value) : NA_REAL;
  if (!number || !(v > 0.0) || !std::isfinite(v)) {
    refuse("setting '" + name + "' must be a positive finite number");
  }
  return v;
}

// Differs from setting_positive only in accepting zero.
double setting_nonnegative(SEXP value, const std::string& name) {
  bool number = (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) && XLENGTH(value) == 1;
  double v = number ? Rf_asReal(value) : NA_REAL;
  if (!number || !(v >= 0.0) || !std::isfinite(v)) {
    refuse("setting '" + name + "' must be a finite number >= 0");
  }
  return v;
}

// An integer vector is converted to double first, which turns its NAs into NA_real_, so the one
// finiteness test catches them too. An empty vector passes and comes back empty, which the check
// functions below treat as the setting not being given.
std::vector<double> setting_numbers(SEXP value, const std::string& name) {
  if (TYPEOF(value) != REALSXP && TYPEOF(value) != INTSXP) {
    refuse("setting '" + name + "' must be a numeric vector");
  }
  Rcpp::NumericVector v(value);
  for (double x : v) {
    if (!std::isfinite(x)) refuse("setting '" + name + "' must hold finite numbers only");
  }
  return std::vector<double>(v.begin(), v.end());
}

}  // namespace

// The order matters: the state is written out before the call so that the R function starts from
// the chain's current position, and read back afterwards so that the chain continues after
// whatever the function drew.
void r_progress_hook::report(int done, int total) {
  PutRNGstate();
  Rcpp::Function(static_cast<SEXP>(f_))(done, total);
  GetRNGstate();
}

// The tests run from left to right, so STRING_ELT is reached only for a character vector of length
// one. Matching is exact: "Compound" is refused by the message that quotes the value, while NA or
// a non-string gets the general one below.
bool parse_error_structure(SEXP error_structure) {
  if (TYPEOF(error_structure) == STRSXP && XLENGTH(error_structure) == 1 &&
      STRING_ELT(error_structure, 0) != NA_STRING) {
    std::string s = CHAR(STRING_ELT(error_structure, 0));
    if (s == "independent") return false;
    if (s == "compound") return true;
    refuse("error_structure must be \"independent\" or \"compound\", not \"" + s + "\"");
  }
  refuse("error_structure must be \"independent\" or \"compound\"");
}

// A bad value for a known name ends the parse at once, while unknown names are gathered and
// reported together at the end. So with an unknown name first and threads = 0 after it, the error
// is about threads.
fit_settings parse_fit_settings(SEXP settings, r_progress_hook& hook) {
  fit_settings out;
  // The extended fit always sums over observations in blocks, one thread unless told more.
  out.threads = 1;
  // NULL leaves every field at its default except threads, set just above.
  if (Rf_isNull(settings)) return out;
  if (TYPEOF(settings) != VECSXP) refuse("settings must be a named list");
  R_xlen_t n = XLENGTH(settings);
  SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
  std::vector<std::string> unknown;
  for (R_xlen_t k = 0; k < n; ++k) {
    // The null test must come first, since STRING_ELT may not be called on a missing names
    // attribute. An empty list never gets here, so it needs no names. The position in the message
    // counts from 1, as R does.
    if (Rf_isNull(names) || STRING_ELT(names, k) == NA_STRING ||
        CHAR(STRING_ELT(names, k))[0] == '\0') {
      refuse("settings must be a named list; element " + std::to_string(k + 1) + " has no name");
    }
    std::string name = CHAR(STRING_ELT(names, k));
    SEXP value = VECTOR_ELT(settings, k);
    if (name == "keep_train_draws") {
      out.keep_train_draws = setting_flag(value, name);
    } else if (name == "keep_test_draws") {
      out.keep_test_draws = setting_flag(value, name);
    } else if (name == "progress") {
      // NULL counts as not given: the hook stays as it was and out.progress is not touched, so the
      // routine's own verbose lines are kept.
      if (Rf_isNull(value)) continue;
      if (!Rf_isFunction(value)) refuse("setting 'progress' must be a function or NULL");
      // The hook's RObject keeps the function from R's garbage collector. The returned record
      // holds only a pointer to the caller's hook, not a copy.
      hook.set(value);
      out.progress = &hook;
    } else if (name == "progress_every") {
      out.progress_every = setting_count(value, name, 1);
    } else if (name == "scale_moves") {
      out.scale_moves = setting_flag(value, name);
    } else if (name == "slab_moves") {
      out.slab_moves = setting_flag(value, name);
    } else if (name == "slab_exchange") {
      out.slab_exchange = setting_flag(value, name);
    } else if (name == "warm_start") {
      out.warm_start = setting_count(value, name, 0);
    } else if (name == "tree_moves") {
      out.tree_moves = setting_flag(value, name);
    } else if (name == "slice_rho") {
      out.slice_rho = setting_flag(value, name);
    } else if (name == "temper") {
      out.temper = setting_count(value, name, 0);
    } else if (name == "ridge_moves") {
      out.ridge_moves = setting_flag(value, name);
    } else if (name == "pair_moves") {
      out.pair_moves = setting_count(value, name, 0);
    } else if (name == "cut_moves") {
      out.cut_moves = setting_share(value, name);
      // Only grow and prune moves change a tree's size; they need a share of the updates
      // (tarvel() has the same limit, and says why).
      if (out.cut_moves > kMaxCutMoves) {
        refuse(
            "setting 'cut_moves' must be at most 0.9: grow and prune moves need the rest "
            "of the tree updates");
      }
    } else if (name == "tree_updates") {
      out.tree_updates = setting_count(value, name, 1);
      if (out.tree_updates > kMaxTreeUpdates) {
        refuse("setting 'tree_updates' must be at most " + std::to_string(kMaxTreeUpdates));
      }
    } else if (name == "exchange_moves") {
      out.exchange_moves = setting_share(value, name);
    } else if (name == "tree_base") {
      out.tree_base = setting_share(value, name);
      // A root that splits for sure would make a single leaf impossible, and one that never
      // splits would leave nothing to fit.
      if (!(out.tree_base > 0.0 && out.tree_base < 1.0)) {
        refuse("setting 'tree_base' must lie strictly between 0 and 1");
      }
    } else if (name == "tree_power") {
      out.tree_power = setting_nonnegative(value, name);
    } else if (name == "threads") {
      out.threads = setting_count(value, name, 1);
      if (out.threads > kMaxThreads) {
        refuse("setting 'threads' must be at most " + std::to_string(kMaxThreads));
      }
    } else if (name == "lean") {
      out.lean = setting_flag(value, name);
    } else if (name == "time_passes") {
      out.time_passes = setting_flag(value, name);
    } else if (name == "probit") {
      out.probit = setting_flag(value, name);
    } else if (name == "latent_sd") {
      out.latent_sd = setting_positive(value, name);
    } else if (name == "latent_threshold") {
      // Only finiteness can be tested at this point, because the routine parses settings before
      // the data's dimensions are known. The length is left to check_probit_outcome; linear_basis
      // and variance_theta are likewise finished by their own checks.
      out.latent_threshold = setting_numbers(value, name);
    } else if (name == "linear_basis") {
      out.linear_basis = setting_numbers(value, name);
    } else if (name == "linear_tau0") {
      out.linear_tau0 = setting_positive(value, name);
    } else if (name == "variance_theta") {
      out.variance_theta = setting_numbers(value, name);
    } else if (name == "variance_trees") {
      out.variance_trees = setting_count(value, name, 1);
    } else if (name == "variance_a") {
      out.variance_a = setting_positive(value, name);
    } else if (name == "variance_b") {
      out.variance_b = setting_positive(value, name);
    } else {
      unknown.push_back(name);
    }
  }
  if (!unknown.empty()) {
    std::string list;
    // The first name opens with a quote and later ones with a comma before it, giving 'a', 'b'.
    for (const std::string& u : unknown) list += (list.empty() ? "'" : ", '") + u + "'";
    // This list is written by hand, apart from the branches above, so a new setting has to be
    // added in both places.
    refuse("unknown setting" + std::string(unknown.size() > 1 ? "s " : " ") + list +
           "; known settings are 'keep_train_draws', 'keep_test_draws', 'progress', "
           "'progress_every', 'scale_moves', 'slab_moves', 'slab_exchange', 'warm_start', "
           "'tree_moves', 'slice_rho', 'temper', 'ridge_moves', 'pair_moves', 'cut_moves', "
           "'threads', 'probit', 'latent_sd', 'latent_threshold', 'linear_basis', 'linear_tau0', "
           "'tree_base', 'tree_power', 'tree_updates', 'exchange_moves', 'variance_theta', "
           "'variance_trees', 'variance_a', 'variance_b', 'lean', 'time_passes'");
  }
  return out;
}

// Reads y[0] to y[N - 1], so it must run after prepare_fit has matched the length of Y_train to N.
void check_probit_outcome(const fit_settings& settings, const double* y, int N) {
  if (!settings.probit) {
    if (!settings.latent_threshold.empty()) {
      refuse("setting 'latent_threshold' needs probit = TRUE");
    }
    return;
  }
  for (int i = 0; i < N; ++i) {
    // The comparison is exact, so 0.999 is refused. The element number in the message counts from
    // 1, unlike the 0-based observation numbers in prepare_fit's messages.
    if (y[i] != 0.0 && y[i] != 1.0) {
      refuse("with probit = TRUE, Y_train must hold 0 or 1 only; element " +
             std::to_string(i + 1) + " is not");
    }
  }
  // No thresholds at all is valid; otherwise a single value is not recycled over the observations.
  const std::size_t size = settings.latent_threshold.size();
  if (size != 0 && size != static_cast<std::size_t>(N)) {
    refuse("setting 'latent_threshold' must have one value per observation (" +
           std::to_string(N) + "), not " + std::to_string(size));
  }
}

void check_linear_basis(const fit_settings& settings, const fit_data& data) {
  const std::size_t size = settings.linear_basis.size();
  if (size == 0) return;
  // With N = 50, 150 values pass as three per observation and 120 are refused with 20 left over.
  // The division relies on prepare_fit having refused N below 2.
  if (size % static_cast<std::size_t>(data.N) != 0) {
    refuse("setting 'linear_basis' must have the same number of values for every training "
           "observation (" + std::to_string(data.N) + "), not " + std::to_string(size) +
           " values in all");
  }
  if (data.N_test >= 1) refuse("setting 'linear_basis' is for fits without testing data");
}

void check_variance_model(const fit_settings& settings, const fit_data& data, bool compound) {
  const std::vector<double>& theta = settings.variance_theta;
  // An empty variance_theta means no variance model, so none of the restrictions below apply and
  // testing data or compound errors remain allowed.
  if (theta.empty()) return;
  if (theta.size() != static_cast<std::size_t>(data.R)) {
    refuse("setting 'variance_theta' must have one value per modifier (" + std::to_string(data.R) +
           "), not " + std::to_string(theta.size()));
  }
  // The values need not sum to 1: 2, 0, 1 passes, and a single zero is fine. Only 0, 0, 0 is
  // refused, as it leaves no modifier with any weight.
  double total = 0.0;
  for (double t : theta) {
    if (!(t >= 0.0)) refuse("setting 'variance_theta' must hold numbers >= 0");
    total += t;
  }
  if (!(total > 0.0)) refuse("setting 'variance_theta' must have a positive value");
  if (compound) refuse("setting 'variance_theta' is for independent errors only");
  if (settings.probit) refuse("setting 'variance_theta' is for Gaussian outcomes only");
  if (data.N_test >= 1) refuse("setting 'variance_theta' is for fits without testing data");
}
