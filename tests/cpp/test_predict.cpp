/*
 * Checks predict_tarvel, which turns trees stored as text into an array indexed by draw,
 * observation and ensemble. One test compares a small hand-worked case, one feeds it randomly
 * mutated trees, and one pins the messages for column indices at the top of the int range. The
 * modifier matrices are passed as pointer, modifiers, observations, so values lie observation by
 * observation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "storage/predict.h"
#include "storage/tree_text.h"
#include "mutated_trees.h"
#include "tree_fixtures.h"

TEST(PredictTest, SumsEnsemblesPerDrawAndKeepsTheArrayLayout) {
  // Observations: (z0, z1, level) = (9, 0.2, 1), (9, 0.5, 0), (9, 0.8, 3).
  const std::vector<double> z_cont = {9, 0.2, 9, 0.5, 9, 0.8};
  const std::vector<int> z_cat = {1, 0, 3};
  const std::string example = "1 r 1 0 0.5 1\n2 m 0.25 \n3 r 0 1 0 5 a8 50 \n6 m -1.5 \n7 m 3 \n";
  // Nested as draw, ensemble, tree: each draw here has two ensembles, and the trees within one
  // ensemble are summed.
  tree_string_draws draws = {{{example, "1 m 1 \n"}, {"1 m 2 \n", "1 m 0.5 \n"}},
                             {{"1 m 0 \n", example}, {example, example}}};
  arma::cube out = predict_tarvel(draws, 2, 2, {z_cont.data(), 2, 3}, {z_cat.data(), 1, 3}, false);
  ASSERT_EQ(out.n_rows, 2u);
  ASSERT_EQ(out.n_cols, 3u);
  ASSERT_EQ(out.n_slices, 2u);
  // Observation 1 has z1 = 0.5, equal to the cutpoint, and goes right; level 0 then leads to leaf
  // 6, so draw 0, ensemble 0 gives -1.5 + 1 = -0.5. Every value is an exact binary fraction, which
  // lets the loop compare with EXPECT_EQ.
  const double expected[2][3][2] = {{{1.25, 2.5}, {-0.5, 2.5}, {4, 2.5}},
                                    {{0.25, 0.5}, {-1.5, -3}, {3, 6}}};
  for (int d = 0; d < 2; ++d) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 2; ++j) EXPECT_EQ(out(d, i, j), expected[d][i][j]) << d << i << j;
    }
  }
}

TEST(PredictTest, MutatedStringsWithStrayColumnsNeverReadOutsideTheData) {
  // 3000 single-tree predictions from random trees over more columns than the data hold
  // (up to 4 continuous and 3 categorical, against 3 and 1), with a few bytes mutated.
  // Each call either fails with a message or returns a full array; AddressSanitizer
  // (make sanitize) reports any read outside the modifier matrices.
  std::mt19937 gen(7);
  const int N = 9;
  std::vector<double> z_cont(3 * N);
  std::vector<int> z_cat(N);
  for (double& z : z_cont) z = static_cast<double>(gen() % 100) / 100.0;
  for (int& v : z_cat) v = static_cast<int>(gen() % 12);
  fixtures::mutated_trees trees;
  int errors = 0, predictions = 0;
  for (int rep = 0; rep < 3000; ++rep) {
    const std::string text = trees.next(gen);
    tree_string_draws draws = {{{text}}};
    test_r::capture_console([&] {
      // Caught inside the lambda so that a rejected tree counts as an outcome and the loop goes
      // on.
      try {
        arma::cube out =
            predict_tarvel(draws, 1, 1, {z_cont.data(), 3, N}, {z_cat.data(), 1, N}, false);
        EXPECT_EQ(out.n_elem, static_cast<arma::uword>(N));
        ++predictions;
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()), "");
        ++errors;
      }
    });
  }
  // Both floors guard against a vacuous run: the 3000 trees must reach the prediction path and the
  // rejection path often.
  EXPECT_GT(predictions, 300);
  EXPECT_GT(errors, 300);
}

TEST(PredictTest, ColumnsAtTheLargestIntegerAreRefusedWithTheirOneBasedNumber) {
  // The 1-based column in the message must not overflow int for column INT_MAX.
  const std::vector<double> z_cont = {0.1, 0.9};
  const std::vector<int> z_cat = {0, 1};
  struct Case {
    std::string tree, error;
  };
  // With one modifier of each kind, column 0 is the sole valid index. The third tree has both
  // leading flags 0 and carries its column in a later field, yet must be reported as continuous.
  const std::vector<Case> cases = {
      {"1 r 1 0 0.5 2147483647\n2 m 1 \n3 m 2 \n",
       "[predict_tarvel]: draw 0, ensemble 0, tree 0 splits on Z_cont[,2147483648], but only 1 "
       "continuous modifiers were supplied"},
      {"1 r 0 1 2147483647 2 8 4 \n2 m 1 \n3 m 2 \n",
       "[predict_tarvel]: draw 0, ensemble 0, tree 0 splits on Z_cat[,2147483648], but only 1 "
       "categorical modifiers were supplied"},
      {"1 r 0 0 0.5 0 1 2147483647 1 \n2 m 1 \n3 m 2 \n",
       "[predict_tarvel]: draw 0, ensemble 0, tree 0 splits on Z_cont[,2147483648], but only 1 "
       "continuous modifiers were supplied"},
  };
  for (const Case& c : cases) {
    tree_string_draws draws = {{{c.tree}}};
    std::string error = fixtures::error_of(
        [&] { predict_tarvel(draws, 1, 1, {z_cont.data(), 1, 2}, {z_cat.data(), 1, 2}, false); });
    EXPECT_EQ(error, c.error) << c.tree;
  }
}
