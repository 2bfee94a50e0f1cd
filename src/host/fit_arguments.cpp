#include "host/fit_arguments.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/parse.h"
#include "model/console.h"

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string non_finite_text(double v) {
  if (R_IsNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Inf" : "-Inf";
}

// A non-finite outcome or covariate would turn every fitted value into NaN while the fit
// reports success. Values are stored observation by observation, `rows` per observation.
void check_finite(const char* name, const double* values, R_xlen_t count, int rows) {
  for (R_xlen_t k = 0; k < count; ++k) {
    if (std::isfinite(values[k])) continue;
    std::string where = "observation " + std::to_string(k / rows) + " (0-based)";
    if (rows > 1 || std::string(name) != "Y_train") {
      where += ", covariate column " + std::to_string(k % rows + 1);
    }
    refuse(std::string(name) + " must hold finite values, but " + where + " is " +
           non_finite_text(values[k]));
  }
}

// Every observation must name an existing subject and every subject count must match, or
// the per-subject residual sums are written out of bounds.
void check_subjects(const Rcpp::IntegerVector& subj_id, const Rcpp::IntegerVector& ni, int N) {
  int n = ni.size();
  if (subj_id.size() != N) {
    refuse("subj_id must have one entry per training observation (N = " + std::to_string(N) +
           ") but has " + std::to_string(subj_id.size()));
  }
  std::vector<int> count(n, 0);
  for (int i = 0; i < N; ++i) {
    int s = subj_id[i];
    if (s == NA_INTEGER || s < 0 || s >= n) {
      refuse("subj_id of observation " + std::to_string(i) + " (0-based) is " +
             (s == NA_INTEGER ? std::string("NA") : std::to_string(s)) +
             "; subject indices must lie in 0.." + std::to_string(n - 1) +
             " (n = " + std::to_string(n) + " subjects, the length of ni)");
    }
    ++count[s];
  }
  for (int s = 0; s < n; ++s) {
    if (ni[s] != count[s]) {
      refuse("ni disagrees with subj_id: ni gives subject " + std::to_string(s) + " (0-based) " +
             (ni[s] == NA_INTEGER ? std::string("NA") : std::to_string(ni[s])) +
             " observations, subj_id gives it " + std::to_string(count[s]));
    }
  }
}

void check_at_least(const char* name, int value, int lowest, const char* why = "") {
  if (value >= lowest) return;
  refuse(std::string(name) + " must be at least " + std::to_string(lowest) + why + " (got " +
         std::to_string(value) + ")");
}

void check_chain_settings(const chain_settings& s, bool compound_symmetry, double rho_init) {
  check_at_least("M", s.M, 1);
  check_at_least("nd", s.nd, 1);
  check_at_least("burn", s.burn, 0);
  check_at_least("thin", s.thin, 1);
  if (s.verbose) check_at_least("print_every", s.print_every, 1, " when verbose is TRUE");
  long long total = static_cast<long long>(s.burn) + (s.nd - 1LL) * s.thin + 1;
  if (total > INT_MAX) {
    refuse("burn + (nd - 1) * thin + 1 = " + std::to_string(total) +
           " iterations is more than a fit can count");
  }
  // The correlation is updated on the logit scale, defined only inside (0, 1).
  if (compound_symmetry && !(rho_init > 0.0 && rho_init < 1.0)) {
    std::ostringstream msg;
    msg << "rho_init must lie strictly between 0 and 1 (got ";
    if (std::isnan(rho_init)) {
      msg << (R_IsNA(rho_init) ? "NA" : "NaN");
    } else {
      msg << rho_init;
    }
    msg << ")";
    refuse(msg.str());
  }
}

// Memory the results may take: the option quorvane.memory_limit (bytes) when set, else
// the memory the system reports available (Linux), else no limit (infinity).
double memory_limit() {
  SEXP option = Rf_GetOption1(Rf_install("quorvane.memory_limit"));
  if ((TYPEOF(option) == REALSXP || TYPEOF(option) == INTSXP) && XLENGTH(option) == 1) {
    double v = Rf_asReal(option);
    if (v > 0) return v;
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kilobytes = 0;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") return 1024.0 * kilobytes;
  }
  return INFINITY;
}

std::string bytes_text(double bytes) {
  static const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  int k = 0;
  while (bytes >= 1000.0 && k < 6) {
    bytes /= 1000.0;
    ++k;
  }
  std::ostringstream out;
  out.precision(3);
  out << bytes << " " << units[k];
  return out.str();
}

// Refuses, before anything is allocated or drawn, a chain whose results could not be held:
// the traces of every iteration (error sd, correlation, shrinkage scales, split counts and
// splitting probabilities), the kept draws at the training and testing observations, the
// tree strings of every kept draw and the trees' routing of the observations, twice over
// (the results are copied into R objects at the end).
void check_result_size(const chain_settings& s, const fit_data& d) {
  double T = static_cast<double>(s.burn) + (s.nd - 1.0) * s.thin + 1.0;
  double nd = s.nd, N = d.N, p = d.p, R = d.R, M = s.M, N_test = d.N_test;
  double traces = 8.0 * T * (4.0 + p + 2.0 * R * p) + 8.0 * nd * p;
  double kept = s.save_samples ? 8.0 * nd * (N + N_test) * (p + 1.0) : 0.0;
  double trees = s.save_trees ? 100.0 * nd * p * M : 0.0;
  double working = p * M * (4.0 * N + 200.0);
  double need = 2.0 * (traces + kept + trees) + working;
  double limit = memory_limit();
  if (need <= limit) return;
  refuse("nd = " + std::to_string(s.nd) + " draws (burn " + std::to_string(s.burn) +
         ", thin " + std::to_string(s.thin) + ") of M = " + std::to_string(s.M) +
         " trees for p = " + std::to_string(d.p) + " coefficients at N = " +
         std::to_string(d.N) + " observations would need about " + bytes_text(need) +
         " of memory for the results, more than the " + bytes_text(limit) +
         " available; use fewer draws (nd), a shorter burn or fewer trees (M)" +
         (s.save_samples ? ", or save_samples = FALSE" : "") +
         (s.save_trees ? ", or save_trees = FALSE" : ""));
}

// Modifiers of a kind that is absent stay null, so nothing reads the placeholder.
template <typename V>
auto data_or_null(V& matrix, int rows) -> decltype(matrix.begin()) {
  return rows >= 1 ? matrix.begin() : nullptr;
}

void point_at_data(fit_arguments& a, fit_data& d) {
  d.y = a.Y_train.begin();
  d.subj_id = a.subj_id.begin();
  d.ni = a.ni.begin();
  d.x = a.X_train.begin();
  d.z_cont = data_or_null(a.Z_cont_train, d.R_cont);
  d.z_cat = data_or_null(a.Z_cat_train, d.R_cat);
  if (d.N_test >= 1) {
    d.x_test = a.X_test.begin();
    d.z_cont_test = data_or_null(a.Z_cont_test, d.R_cont);
    d.z_cat_test = data_or_null(a.Z_cat_test, d.R_cat);
  }
  d.unif_cuts.assign(a.unif_cuts.begin(), a.unif_cuts.end());
  // Entries past the end of graph_split are read only when a graph list is given, which
  // parse_graphs refuses; without graphs a missing entry means no graph split.
  d.graph_split.assign(d.R_cat, 0);
  for (int k = 0; k < d.R_cat && k < a.graph_split.size(); ++k) d.graph_split[k] = a.graph_split[k];
}

}  // namespace

void convert_fit_arguments(fit_arguments& a, const SEXP* r) {
  a.subj_id = Rcpp::IntegerVector(r[0]);
  a.ni = Rcpp::IntegerVector(r[1]);
  a.X_train = Rcpp::NumericMatrix(r[2]);
  a.Z_cont_train = Rcpp::NumericMatrix(r[3]);
  a.Z_cat_train = Rcpp::IntegerMatrix(r[4]);
  a.X_test = Rcpp::NumericMatrix(r[5]);
  a.Z_cont_test = Rcpp::NumericMatrix(r[6]);
  a.Z_cat_test = Rcpp::IntegerMatrix(r[7]);
  a.unif_cuts = Rcpp::LogicalVector(r[8]);
  a.cutpoints_list = r[9];
  a.cat_levels_list = r[10];
  a.edge_mat_list = r[11];
  a.graph_split = Rcpp::LogicalVector(r[12]);
  chain_settings& s = a.settings;
  Rcpp::as<int>(r[13]);  // reserved: converted, not used
  s.rc_split = Rcpp::as<bool>(r[14]);
  s.prob_rc = Rcpp::as<double>(r[15]);
  Rcpp::as<double>(r[16]);  // reserved
  Rcpp::as<double>(r[17]);  // reserved
  s.sparse = Rcpp::as<bool>(r[18]);
  s.a_u = Rcpp::as<double>(r[19]);
  s.b_u = Rcpp::as<double>(r[20]);
  Rcpp::NumericVector reserved_1(r[21]);
  Rcpp::NumericVector reserved_2(r[22]);
  s.sigma_lambda = Rcpp::as<double>(r[23]);
  s.sigma_nu = Rcpp::as<double>(r[24]);
  s.M = Rcpp::as<int>(r[25]);
  s.nd = Rcpp::as<int>(r[26]);
  s.burn = Rcpp::as<int>(r[27]);
  s.thin = Rcpp::as<int>(r[28]);
  s.save_samples = Rcpp::as<bool>(r[29]);
  s.save_trees = Rcpp::as<bool>(r[30]);
  s.verbose = Rcpp::as<bool>(r[31]);
  s.print_every = Rcpp::as<int>(r[32]);
}

void prepare_fit(fit_arguments& a, fit_data& d, bool compound_symmetry) {
  parse_training_data(d.N, d.n, d.p, d.R, d.R_cont, d.R_cat, a.ni, a.X_train, a.Z_cont_train,
                      a.Z_cat_train);
  if (a.Y_train.size() != d.N) {
    refuse(
        "Number of observations in Y_train does not match number of rows in matrix of "
        "training X's");
  }
  parse_testing_data(d.N_test, d.p, d.R_cont, d.R_cat, a.X_test, a.Z_cont_test, a.Z_cat_test);
  if (a.settings.verbose) {
    std::ostream& out = quorvane::console();
    out << " p = " << d.p << " R_cont = " << d.R_cont << " R_cat = " << d.R_cat << std::endl;
    out << "N_train = " << d.N << " n_train = " << d.n << std::endl;
    out << "N_test = " << d.N_test << std::endl;
  }
  // Sized per modifier even when no list fills them, so that no proposal indexes past them.
  d.cutpoints.assign(d.R_cont, {});
  d.edges.assign(d.R_cat, {});
  if (d.R_cont >= 1) {
    if (a.cutpoints_list.isNULL()) {
      check_uniform_cuts(d.R_cont, a.unif_cuts);
    } else {
      parse_cutpoints(d.cutpoints, d.R_cont, Rcpp::List(a.cutpoints_list), a.unif_cuts);
    }
  }
  if (d.R_cat >= 1) {
    if (a.cat_levels_list.isNULL()) refuse("Must provide list of categorical levels");
    parse_cat_levels(d.cat_levels, d.K, d.R_cat, Rcpp::List(a.cat_levels_list));
    if (!a.edge_mat_list.isNULL()) {
      parse_graphs(d.edges, d.R_cat, Rcpp::List(a.edge_mat_list), a.graph_split);
    }
  }
  if (d.N < 2)
    refuse("at least 2 training observations are needed (N = " + std::to_string(d.N) + ")");
  check_subjects(a.subj_id, a.ni, d.N);
  check_finite("Y_train", a.Y_train.begin(), a.Y_train.size(), 1);
  check_finite("X_train", a.X_train.begin(), a.X_train.size(), d.p);
  if (d.N_test >= 1) check_finite("X_test", a.X_test.begin(), a.X_test.size(), d.p);
  check_chain_settings(a.settings, compound_symmetry, a.rho_init);
  check_result_size(a.settings, d);
  point_at_data(a, d);
}
