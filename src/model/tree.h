// Decision rules and binary regression trees over the effect modifiers. A tree is its
// root node; node ids are 1 for the root and 2n, 2n+1 for the children of node n.
#ifndef QUORVANE_MODEL_TREE_H
#define QUORVANE_MODEL_TREE_H

#include <map>
#include <set>
#include <vector>

/// One decision rule: axis-aligned (is_axis_aligned), categorical (is_categorical) or a
/// random combination of continuous modifiers (neither flag). Both flags set is invalid.
struct rule_t {
  bool is_axis_aligned = true;
  bool is_categorical = false;
  int aa_var = 0;                    // continuous column of an axis-aligned rule
  std::map<int, double> rc_weights;  // continuous column -> weight, random combination
  double c = 0.0;                    // cutpoint of axis-aligned and random-combination rules
  int cat_var = 0;                   // categorical column of a categorical rule
  std::set<int> left_levels;         // codes sent left
  std::set<int> right_levels;        // codes sent right

  /// Resets to the cleared rule (axis-aligned on column 0 at 0, empty sets and weights).
  void clear();
  rule_t() = default;
  rule_t(const rule_t&) = default;
  rule_t(rule_t&&) = default;  // the declared destructor would otherwise make moves copy
  rule_t& operator=(const rule_t&) = default;
  rule_t& operator=(rule_t&&) = default;
  ~rule_t();
};

class tree {
 public:
  double mu;
  rule_t rule;
  tree* parent;
  tree* left;
  tree* right;

  tree();
  ~tree();
  tree(const tree& source);  // deep copy, so ensembles can live in std::vector
  tree& operator=(const tree& source);

  void get_bots(std::vector<tree*>& bv);
  void get_bots(std::vector<const tree*>& bv) const;
  void get_nogs(std::vector<tree*>& nv);
  bool is_nog() const;
  void get_nodes(std::vector<tree*>& v);
  void get_nodes(std::vector<const tree*>& v) const;
  int get_treesize() const;
  int get_nbots() const;
  int get_nnogs() const;
  int get_depth() const;
  int get_nid() const;
  char get_ntype() const;
  tree* get_ptr(int nid);

  /// Leaf reached by one observation, or null when a rule cannot place it (after a
  /// console line). Values equal to a cutpoint go right. Never allocates.
  tree* get_bn(const double* z_cont, const int* z_cat);
  /// mu of the leaf get_bn returns, or a quiet NaN.
  double evaluate(const double* z_cont, const int* z_cat);

  void print(bool pc = true) const;

  /// Narrows [lower, upper] by the axis-aligned rules on continuous modifier v above here.
  void get_rg_aa(int& v, double& lower, double& upper);
  /// Replaces levels by the set the nearest ancestor splitting on categorical v sends here.
  void get_rg_cat(int& v, std::set<int>& levels);

  void birth(int nid, rule_t rule);
  void death(int nid);
  void cp(tree* n, const tree* o);
  void to_null();
};

#endif
