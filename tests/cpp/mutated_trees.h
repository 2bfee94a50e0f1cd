// Stored tree strings as untrusted input: random trees written as text, with up to two
// bytes replaced by characters of the format.
#ifndef QUORVANE_TESTS_MUTATED_TREES_H
#define QUORVANE_TESTS_MUTATED_TREES_H

#include <random>
#include <string>
#include <vector>

#include "storage/tree_text.h"
#include "tree_fixtures.h"

namespace fixtures {

/// Random trees of up to 5 splits on continuous columns 0..5 and categorical columns 0..2
/// (of 5, 12 and 1 levels), as mutated text.
class mutated_trees {
 public:
  mutated_trees() { pi_.K = &K_; }

  std::string next(std::mt19937& gen) {
    tree source;
    random_tree(source, gen, K_, static_cast<int>(gen() % 6));
    std::string text = write_tree(source, pi_, conv_);
    const std::string alphabet = "0123456789 -.\nmr";
    for (int e = static_cast<int>(gen() % 3); e > 0 && !text.empty(); --e) {
      text[gen() % text.size()] = alphabet[gen() % alphabet.size()];
    }
    return text;
  }

 private:
  std::vector<int> K_ = {5, 12, 1};
  tree_prior_info pi_;
  set_str_conversion conv_;
};

}  // namespace fixtures

#endif
