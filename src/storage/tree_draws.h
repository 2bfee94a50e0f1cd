// The stored trees of a fit as text, draw by draw and ensemble by ensemble.
#ifndef QUORVANE_STORAGE_TREE_DRAWS_H
#define QUORVANE_STORAGE_TREE_DRAWS_H

#include <string>
#include <vector>

/// Tree strings of a fit: draw d, ensemble j, tree m is tree_draws[d][j][m].
using tree_string_draws = std::vector<std::vector<std::vector<std::string>>>;

#endif
