// The stored trees of many draws read once into flat arrays, and evaluated at blocks of
// new rows on several threads. Each row's value is the sum over an ensemble's trees, in
// tree order, of the leaf the row reaches, as tree routing computes it: the same bits for
// every block size and number of threads.
#ifndef QUORVANE_STORAGE_FLAT_FOREST_H
#define QUORVANE_STORAGE_FLAT_FOREST_H

#include <cstdint>
#include <vector>

#include "model/flat_tree.h"
#include "storage/row_bits.h"
#include "storage/tree_draws.h"

class flat_forest {
 public:
  /// Reads tree_draws[d][j][m] for every draw d, ensemble j < p and tree m < M. Throws on a
  /// wrong number of ensembles or trees and on malformed strings, naming the tree.
  flat_forest(tree_string_draws& tree_draws, int p, int M);

  int draws() const { return nd_; }
  int ensembles() const { return p_; }
  int trees_per_ensemble() const { return M_; }

  /// Throws, naming the first tree in draw, ensemble and tree order, when a rule reads a
  /// continuous column outside 0..R_cont-1 or a categorical one outside 0..R_cat-1.
  void check_columns(int R_cont, int R_cat) const;

  /// Writes out[d + nd * (i + N * j)], the sum over the trees of ensemble j of draw d at
  /// row i (NaN when some tree cannot route the row: a missing value, a level no rule
  /// places), for every row of `rows`, on `threads` threads. Checks the columns first; the
  /// calling thread looks for user interrupts while the others work. `lanes` picks the
  /// instructions that compare rows (all give the same bits).
  void evaluate(const modifier_rows& rows, int threads, double* out,
                quorvane::row_lanes lanes = quorvane::row_lanes::automatic) const;

  /// Rows per block: one block's modifiers and the tree at hand stay in the fastest cache,
  /// and a rule's rows are kWords words of bits.
  static constexpr int kBlock = 256;
  static constexpr int kWords = kBlock / 64;

 private:
  // A rule or a leaf. A row at a rule reads x = column `offset` / kBlock of its block and
  // moves to node `next` if x < c, to `next` + 1 if x >= c; after an unordered comparison
  // (the rule cannot place the row) it ends at node 1, a leaf of value NaN. A leaf has
  // offset 0 (column 0 holds minus infinity), c its value and `next` itself. Columns
  // 1..max_specials_ hold a tree's combination rules (a categorical rule's rows come as
  // bits instead), the continuous modifiers follow.
  struct node {
    double c;
    int32_t offset;  // column of the block times kBlock
    int32_t next;    // tree-local index
  };
  // A categorical or combination rule: the rows it sends left and right (0, 1 or NaN per
  // level code in side_values_, split at c = 0.5), or the combination of continuous
  // columns, computed into a column of its own for the block.
  struct special_rule {
    bool categorical;
    int32_t col;     // categorical column
    int32_t lo;      // level code of the first table entry
    int32_t count;   // table entries (or sorted levels), or weights of the combination
    int32_t offset;  // into side_values_ or levels_, or into rc_cols_ and rc_weights_
    bool table;      // categorical with a table (else sorted left then right levels)
    int32_t n_left;  // sorted levels sent left, when there is no table
  };
  struct tree_entry {
    int64_t first_node;
    int32_t nodes;
    int32_t depth;
    bool same_shape;  // the rules of this ensemble's tree m in the draw before, other leaves
    int32_t first_special;
    int32_t specials;
    int32_t cont_min, cont_max, cat_min, cat_max;  // columns read; max < min when none
    int32_t rules;  // order_[first_node..]: the rules' tree-local indices, then the leaves'
  };
  // Scratch of one thread: a block of modifiers by column, the sums of one ensemble, the
  // rows that reached each node of the last draw's trees (tree m of ensemble j at
  // kWords * reach_offsets_[j * M + m]),
  // and the rows of each level code of a categorical column and those each categorical
  // rule of the tree at hand sends left and right (kWords words each, special k at
  // 2 * kWords * k).
  struct level_rows {
    int32_t code;
    uint64_t bits[kWords];
  };
  struct workspace {
    std::vector<double> x;
    std::vector<double> fit;
    std::vector<uint64_t> reach;
    std::vector<level_rows> levels;
    std::vector<int32_t> level_first;  // column v's codes at level_first[v]..[v + 1] - 1
    std::vector<uint64_t> special_bits;
    std::vector<uint64_t> ordered;  // rows whose column is not NaN, kWords words per column
    std::vector<const uint64_t*> leaf_rows;
    std::vector<double> leaf_values;
  };

  void add_tree(const tree& t);
  int add_nodes(const tree& t, int64_t first, int index, int depth, tree_entry& entry);
  void add_special(const rule_t& r, tree_entry& entry);
  void fill_block(const modifier_rows& rows, int first, int count,
                  const quorvane::row_bit_kernels& kernels, workspace& ws) const;
  void mark_ordered(std::size_t column, const quorvane::row_bit_kernels& kernels,
                    workspace& ws) const;
  void fill_levels(const modifier_rows& rows, int first, int count, workspace& ws) const;
  void fill_specials(const tree_entry& t, const quorvane::row_bit_kernels& kernels,
                     workspace& ws) const;
  // Adds tree t's values to the block's sums. reach holds the rows that reach each node as
  // kWords words of bits, computed here when `route`, else left by a tree of the same rules.
  void add_tree_values(const tree_entry& t, int count, bool route, uint64_t* reach,
                       const quorvane::row_bit_kernels& kernels, workspace& ws) const;
  bool same_rules(const tree_entry& a, const tree_entry& b) const;

  int nd_ = 0, p_ = 0, M_ = 0;
  int max_specials_ = 0;
  std::vector<tree_entry> trees_;
  // Nodes before tree m of ensemble j in a list with room for that tree's largest draw.
  std::vector<int64_t> reach_offsets_;
  std::vector<node> nodes_;
  std::vector<int32_t> order_;  // per tree, beside its nodes
  std::vector<special_rule> special_;
  std::vector<double> side_values_;  // per level code: 0 (left), 1 (right) or NaN
  std::vector<int32_t> levels_;
  std::vector<int32_t> rc_cols_;
  std::vector<double> rc_weights_;
  // Continuous columns of axis-aligned rules, as (node, column), placed once the number of
  // special columns is known.
  std::vector<std::pair<int64_t, int>> cont_nodes_;
};

#endif
