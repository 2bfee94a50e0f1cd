#include "storage/predict.h"

#include <sstream>
#include <stdexcept>

#include "likelihood/suff_stat.h"
#include "model/console.h"
#include "model/records.h"
#include "model/tree.h"
#include "storage/tree_text.h"

namespace {

// Which kinds of modifiers are present follows from the element counts: a single element
// is the placeholder for an absent kind.
data_info describe_modifiers(const modifier_matrix<double>& Z_cont,
                             const modifier_matrix<int>& Z_cat, int p) {
  const long long n_cont = static_cast<long long>(Z_cont.rows) * Z_cont.cols;
  const long long n_cat = static_cast<long long>(Z_cat.rows) * Z_cat.cols;
  data_info di;
  di.p = p;
  if (n_cont > 1 && n_cat == 1) {
    di.N = Z_cont.cols;
    di.R_cont = Z_cont.rows;
  } else if (n_cont == 1 && n_cat >= 2) {
    di.N = Z_cat.cols;
    di.R_cat = Z_cat.rows;
  } else if (n_cont < 2 || n_cat < 2) {
    throw std::runtime_error("No modifiers supplied. Nothing to predict!");
  } else {
    if (Z_cont.cols != Z_cat.cols) {
      quorvane::console() << "Z_cont has " << Z_cont.cols << " rows" << std::endl;
      quorvane::console() << "Z_cat has " << Z_cat.cols << " rows" << std::endl;
      throw std::runtime_error("[predict_tarvel]: Z_cont and Z_cat must have same number of rows!");
    }
    di.N = Z_cont.cols;
    di.R_cont = Z_cont.rows;
    di.R_cat = Z_cat.rows;
  }
  di.R = di.R_cont + di.R_cat;
  if (di.R_cont >= 1) di.z_cont = const_cast<double*>(Z_cont.data);
  if (di.R_cat >= 1) di.z_cat = const_cast<int*>(Z_cat.data);
  return di;
}

// Stored strings are untrusted: a rule on a modifier column the new data lack would read
// outside them, so it ends the call. A kind of modifier that is absent altogether is left
// to routing, which reports it and yields NaN. The printed column is 1-based and computed
// in 64 bits, since a stored column may be INT_MAX.
void check_columns(tree& t, const data_info& di, int d, int j, int m) {
  auto refuse = [&](const char* matrix, int column, int available, const char* kind) {
    std::ostringstream msg;
    msg << "[predict_tarvel]: draw " << d << ", ensemble " << j << ", tree " << m << " splits on "
        << matrix << "[," << static_cast<long long>(column) + 1 << "], but only " << available
        << " " << kind << " modifiers were supplied";
    throw std::runtime_error(msg.str());
  };
  auto check_cont = [&](int column) {
    if (di.z_cont && (column < 0 || column >= di.R_cont)) {
      refuse("Z_cont", column, di.R_cont, "continuous");
    }
  };
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  for (tree* n : nodes) {
    if (!n->left) continue;
    const rule_t& r = n->rule;
    if (r.is_axis_aligned) {
      check_cont(r.aa_var);
    } else if (r.is_categorical) {
      if (di.z_cat && (r.cat_var < 0 || r.cat_var >= di.R_cat)) {
        refuse("Z_cat", r.cat_var, di.R_cat, "categorical");
      }
    } else {
      for (const auto& entry : r.rc_weights) check_cont(entry.first);
    }
  }
}

// Rebuilds the M trees of ensemble j of draw d from their strings.
void read_ensemble(std::vector<tree>& trees, std::vector<std::string>& strings,
                   set_str_conversion& set_str, const data_info& di, int d, int j) {
  for (std::size_t m = 0; m < strings.size(); ++m) {
    read_tree(trees[m], strings[m], set_str);
    check_columns(trees[m], di, d, j, static_cast<int>(m));
  }
}

void check_ensemble_count(tree_string_draws& tree_draws, int d, int p) {
  const std::size_t found = tree_draws[d].size();
  if (static_cast<long long>(found) != p) {
    quorvane::console() << " iter = " << d << " found " << found << " ensembles." << std::endl;
    quorvane::console() << " Expected " << p << " ensembles." << std::endl;
    throw std::runtime_error("Unexpected number of tree ensembles detected.");
  }
}

void check_tree_count(tree_string_draws& tree_draws, int d, int j, int M) {
  const std::size_t found = tree_draws[d][j].size();
  if (static_cast<long long>(found) != M) {
    quorvane::console() << " iter = " << d << " j = " << j << " # tree strings = " << found
                        << std::endl;
    throw std::runtime_error("Unexpeted number of tree strings!");
  }
}

}  // namespace

arma::cube predict_tarvel(tree_string_draws& tree_draws, int p, int M,
                          modifier_matrix<double> Z_cont, modifier_matrix<int> Z_cat,
                          bool verbose) {
  if (p < 0 || M < 0) throw std::runtime_error("[predict_tarvel]: p and M must not be negative");
  set_str_conversion set_str;
  data_info di = describe_modifiers(Z_cont, Z_cat, p);
  const int nd = static_cast<int>(tree_draws.size());
  if (verbose) quorvane::console() << "nd = " << nd << "M = " << M << std::endl;

  // Every element is written below.
  arma::cube result(nd, di.N, p, arma::fill::none);
  std::vector<double> fit(di.N);
  // With fewer than ten draws every draw gets a progress line.
  const int progress_every = nd / 10 > 0 ? nd / 10 : 1;
  quorvane::interrupt_poll poll_interrupt;
  for (int d = 0; d < nd; ++d) {
    poll_interrupt();
    if (verbose && d % progress_every == 0) {
      quorvane::console() << " Iteration: " << d << " of " << nd << std::endl;
      quorvane::check_user_interrupt();
    }
    check_ensemble_count(tree_draws, d, p);
    for (int j = 0; j < p; ++j) {
      check_tree_count(tree_draws, d, j, M);
      std::vector<tree> trees(M);
      read_ensemble(trees, tree_draws[d][j], set_str, di, d, j);
      fit_ensemble(fit, trees, di);
      for (int i = 0; i < di.N; ++i) result(d, i, j) = fit[i];
    }
  }
  return result;
}
