#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_error.h"
#include "model/parallel.h"
#include "storage/flat_forest.h"
#include "storage/predict.h"
#include "storage/tree_text.h"
#include "mutated_trees.h"
#include "tree_fixtures.h"

TEST(ParallelTest, EveryBlockRunsOnceAndTheFirstErrorComesBack) {
  for (int threads : {1, 2, 5}) {
    std::vector<std::atomic<int>> runs(37);
    std::atomic<int> on_main{0};
    quorvane::for_each_block(37, threads, [&](int b, bool main) {
      ++runs[b];
      on_main += main;
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << threads;
    if (threads == 1) {
      EXPECT_EQ(on_main.load(), 37);
    }
    // A failing block stops the hand-out; the exception reaches the caller intact.
    std::atomic<int> started{0};
    try {
      quorvane::for_each_block(1000, threads, [&](int b, bool) {
        ++started;
        if (b == 3) throw std::invalid_argument("block 3 failed");
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "block 3 failed");
    }
    EXPECT_LT(started.load(), 1000);
  }
}

// Every version of the row kernels this processor runs (the others fall back to one it does).
const std::vector<quorvane::row_lanes> kAllLanes = {
    quorvane::row_lanes::portable, quorvane::row_lanes::avx2, quorvane::row_lanes::avx512};

TEST(FlatForestTest, RandomTreesGiveTreeRoutingsSumsBitForBitOnAnyThreadCount) {
  // 3 draws x 2 ensembles x 7 random trees (axis-aligned, categorical and combination
  // rules on up to 6 continuous and 3 categorical columns) at 300 rows (two whole blocks
  // and part of one), some with NaN, infinite or tied modifiers or level codes no rule places;
  // one tree's categorical rule has levels too far apart for a table.
  std::mt19937 gen(11);
  std::vector<int> K = {5, 12, 70001};
  tree_prior_info pi;
  pi.K = &K;
  set_str_conversion conv;
  tree_string_draws draws(3, std::vector<std::vector<std::string>>(2));
  for (auto& draw : draws) {
    for (auto& ensemble : draw) {
      for (int m = 0; m < 7; ++m) {
        tree t;
        fixtures::random_tree(t, gen, K, static_cast<int>(gen() % 9));
        ensemble.push_back(write_tree(t, pi, conv));
      }
    }
  }
  {
    tree t;
    rule_t r;
    r.is_axis_aligned = false;
    r.is_categorical = true;
    r.cat_var = 2;
    r.left_levels = {0, 70000};
    r.right_levels = {1, 5};
    t.birth(1, r);
    t.left->mu = 0.5;
    t.right->mu = -2.25;
    draws[0][1][6] = draws[1][1][6] = write_tree(t, pi, conv);
    // Rows at a cutpoint go right.
    t.to_null();
    t.birth(1, fixtures::aa_rule(0, 0.1));
    t.left->mu = 1.0;
    t.right->mu = 0.0625;
    draws[2][0][6] = write_tree(t, pi, conv);
  }
  // Trees that repeat from one draw to the next, as most do in a chain, reuse their values.
  draws[1][0][3] = draws[0][0][3];
  draws[1][1][0] = draws[0][1][0];
  draws[2][1] = draws[1][1];
  const int N = 300;
  std::vector<double> z_cont(6 * N);
  std::vector<int> z_cat(3 * N);
  std::uniform_real_distribution<double> unif(-0.2, 1.2);
  // A third of the values from the cutpoints' pool, so that rows meet rules' cutpoints
  // exactly (those go right) and signed zeros meet each other.
  for (double& z : z_cont) z = gen() % 3 == 0 ? fixtures::awkward_double(gen) : unif(gen);
  const int far_levels[] = {0, 70000, 1, 5, 2, 69999};
  for (int i = 0; i < 3 * N; ++i) {
    z_cat[i] = i % 3 == 2 ? far_levels[gen() % 6] : static_cast<int>(gen() % K[i % 3]);
  }
  for (int i = 0; i < N; i += 7) z_cont[6 * i] = 0.1;
  z_cont[6 * 17 + 1] = std::nan("");
  z_cont[6 * 130 + 2] = -std::numeric_limits<double>::infinity();
  z_cont[6 * 131 + 3] = std::numeric_limits<double>::infinity();
  z_cat[3 * 200] = 9;
  z_cat[3 * 201 + 1] = -1;
  arma::cube reference;
  test_r::capture_console([&] {
    reference = predict_tarvel(draws, 2, 7, {z_cont.data(), 6, N}, {z_cat.data(), 3, N}, false);
  });
  ASSERT_TRUE(reference.has_nan());
  const flat_forest forest(draws, 2, 7);
  const modifier_rows rows{z_cont.data(), 6, z_cat.data(), 3, N};
  for (quorvane::row_lanes lanes : kAllLanes) {
    for (int threads : {1, 2, 4}) {
      std::vector<double> out(reference.n_elem, -1.0);
      forest.evaluate(rows, threads, out.data(), lanes);
      EXPECT_EQ(std::memcmp(out.data(), reference.memptr(), out.size() * sizeof(double)), 0)
          << threads << " threads, lanes " << static_cast<int>(quorvane::row_kernels(lanes).lanes);
    }
  }
}

TEST(FlatForestTest, MutatedStringsAreRefusedOrGiveTreeRoutingsValues) {
  // 1500 single-tree forests from random trees over more columns than the data hold (up
  // to 6 continuous and 3 categorical, against 3 and 2), with a few bytes mutated. The
  // read trees refuse exactly the strings predict_tarvel refuses and otherwise give its
  // values bit for bit; AddressSanitizer (make sanitize) reports any stray read.
  std::mt19937 gen(5);
  const int N = 9;
  std::vector<double> z_cont(3 * N);
  std::vector<int> z_cat(2 * N);
  for (double& z : z_cont) z = static_cast<double>(gen() % 100) / 100.0;
  for (int& v : z_cat) v = static_cast<int>(gen() % 12);
  fixtures::mutated_trees trees;
  const modifier_rows rows{z_cont.data(), 3, z_cat.data(), 2, N};
  int refused = 0, evaluated = 0;
  for (int rep = 0; rep < 1500; ++rep) {
    const std::string text = trees.next(gen);
    tree_string_draws draws = {{{text}}};
    arma::cube reference;
    const test_r::outcome native = test_r::run_capturing([&] {
      reference = predict_tarvel(draws, 1, 1, {z_cont.data(), 3, N}, {z_cat.data(), 2, N}, false);
    });
    const quorvane::row_lanes lanes = kAllLanes[rep % kAllLanes.size()];
    std::vector<double> out(N);
    const test_r::outcome flat = test_r::run_capturing([&] {
      const flat_forest forest(draws, 1, 1);
      forest.evaluate(rows, 2, out.data(), lanes);
    });
    ASSERT_EQ(flat.threw, native.threw) << text << "\n" << flat.error << native.error;
    if (native.threw) {
      ++refused;
    } else {
      ++evaluated;
      EXPECT_EQ(std::memcmp(out.data(), reference.memptr(), N * sizeof(double)), 0)
          << text << "lanes " << static_cast<int>(lanes);
    }
  }
  EXPECT_GT(evaluated, 300);
  EXPECT_GT(refused, 300);
}
