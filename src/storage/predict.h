// Prediction from stored trees: every coefficient function of every saved draw evaluated
// at new modifier values.
#ifndef QUORVANE_STORAGE_PREDICT_H
#define QUORVANE_STORAGE_PREDICT_H

#include "model/armadillo.h"

#include "storage/tree_draws.h"

/// One modifier matrix as handed in: column-major, one column per observation. A matrix
/// with a single element stands for an absent kind of modifier.
template <typename T>
struct modifier_matrix {
  const T* data;
  int rows;
  int cols;
};

/// Element (d, i, j) is the sum over the trees of ensemble j of draw d of the leaf value
/// observation i reaches (NaN when a tree cannot route it). Throws on inconsistent input,
/// on unreadable tree strings, and on rules that use a modifier column the matrices lack.
arma::cube predict_tarvel(tree_string_draws& tree_draws, int p, int M,
                          modifier_matrix<double> Z_cont, modifier_matrix<int> Z_cat, bool verbose);

#endif
