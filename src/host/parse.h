// Checks of the data handed to a fit and the unpacking of its list arguments into the
// cutpoint sets, level sets, level counts and level graphs the chain reads. Data matrices
// arrive with one column per observation; messages speak of observations as rows, as the
// user sees them. Every check prints its console lines, then throws with its message.
#ifndef QUORVANE_HOST_PARSE_H
#define QUORVANE_HOST_PARSE_H

#include <Rcpp.h>

#include <set>
#include <vector>

#include "model/edge.h"

/// Counts of the training data; a modifier matrix with one element means that kind is absent.
void parse_training_data(int& N, int& n, int& p, int& R, int& R_cont, int& R_cat,
                         const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
                         const Rcpp::NumericMatrix& Z_cont_train,
                         const Rcpp::IntegerMatrix& Z_cat_train);

/// N_test (0 when X_test has fewer than two elements) after checking the testing data
/// against the training counts. Testing data must supply every kind of modifier the
/// training data has, since every tree is evaluated on every testing observation.
void parse_testing_data(int& N_test, int p, int R_cont, int R_cat,
                        const Rcpp::NumericMatrix& X_test, const Rcpp::NumericMatrix& Z_cont_test,
                        const Rcpp::IntegerMatrix& Z_cat_test);

/// One ordered cutpoint set per continuous modifier; modifiers with uniform cutpoints keep
/// an empty set and their list element is not read.
void parse_cutpoints(std::vector<std::set<double>>& cutpoints, int R_cont,
                     const Rcpp::List& cutpoints_list, const Rcpp::LogicalVector& unif_cuts);

/// Without a cutpoint list every continuous modifier must draw its cutpoints uniformly:
/// unif_cuts needs R_cont entries, all TRUE.
void check_uniform_cuts(int R_cont, const Rcpp::LogicalVector& unif_cuts);

/// One level set and level count per categorical modifier. Codes must be storable in the
/// hex encoding of level sets: 0 up to 4 * (K / 4) + 3 for a modifier with K listed levels.
void parse_cat_levels(std::vector<std::set<int>>& cat_levels, std::vector<int>& K, int R_cat,
                      const Rcpp::List& cat_levels_list);

/// One edge list per categorical modifier, read only where graph_split is TRUE.
void parse_graphs(std::vector<std::vector<edge>>& edges, int R_cat, const Rcpp::List& edge_mat_list,
                  const Rcpp::LogicalVector& graph_split);

/// Appends the rows of a 2-column (unweighted) or 3-column (weighted) edge matrix.
void parse_edge_mat(std::vector<edge>& edges, const Rcpp::NumericMatrix& edge_mat);

#endif
