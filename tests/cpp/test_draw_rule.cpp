#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_error.h"
#include "model/rng.h"
#include "model/tree.h"
#include "proposal/draw_rule.h"
#include "wilson_reference.h"

namespace {

// Three continuous modifiers (uniform cutpoints, the set {0.1, 0.2, 0.3, 0.4}, the set
// {5, 7}) and two categorical ones (levels {1, 2, 3, 4} and {7, 9}); no level graphs and
// no random-combination rules unless a test switches them on.
struct prior_fixture {
  data_info di;
  tree_prior_info tpi;
  std::vector<double> theta = {0.2, 0.2, 0.2, 0.2, 0.2};
  int unif_cuts[3] = {1, 0, 0};
  std::vector<std::set<double>> cutpoints = {{}, {0.1, 0.2, 0.3, 0.4}, {5.0, 7.0}};
  std::vector<std::set<int>> cat_levels = {{1, 2, 3, 4}, {7, 9}};
  std::vector<std::vector<edge>> edges = {{}, {}};
  int graph_split[2] = {0, 0};
  double prob_rc = 0.0;
  double theta_rc = 2.0 / 3.0;

  prior_fixture() {
    di.R_cont = 3;
    di.R_cat = 2;
    di.R = 5;
    tpi.theta = &theta;
    tpi.unif_cuts = unif_cuts;
    tpi.cutpoints = &cutpoints;
    tpi.cat_levels = &cat_levels;
    tpi.edges = &edges;
    tpi.graph_split = graph_split;
  }
  void use_rc(double prob) {
    tpi.rc_split = true;
    prob_rc = prob;
    tpi.prob_rc = &prob_rc;
    tpi.theta_rc = &theta_rc;
  }
  // Splitting probability one on modifier v (in theta's indexing), zero elsewhere.
  void only(int v) {
    theta.assign(theta.size(), 0.0);
    theta[v] = 1.0;
  }
};

// `draws` rules for node nid of t from set.seed(seed).
std::vector<rule_t> draw_rules(prior_fixture& f, tree& t, int nid, int seed, int draws) {
  std::vector<rule_t> rules;
  test_r::set_seed(seed);
  Rcpp::RNGScope scope;
  RNG gen;
  for (int d = 0; d < draws; ++d) {
    rule_t r;
    r.aa_var = 2;  // leftovers must be cleared
    r.left_levels = {42};
    draw_rule(r, t, nid, f.di, f.tpi, gen);
    rules.push_back(r);
  }
  return rules;
}

rule_t axis_rule(int v, double c) {
  rule_t r;
  r.is_axis_aligned = true;
  r.aa_var = v;
  r.c = c;
  return r;
}

rule_t cat_rule(int k, std::set<int> left, std::set<int> right) {
  rule_t r;
  r.is_axis_aligned = false;
  r.is_categorical = true;
  r.cat_var = k;
  r.left_levels = left;
  r.right_levels = right;
  return r;
}

// The proposal at a root node written in R, draw for draw: random combination, uniform or
// set-based cutpoint, uniform split or a cut of the first categorical modifier's graph.
const char* rule_reference = R"(
rule_ref <- function(rc_split, prob_rc, theta_rc, theta, R_cont, unif_cuts, cutpoints,
                     cat_levels, graph = NULL) {
  u <- runif(1)
  if (rc_split && u <= prob_rc) {
    for (a in 1:1000) {
      w <- numeric()
      for (j in seq_len(R_cont)) if (runif(1) < theta_rc) w[as.character(j - 1)] <- runif(1, -1, 1)
      if (length(w) >= 2) break
    }
    return(list(kind = 0L, var = as.integer(names(w)), w = unname(w),
                c = runif(1, -1, 1) * sum(abs(w))))
  }
  v <- which.max(log(theta) - log(rexp(length(theta)))) - 1L
  if (v < R_cont) {
    if (unif_cuts[v + 1]) return(list(kind = 1L, var = v, c = runif(1, -1, 1)))
    S <- sort(unique(cutpoints[[v + 1]]))
    cand <- S[S > min(S) & S < max(S)]
    if (!length(cand)) cand <- S
    return(list(kind = 1L, var = v, c = cand[floor(length(cand) * runif(1)) + 1]))
  }
  k <- v - R_cont; L <- sort(cat_levels[[k + 1]])
  if (!is.null(graph) && k == 0) {
    left <- cut_ref(L, graph$from, graph$to, graph$w)
    return(list(kind = 2L, var = k, left = left, right = setdiff(L, left)))
  }
  repeat { l <- runif(length(L)) <= 0.5; if (any(l) && !all(l)) break }
  list(kind = 2L, var = k, left = L[l], right = L[!l])
}
)";

int kind_of(const rule_t& r) { return r.is_categorical ? 2 : (r.is_axis_aligned ? 1 : 0); }

void expect_rule_as_r(const rule_t& r, const std::string& what) {
  ASSERT_FALSE(r.is_axis_aligned && r.is_categorical) << what;
  ASSERT_EQ(kind_of(r), test_r::num("ref$kind")) << what;
  Rcpp::IntegerVector var = test_r::eval("as.integer(ref$var)");
  if (kind_of(r) == 0) {
    Rcpp::NumericVector w = test_r::eval("ref$w");
    ASSERT_EQ(r.rc_weights.size(), static_cast<std::size_t>(w.size())) << what;
    int k = 0;
    for (auto& kv : r.rc_weights) {
      EXPECT_EQ(kv.first, var[k]) << what;
      EXPECT_EQ(kv.second, w[k++]) << what;
    }
  } else if (kind_of(r) == 1) {
    EXPECT_EQ(r.aa_var, var[0]) << what;
    EXPECT_TRUE(r.rc_weights.empty()) << what;
  } else {
    EXPECT_EQ(r.cat_var, var[0]) << what;
    Rcpp::IntegerVector left = test_r::eval("as.integer(ref$left)");
    Rcpp::IntegerVector right = test_r::eval("as.integer(ref$right)");
    EXPECT_EQ(r.left_levels, std::set<int>(left.begin(), left.end())) << what;
    EXPECT_EQ(r.right_levels, std::set<int>(right.begin(), right.end())) << what;
  }
  if (kind_of(r) != 2) {
    EXPECT_EQ(r.c, test_r::num("ref$c")) << what;
    EXPECT_TRUE(r.left_levels.empty() && r.right_levels.empty()) << what;
  }
  if (kind_of(r) != 1) {
    EXPECT_EQ(r.aa_var, 0) << what;
  }
}

}  // namespace

TEST(DrawRuleTest, DrawsInTheDocumentedOrder) {
  // Every kind of rule at the root, compared with the R reference over 60 seeds per
  // setting: the same rule and the same stream position afterwards.
  test_r::define_wilson_reference();
  test_r::run(rule_reference);
  test_r::run(
      "cuts <- list(NULL, c(0.1, 0.2, 0.3, 0.4), c(5, 7)); levs <- list(1:4, c(7, 9)); "
      "path <- list(from = c(2, 1, 3), to = c(3, 2, 4), w = c(1, 1, 1))");
  struct Setting {
    const char* name;
    bool rc_split;
    double prob_rc;
    bool graph;
  };
  std::vector<Setting> settings = {{"no rc", false, 0.0, false},
                                   {"rc at 0.4", true, 0.4, false},
                                   {"graph on the first categorical", true, 0.2, true}};
  for (auto& s : settings) {
    prior_fixture f;
    if (s.rc_split) f.use_rc(s.prob_rc);
    if (s.graph) {
      f.graph_split[0] = 1;
      f.edges[0] = {edge(2, 3, 1.0), edge(1, 2, 1.0), edge(3, 4, 1.0)};
    }
    tree t;
    for (int seed = 1; seed <= 60; ++seed) {
      rule_t r = draw_rules(f, t, 1, seed, 1)[0];
      double next = test_r::num("runif(1)");
      test_r::run("set.seed(" + std::to_string(seed) + "); ref <- rule_ref(" +
                  (s.rc_split ? "TRUE, " : "FALSE, ") + std::to_string(s.prob_rc) +
                  ", 2/3, rep(0.2, 5), 3, c(1, 0, 0), cuts, levs" + (s.graph ? ", path" : "") +
                  "); ref_next <- runif(1)");
      std::string what = std::string(s.name) + ", seed " + std::to_string(seed);
      expect_rule_as_r(r, what);
      EXPECT_EQ(next, test_r::num("ref_next")) << what;
    }
  }
}

TEST(DrawRuleTest, KindFollowsProbRcAndModifierFollowsTheta) {
  prior_fixture f;
  tree t;
  // prob_rc 0.3: seed 21, 20000 draws, sd of the share 0.0032; allow 4 sd.
  f.use_rc(0.3);
  const int draws = 20000;
  int rc = 0;
  for (const rule_t& r : draw_rules(f, t, 1, 21, draws)) rc += kind_of(r) == 0;
  EXPECT_NEAR(static_cast<double>(rc) / draws, 0.3, 4 * std::sqrt(0.21 / draws));

  // prob_rc 1: always; 0: never (the uniform is never 0); switched off: never, and the
  // probability pointers are not read.
  struct Case {
    bool rc_split;
    double prob_rc;
    int want_rc;
  };
  for (Case c : {Case{true, 1.0, 500}, Case{true, 0.0, 0}, Case{false, 1.0, 0}}) {
    prior_fixture g;
    if (c.rc_split) {
      g.use_rc(c.prob_rc);
    } else {
      g.tpi.prob_rc = nullptr;
      g.tpi.theta_rc = nullptr;
    }
    int n = 0;
    for (const rule_t& r : draw_rules(g, t, 1, 22, 500)) n += kind_of(r) == 0;
    EXPECT_EQ(n, c.want_rc) << "rc_split " << c.rc_split << ", prob_rc " << c.prob_rc;
  }

  // theta = (0.1, 0.2, 0.3, 0.15, 0.25): chi-square over the five modifiers, seed 23,
  // 10000 draws, 0.999 quantile with 4 df.
  f.tpi.rc_split = false;
  f.theta = {0.1, 0.2, 0.3, 0.15, 0.25};
  std::vector<int> counts(5, 0);
  for (const rule_t& r : draw_rules(f, t, 1, 23, 10000)) {
    ++counts[r.is_categorical ? 3 + r.cat_var : r.aa_var];
  }
  double stat = 0.0;
  for (int v = 0; v < 5; ++v) {
    double e = 10000 * f.theta[v];
    stat += (counts[v] - e) * (counts[v] - e) / e;
  }
  EXPECT_LT(stat, test_r::num("qchisq(0.999, 4)"));
}

TEST(DrawRuleTest, RandomCombinationWeightsAndCutpoint) {
  // theta_rc 2/3 over three columns: given at least two enter, all three do with
  // probability 8/20. Weights are uniform on (-1, 1) (mean |w| 1/2) and c / sum|w| is
  // uniform on (-1, 1). Seed 31, 20000 rules; tolerances 4 sd.
  prior_fixture f;
  f.use_rc(1.0);
  tree t;
  // An axis-aligned ancestor does not narrow a random combination.
  t.birth(1, axis_rule(0, 0.9));
  const int draws = 20000;
  int three = 0, n_w = 0;
  double sum_abs_w = 0.0, sum_ratio = 0.0;
  for (const rule_t& r : draw_rules(f, t, 2, 31, draws)) {
    ASSERT_FALSE(r.is_axis_aligned);
    ASSERT_FALSE(r.is_categorical);
    ASSERT_GE(r.rc_weights.size(), 2u);
    double total = 0.0;
    for (auto& kv : r.rc_weights) {
      ASSERT_GE(kv.first, 0);
      ASSERT_LT(kv.first, 3);
      ASSERT_GT(kv.second, -1.0);
      ASSERT_LT(kv.second, 1.0);
      total += std::fabs(kv.second);
      sum_abs_w += std::fabs(kv.second);
      ++n_w;
    }
    ASSERT_LT(std::fabs(r.c), total);
    sum_ratio += r.c / total;
    three += r.rc_weights.size() == 3;
  }
  EXPECT_NEAR(static_cast<double>(three) / draws, 0.4, 4 * std::sqrt(0.24 / draws));
  EXPECT_NEAR(sum_abs_w / n_w, 0.5, 4 * std::sqrt(1.0 / 12 / n_w));
  EXPECT_NEAR(sum_ratio / draws, 0.0, 4 * std::sqrt(1.0 / 3 / draws));
}

TEST(DrawRuleTest, UniformCutpointsStayInTheRangeTheAncestorsLeave) {
  // Modifier 0 (uniform cutpoints). Seed 41, 4000 draws per node; the mean of c is
  // checked against the midpoint of its range within 4 sd (range / sqrt(12 * 4000)).
  prior_fixture f;
  f.only(0);
  tree t;
  t.birth(1, axis_rule(0, 0.3));
  t.birth(3, axis_rule(0, 0.8));
  t.birth(6, axis_rule(1, 0.0));  // another modifier narrows nothing
  t.birth(2, axis_rule(0, 0.2));
  t.birth(4, axis_rule(0, 0.5));  // node 9 lies right of 0.5 and left of 0.2: nothing left
  struct Case {
    int nid;
    double lower, upper;
  };
  std::vector<Case> cases = {{1, -1.0, 1.0}, {8, -1.0, 0.2}, {5, 0.2, 0.3}, {6, 0.3, 0.8},
                             {12, 0.3, 0.8}, {7, 0.8, 1.0},  {9, -1.0, 1.0}};
  for (auto& c : cases) {
    const int draws = 4000;
    double sum = 0.0;
    for (const rule_t& r : draw_rules(f, t, c.nid, 41, draws)) {
      ASSERT_TRUE(r.is_axis_aligned);
      ASSERT_EQ(r.aa_var, 0);
      ASSERT_GT(r.c, c.lower) << "node " << c.nid;
      ASSERT_LT(r.c, c.upper) << "node " << c.nid;
      sum += r.c;
    }
    double width = c.upper - c.lower;
    EXPECT_NEAR(sum / draws, (c.lower + c.upper) / 2, 4 * width / std::sqrt(12.0 * draws))
        << "node " << c.nid;
  }
}

TEST(DrawRuleTest, CutpointSetsAvoidTheExtremesWhileAnInteriorCutpointExists) {
  // Modifier 1 has the set {0.1, 0.2, 0.3, 0.4}, modifier 2 the set {5, 7}. Seed 51,
  // 4000 draws per node; shares within 4 binomial sd.
  prior_fixture f;
  f.only(1);
  tree t;
  t.birth(1, axis_rule(1, 0.2));  // node 2: [0.1, 0.2], node 3: [0.2, 0.4]
  t.birth(2, axis_rule(1, 0.1));  // node 4: [0.1, 0.1], an empty range
  struct Case {
    int modifier, nid;
    std::map<double, double> law;  // cutpoint -> probability
  };
  std::vector<Case> cases = {
      {1, 1, {{0.2, 0.5}, {0.3, 0.5}}},
      {1, 2, {{0.1, 0.25}, {0.2, 0.25}, {0.3, 0.25}, {0.4, 0.25}}},
      {1, 3, {{0.3, 1.0}}},
      {1, 4, {{0.2, 0.5}, {0.3, 0.5}}},
      {2, 1, {{5.0, 0.5}, {7.0, 0.5}}},
  };
  const int draws = 4000;
  for (auto& c : cases) {
    f.only(c.modifier);
    std::map<double, int> counts;
    for (const rule_t& r : draw_rules(f, t, c.nid, 51, draws)) {
      ASSERT_TRUE(r.is_axis_aligned);
      ASSERT_EQ(r.aa_var, c.modifier);
      ASSERT_TRUE(c.law.count(r.c)) << "node " << c.nid << " drew " << r.c;
      ++counts[r.c];
    }
    for (auto& kv : c.law) {
      double sd = std::sqrt(kv.second * (1 - kv.second) / draws);
      EXPECT_NEAR(static_cast<double>(counts[kv.first]) / draws, kv.second, 4 * sd + 1e-12)
          << "modifier " << c.modifier << ", node " << c.nid << ", cutpoint " << kv.first;
    }
  }
}

TEST(DrawRuleTest, CategoricalSplitsUseTheLevelsThatReachTheNode) {
  // Categorical modifier 0 (levels 1..4) is modifier 3 of theta, modifier 1 (levels 7, 9)
  // is modifier 4. Seed 61, 7000 draws per node: every split of the available levels into
  // two non-empty sides is equally likely (chi-square, 0.999 quantile).
  prior_fixture f;
  f.only(3);
  tree t;
  t.birth(1, cat_rule(0, {1, 3, 4}, {2}));  // node 2 sees {1, 3, 4}; node 3 only {2}
  t.birth(2, cat_rule(0, {1}, {3, 4}));     // node 5 sees {3, 4}, from the nearest split
  t.birth(5, axis_rule(0, 0.0));            // node 10 too
  struct Case {
    int nid;
    std::set<int> available;
  };
  std::vector<Case> cases = {{1, {1, 2, 3, 4}}, {2, {1, 3, 4}}, {3, {1, 2, 3, 4}}, {10, {3, 4}}};
  const int draws = 7000;
  for (auto& c : cases) {
    std::map<std::set<int>, int> counts;
    for (const rule_t& r : draw_rules(f, t, c.nid, 61, draws)) {
      ASSERT_TRUE(r.is_categorical);
      ASSERT_FALSE(r.is_axis_aligned);
      ASSERT_EQ(r.cat_var, 0);
      ASSERT_FALSE(r.left_levels.empty());
      ASSERT_FALSE(r.right_levels.empty());
      std::set<int> all = r.left_levels;
      all.insert(r.right_levels.begin(), r.right_levels.end());
      ASSERT_EQ(all, c.available) << "node " << c.nid;
      ASSERT_EQ(all.size(), r.left_levels.size() + r.right_levels.size());
      ++counts[r.left_levels];
    }
    double splits = std::pow(2.0, c.available.size()) - 2;
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(splits)) << "node " << c.nid;
    double e = draws / splits, stat = 0.0;
    for (auto& kv : counts) stat += (kv.second - e) * (kv.second - e) / e;
    EXPECT_LT(stat, test_r::num("qchisq(0.999, " + std::to_string(splits - 1) + ")"))
        << "node " << c.nid;
  }
}

TEST(DrawRuleTest, LevelGraphsAreCutWhenGivenAndIgnoredWhenEmpty) {
  prior_fixture f;
  f.only(3);
  tree t;
  t.birth(1, cat_rule(0, {1, 3, 4}, {2}));
  // Graph split on with an empty edge list: the uniform split, draw for draw.
  prior_fixture g;
  g.only(3);
  g.graph_split[0] = 1;
  std::vector<rule_t> plain = draw_rules(f, t, 1, 71, 200);
  std::vector<rule_t> flagged = draw_rules(g, t, 1, 71, 200);
  for (int d = 0; d < 200; ++d) {
    EXPECT_EQ(plain[d].left_levels, flagged[d].left_levels) << "draw " << d;
    EXPECT_EQ(plain[d].right_levels, flagged[d].right_levels) << "draw " << d;
  }
  // The path 1-2-3-4: at the root each side is a stretch of the path with 1 on the left;
  // at node 2 the levels {1, 3, 4} induce the components {1} and {3, 4}.
  g.edges[0] = {edge(1, 2, 1.0), edge(2, 3, 1.0), edge(3, 4, 1.0)};
  std::set<std::set<int>> root_lefts, node2_lefts;
  for (const rule_t& r : draw_rules(g, t, 1, 72, 300)) root_lefts.insert(r.left_levels);
  for (const rule_t& r : draw_rules(g, t, 2, 73, 300)) node2_lefts.insert(r.left_levels);
  EXPECT_EQ(root_lefts, (std::set<std::set<int>>{{1}, {1, 2}, {1, 2, 3}}));
  EXPECT_EQ(node2_lefts, (std::set<std::set<int>>{{1}, {3, 4}}));
}

TEST(DrawRuleTest, Errors) {
  struct Case {
    const char* name;
    std::function<void(prior_fixture&, tree&)> setup;
    int nid;
    std::string console;
    std::string error;
  };
  const std::string no_rc =
      "[propose_rule]: failed to generate a valid random combination rule in 1000 attempts!";
  std::vector<Case> cases = {
      {"prob_rc not a number",
       [](prior_fixture& f, tree&) { f.use_rc(std::numeric_limits<double>::quiet_NaN()); }, 1, "",
       "[draw_rule]: unable to draw a rule. check values of rc_split & prob_rc"},
      {"one continuous modifier",
       [](prior_fixture& f, tree&) {
         f.use_rc(1.0);
         f.di.R_cont = 1;
         f.theta_rc = 2.0;  // every column enters, still only one
       },
       1, "", no_rc},
      {"theta_rc zero",
       [](prior_fixture& f, tree&) {
         f.use_rc(1.0);
         f.theta_rc = 0.0;
       },
       1, "", no_rc},
      {"cutpoint above outside the set",
       [](prior_fixture& f, tree& t) {
         f.only(1);
         t.birth(1, axis_rule(1, 0.25));
       },
       2,
       "[grow tree]: attempting to select a cutpoint from given set\n"
       "  lower bound is: 0.1 count in set is 1\n"
       "  upper bound is: 0.25 count in set is 0\n",
       "we should never have a c that is outside the pre-defined set of cutpoints!"},
      {"a single level",
       [](prior_fixture& f, tree&) {
         f.only(4);
         f.cat_levels[1] = {7};
       },
       1, "", "failed to generate valid categorical split in 1000 attempts"},
      {"graph error passes through",
       [](prior_fixture& f, tree&) {
         f.only(3);
         f.graph_split[0] = 1;
         f.edges[0] = {edge(1, 2, 1.0), edge(2, 3, 1.0), edge(3, 4, 1.0)};
         f.tpi.graph_cut_type = 3;
       },
       1, "[graph_partition]: cut_type argument is 3\n", "cut_type argument must be 0 or 1"},
      {"node not in the tree", [](prior_fixture&, tree&) {}, 2, "",
       "[draw_rule]: invalid pointer to node!"},
  };
  for (auto& c : cases) {
    prior_fixture f;
    tree t;
    c.setup(f, t);
    test_r::outcome o = test_r::run_capturing([&] { draw_rules(f, t, c.nid, 81, 1); });
    EXPECT_TRUE(o.threw) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.console, c.console) << c.name;
  }
}

TEST(DrawRuleTest, MissingContainersGiveRangeErrors) {
  struct Case {
    const char* name;
    std::function<void(prior_fixture&)> setup;
  };
  std::vector<Case> cases = {
      // no cutpoint list was given for a set-based modifier
      {"no cutpoint sets",
       [](prior_fixture& f) {
         f.only(1);
         f.cutpoints.clear();
       }},
      {"empty cutpoint set",
       [](prior_fixture& f) {
         f.only(1);
         f.cutpoints[1].clear();
       }},
      {"theta longer than the level sets",
       [](prior_fixture& f) {
         f.only(4);
         f.cat_levels.resize(1);
       }},
      {"graph flag without edge lists",
       [](prior_fixture& f) {
         f.only(3);
         f.graph_split[0] = 1;
         f.edges.clear();
       }},
  };
  for (auto& c : cases) {
    prior_fixture f;
    c.setup(f);
    tree t;
    EXPECT_THROW(draw_rules(f, t, 1, 91, 1), std::out_of_range) << c.name;
  }
}
