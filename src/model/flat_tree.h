// A read-only copy of a tree laid out in one array, for routing a whole data set through a
// fixed tree quickly. The observations go down together: each node splits the list of
// indices that reached it into the lists of its two children with one tight loop for its
// kind of rule, so there is no branch per observation and no allocation per node.
#ifndef QUORVANE_MODEL_FLAT_TREE_H
#define QUORVANE_MODEL_FLAT_TREE_H

#include <cstdint>
#include <vector>

#include "model/tree.h"

/// The modifier rows of a data set: observation i reads z_cont + cont_stride * i and
/// z_cat + cat_stride * i. A pointer may be null only when no rule reads that kind.
struct modifier_rows {
  const double* z_cont;
  int cont_stride;
  const int* z_cat;
  int cat_stride;
  int N;
};

/// Observations first..first + count - 1 of a data set, and whether none of their continuous
/// modifiers is NaN (comparisons with cutpoints then need no check for unordered values).
struct row_block {
  int first;
  int count;
  bool cont_not_nan;
};

/// The block of observations first..first + count - 1 of rows, scanned for NaN.
row_block make_row_block(const modifier_rows& rows, int first, int count);

/// Index lists reused across trees: 0..N-1, and two arrays to route a block of them.
struct flat_tree_workspace {
  std::vector<int> identity, front, back;
  /// Room for observations 0..N-1 routed at most `block` at a time.
  void reserve(int N, int block);
};

class flat_tree {
 public:
  /// Copies t. A tree the layout cannot hold (a rule with both kind flags, a node with one
  /// child, level codes spread over more than 65536 values, a NaN cutpoint of an
  /// axis-aligned rule) gives supported() false.
  explicit flat_tree(const tree& t);

  bool supported() const { return supported_; }
  /// The tree has rules on continuous (categorical) modifiers.
  bool needs_cont() const { return needs_cont_; }
  bool needs_cat() const { return needs_cat_; }

  /// Adds to fit[i] the leaf value observation i reaches, exactly as tree::evaluate would,
  /// for every observation, and returns true. Returns false, printing nothing, when some
  /// observation reaches a rule that tree::get_bn could not resolve; fit is then partly
  /// updated.
  bool add_values(const modifier_rows& rows, double* fit, flat_tree_workspace& ws) const;
  /// The same for the observations of one block only. Routing a data set block by block,
  /// all trees per block, keeps a block's modifier rows and fits in the fastest cache.
  bool add_values(const modifier_rows& rows, const row_block& block, double* fit,
                  flat_tree_workspace& ws) const;

 private:
  struct node {
    double value;  // leaf value, or the cutpoint of an axis-aligned or combination rule
    int32_t left;  // index of the left child, the right child follows it; 0 at a leaf
    int32_t var;   // axis-aligned column when >= 0, else -1 - index into special_
  };
  // A categorical or random-combination rule.
  struct special_rule {
    bool categorical;
    int32_t col;     // categorical column
    int32_t lo;      // level code of the first table entry
    int32_t count;   // table entries, or weights of the combination
    int32_t offset;  // into side_table_, or into rc_cols_ and rc_weights_
  };
  // Entries of side_table_: a level sent nowhere or to both sides cannot be routed.
  enum : uint8_t { kNeither = 0, kLeft = 1, kRight = 2, kBoth = 3 };

  void copy_node(const tree& t, int index);
  int add_categorical(const rule_t& r);
  int add_combination(const rule_t& r);

  bool route(int k, int* from, int* to, int begin, int end, const modifier_rows& rows,
             bool cont_not_nan, double* fit) const;
  int split(const node& n, const int* in, int count, const modifier_rows& rows,
            bool cont_not_nan, int* out, bool& fail) const;

  std::vector<node> nodes_;
  std::vector<special_rule> special_;
  std::vector<uint8_t> side_table_;
  std::vector<int32_t> rc_cols_;
  std::vector<double> rc_weights_;
  bool supported_ = true;
  bool needs_cont_ = false;
  bool needs_cat_ = false;
};

#endif
