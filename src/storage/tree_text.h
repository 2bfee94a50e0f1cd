// The stored text form of a tree: one line per node in pre-order.
#ifndef QUORVANE_STORAGE_TREE_TEXT_H
#define QUORVANE_STORAGE_TREE_TEXT_H

#include <string>

#include "model/records.h"
#include "model/tree.h"
#include "storage/hex.h"

std::string write_tree(tree& t, tree_prior_info& tree_pi, set_str_conversion& set_str);

/// Replaces the tree rooted at t by the one the string describes. The string is
/// untrusted: every malformed input ends in an exception, never in undefined behaviour.
void read_tree(tree& t, std::string& tree_string, set_str_conversion& set_str);

#endif
