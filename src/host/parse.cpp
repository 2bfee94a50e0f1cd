/*
 * Turns the R arguments of a fit into counts, cutpoint sets, level sets and edge lists, and throws
 * std::invalid_argument when they disagree with each other. parse_training_data derives the
 * modifier counts that the other checks take as arguments, so it has to come first. The list
 * parsers resize their outputs to one slot per modifier before checking, which drops earlier
 * contents, and then fill the slots in order, so a throw can leave outputs partly filled.
 * Modifiers and matrix rows are numbered from 0 in the code but from 1 in messages.
 */
#include "host/parse.h"

#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "model/console.h"

namespace {

// Control does not come back from here, so the code after a check may rely on the condition it
// tested.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::ostream& out() { return quorvane::console(); }

// A kind of testing modifier must be there, with one row per modifier of that kind in the
// training data and one column per testing observation.
void check_testing_kind(const char* name, const char* kind, int R_kind, int N_test, int rows,
                        int cols) {
  // Catches what the size tests in parse_testing_data pass over, a matrix with fewer than two
  // elements. With R_kind = 2 and N_test = 50, a 1 x 1 matrix is refused here. One modifier and
  // one testing observation also make a 1 x 1 matrix, and that one passes. A kind the training
  // data lack (R_kind = 0) needs nothing.
  if (R_kind < 1 || (rows == R_kind && cols == N_test)) return;
  std::ostringstream msg;
  // The dimensions are swapped on purpose in the text: cols is reported as rows and rows as
  // columns, because the user's matrix is the transpose of this one.
  msg << name << " must supply the " << kind << " modifiers of the testing data: the training "
      << "data have " << R_kind << " of them, so it needs " << N_test << " rows (one per "
      << "testing observation) and " << R_kind << " columns, but has " << cols << " rows and "
      << rows << " columns";
  refuse(msg.str());
}

// NA_INTEGER is the smallest int, so std::to_string alone would print -2147483648 in the message.
std::string level_text(int code) {
  return code == NA_INTEGER ? std::string("NA") : std::to_string(code);
}

}  // namespace

void parse_training_data(int& N, int& n, int& p, int& R, int& R_cont, int& R_cat,
                         const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
                         const Rcpp::NumericMatrix& Z_cont_train,
                         const Rcpp::IntegerMatrix& Z_cat_train) {
  n = ni.size();
  N = X_train.ncol();
  p = X_train.nrow();
  R_xlen_t cont_len = Z_cont_train.size();
  R_xlen_t cat_len = Z_cat_train.size();
  int cont_cols = Z_cont_train.ncol();
  int cat_cols = Z_cat_train.ncol();
  // An element count of exactly 1 marks an absent kind: a 2 x 100 Z_cont_train with a 1 x 1
  // Z_cat_train gives R_cont = 2 and R_cat = 0. A matrix with no elements at all matches none of
  // the three accepting branches and ends in the last refusal, even when the other kind is there.
  if (cont_len >= 2 && cat_len == 1) {
    // Only the kind that is present is held to N; the one-element placeholder has a single column
    // and would fail for any larger N.
    if (cont_cols != N) {
      out() << "Z_cont_train has " << cont_cols << " rows" << std::endl;
      out() << "X_train has " << N << " rows" << std::endl;
      refuse("Z_cont_train and X_train must have same number of rows!");
    }
    R_cont = Z_cont_train.nrow();
    R_cat = 0;
  } else if (cont_len == 1 && cat_len >= 2) {
    if (cat_cols != N) {
      out() << "Z_cat_train has " << cat_cols << " rows" << std::endl;
      out() << "X_train has " << N << " rows" << std::endl;
      refuse("Z_cat_train and X_train must have same number of rows!");
    }
    R_cont = 0;
    R_cat = Z_cat_train.nrow();
  } else if (cont_len >= 2 && cat_len >= 2) {
    if (cont_cols != N || cat_cols != N) {
      out() << "Z_cont_train has " << cont_cols << " rows" << std::endl;
      out() << "Z_cat_train has " << cat_cols << " rows" << std::endl;
      out() << "X_train has " << N << " rows" << std::endl;
      refuse("Z_cont_train, Z_cat_train, and X_train must have same number of rows!");
    }
    R_cont = Z_cont_train.nrow();
    R_cat = Z_cat_train.nrow();
  } else {
    out() << "Z_cont_train has " << cont_cols << " rows" << std::endl;
    out() << "Z_cat_train has " << cat_cols << " rows" << std::endl;
    refuse("No continuous or categorical modifiers are available!");
  }
  R = R_cont + R_cat;
}

void parse_testing_data(int& N_test, int p, int R_cont, int R_cat,
                        const Rcpp::NumericMatrix& X_test, const Rcpp::NumericMatrix& Z_cont_test,
                        const Rcpp::IntegerMatrix& Z_cat_test) {
  // N_test = 0 tells the caller that there are no testing data; the testing modifier matrices are
  // then not looked at.
  if (X_test.size() < 2) {
    N_test = 0;
    return;
  }
  N_test = X_test.ncol();
  if (X_test.nrow() != p) {
    out() << "X_train has " << p << " columns"
          << "  X_test has " << X_test.nrow() << " columns" << std::endl;
    refuse("must have same number of covariates in training and testing data!");
  }
  // Smaller matrices skip this block and are judged by check_testing_kind below. For a kind the
  // training data lack, R_cont is 0 while nrow() is at least 1 here, so the count test refuses the
  // matrix.
  if (Z_cont_test.size() >= 2) {
    if (Z_cont_test.nrow() != R_cont) {
      out() << "Z_cont_train has " << R_cont << " columns"
            << "Z_cont_test has " << Z_cont_test.nrow() << " columns" << std::endl;
      refuse("must have same number of continuous modifiers in training and testing data!");
    }
    if (Z_cont_test.ncol() != N_test) {
      out() << "Z_cont_test has " << Z_cont_test.ncol() << " rows" << std::endl;
      out() << "X_test has " << N_test << " rows" << std::endl;
      refuse("Z_cont_test and X_test must have same number of rows!");
    }
  }
  if (Z_cat_test.size() >= 2) {
    if (Z_cat_test.nrow() != R_cat) {
      out() << "Z_cat_train has " << R_cat << " columns"
            << "Z_cat_test has " << Z_cat_test.nrow() << " columns" << std::endl;
      refuse("must have same number of categorical modifiers in training and testing data!");
    }
    if (Z_cat_test.ncol() != N_test) {
      out() << "Z_cat_test has " << Z_cat_test.ncol() << " rows" << std::endl;
      out() << "X_test has " << N_test << " rows" << std::endl;
      refuse("Z_cat_test and X_test must have same number of rows!");
    }
  }
  check_testing_kind("Z_cont_test", "continuous", R_cont, N_test, Z_cont_test.nrow(),
                     Z_cont_test.ncol());
  check_testing_kind("Z_cat_test", "categorical", R_cat, N_test, Z_cat_test.nrow(),
                     Z_cat_test.ncol());
}

void parse_cutpoints(std::vector<std::set<double>>& cutpoints, int R_cont,
                     const Rcpp::List& cutpoints_list, const Rcpp::LogicalVector& unif_cuts) {
  cutpoints.assign(R_cont, std::set<double>());
  // Both lengths are settled before the loop, which indexes the list and the flags up to R_cont -
  // 1.
  if (cutpoints_list.size() != R_cont || unif_cuts.size() != R_cont) {
    out() << "R_cont = " << R_cont << "  cutpoints_list.size() = " << cutpoints_list.size()
          << std::endl;
    out() << "  unif_cuts.size() = " << unif_cuts.size() << std::endl;
    refuse("cutpoints_list & unif_cuts needs to have length R_cont!");
  }
  for (int j = 0; j < R_cont; ++j) {
    // Skipping comes before the conversion, so the list element of a uniform modifier may be NULL
    // or anything else.
    if (unif_cuts[j] != 0) continue;
    Rcpp::NumericVector values = Rcpp::as<Rcpp::NumericVector>(cutpoints_list[j]);
    if (values.size() < 2) {
      out() << "Only " << values.size() << " cutpoints supplied for variable Z_cont[," << j + 1
            << "]" << std::endl;
      refuse("[parse_cutpoints]: Not enough cutpoints supplied!");
    }
    for (double c : values) {
      // An ordered set cannot hold NaN: it has no place in the order.
      if (std::isnan(c)) {
        refuse("cutpoints_list[[" + std::to_string(j + 1) +
               "]] holds NA or NaN; cutpoints must be numbers");
      }
      // The set sorts the values and keeps one of equal ones: 0.5, 0.2, 0.5 becomes {0.2, 0.5}.
      cutpoints[j].insert(c);
    }
  }
}

// The counterpart of parse_cutpoints for a call without a list. It only checks and fills nothing,
// so sizing the cutpoint sets is left to the caller.
void check_uniform_cuts(int R_cont, const Rcpp::LogicalVector& unif_cuts) {
  if (unif_cuts.size() != R_cont) {
    refuse("unif_cuts must have one entry per continuous modifier (R_cont = " +
           std::to_string(R_cont) + ") but has " + std::to_string(unif_cuts.size()));
  }
  for (int j = 0; j < R_cont; ++j) {
    if (unif_cuts[j] == 0) {
      refuse("unif_cuts is FALSE for Z_cont[," + std::to_string(j + 1) +
             "] but no cutpoints_list was given: supply its cutpoints or set unif_cuts to TRUE");
    }
  }
}

void parse_cat_levels(std::vector<std::set<int>>& cat_levels, std::vector<int>& K, int R_cat,
                      const Rcpp::List& cat_levels_list) {
  cat_levels.assign(R_cat, std::set<int>());
  K.assign(R_cat, 0);
  if (cat_levels_list.size() != R_cat) {
    out() << "R_cat = " << R_cat << "cat_levels_list.size() = " << cat_levels_list.size()
          << std::endl;
    refuse("cat_levels_list must have size equal to R_cat!");
  }
  for (int k = 0; k < R_cat; ++k) {
    Rcpp::IntegerVector levels = Rcpp::as<Rcpp::IntegerVector>(cat_levels_list[k]);
    K[k] = levels.size();
    // Integer division moves the limit in steps of four: 3 listed levels allow codes 0 to 3, 4 to
    // 7 levels allow 0 to 7, and 8 levels allow 0 to 11.
    int highest = 4 * (K[k] / 4) + 3;  // the last code the hex encoding of a level set holds
    for (int code : levels) {
      // Codes need not be consecutive: 0, 2 and 3 pass with three levels listed, while 4 is
      // refused.
      if (code == NA_INTEGER || code < 0 || code > highest) {
        refuse("cat_levels_list[[" + std::to_string(k + 1) + "]] holds the level code " +
               level_text(code) + ", which stored trees cannot record: with " +
               std::to_string(K[k]) + " levels listed, codes must lie in 0.." +
               std::to_string(highest));
      }
      cat_levels[k].insert(code);
    }
  }
}

void parse_graphs(std::vector<std::vector<edge>>& edges, int R_cat, const Rcpp::List& edge_mat_list,
                  const Rcpp::LogicalVector& graph_split) {
  edges.assign(R_cat, std::vector<edge>());
  if (edge_mat_list.size() != R_cat) {
    out() << "[parse_graphs]: detected " << R_cat << " categorical variables"
          << " edge_mat_list has length " << edge_mat_list.size() << std::endl;
    refuse("edge_mat_list must have length equal to R_cat!");
  }
  for (int k = 0; k < R_cat; ++k) {
    // at() throws when graph_split is shorter than R_cat, a length not compared above. A modifier
    // whose flag is not 1 keeps an empty edge list and its matrix is not converted.
    if (graph_split.at(k) != 1) continue;
    parse_edge_mat(edges[k], Rcpp::as<Rcpp::NumericMatrix>(edge_mat_list[k]));
  }
}

void parse_edge_mat(std::vector<edge>& edges, const Rcpp::NumericMatrix& edge_mat) {
  int rows = edge_mat.nrow();
  int cols = edge_mat.ncol();
  if (cols != 2 && cols != 3) {
    refuse(
        "[parse_edge_mat]: The matrix edge_mat must have 2 columns (unweighted graph) or 3 "
        "columns (weighted graph)");
  }
  for (int r = 0; r < rows; ++r) {
    // Vertices are level codes; a missing one has no integer to become.
    if (std::isnan(edge_mat(r, 0)) || std::isnan(edge_mat(r, 1))) {
      refuse("edge_mat_list holds an edge matrix whose row " + std::to_string(r + 1) +
             " has a missing vertex");
    }
    // Converting a double outside the range of int is undefined behaviour: check first.
    for (int c = 0; c < 2; ++c) {
      double v = edge_mat(r, c);
      // A double holds both limits exactly, so nothing is rounded at the ends: 2147483647 passes
      // and 2147483648 is refused, as are infinities.
      if (!(v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX))) {
        std::ostringstream msg;
        msg << "edge_mat_list holds an edge matrix whose row " << r + 1 << " has the vertex "
            << v << ", outside the range of level codes";
        refuse(msg.str());
      }
    }
    double weight = cols == 3 ? edge_mat(r, 2) : 1.0;
    // Edges keep the order of the matrix rows, and repeated rows give repeated edges.
    edges.emplace_back(static_cast<int>(edge_mat(r, 0)), static_cast<int>(edge_mat(r, 1)), weight);
  }
}
