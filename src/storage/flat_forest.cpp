#include "storage/flat_forest.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "model/console.h"
#include "model/parallel.h"
#include "storage/tree_text.h"

namespace {

// A categorical rule whose level codes span more values than this looks levels up in
// sorted lists instead of a table.
constexpr int64_t kMaxTableSize = 1 << 16;
// Entries of side_table_: a level sent nowhere or to both sides cannot be placed.
enum : uint8_t { kNeither = 0, kLeft = 1, kRight = 2, kBoth = 3 };
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The column value of a categorical rule for each kind of level; c = 0.5 splits 0 from 1.
constexpr double kSideValue[4] = {kNaN, 0.0, 1.0, kNaN};
constexpr double kSideCut = 0.5;
// The tree-local index of the leaf of value NaN where rows that a rule cannot place go.
constexpr int32_t kUnplaced = 1;

std::string tree_location(int d, int j, int m) {
  return "draw " + std::to_string(d) + ", ensemble " + std::to_string(j) + ", tree " +
         std::to_string(m);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading the strings

flat_forest::flat_forest(tree_string_draws& tree_draws, int p, int M) : p_(p), M_(M) {
  if (p < 0 || M < 0) throw std::runtime_error("p and M must not be negative");
  nd_ = static_cast<int>(tree_draws.size());
  trees_.reserve(static_cast<std::size_t>(nd_) * p * M);
  set_str_conversion set_str;
  tree t;
  for (int d = 0; d < nd_; ++d) {
    if (static_cast<long long>(tree_draws[d].size()) != p) {
      throw std::runtime_error("draw " + std::to_string(d) + " holds " +
                               std::to_string(tree_draws[d].size()) + " ensembles, not " +
                               std::to_string(p));
    }
    for (int j = 0; j < p; ++j) {
      std::vector<std::string>& strings = tree_draws[d][j];
      if (static_cast<long long>(strings.size()) != M) {
        throw std::runtime_error("draw " + std::to_string(d) + ", ensemble " +
                                 std::to_string(j) + " holds " +
                                 std::to_string(strings.size()) + " trees, not " +
                                 std::to_string(M));
      }
      for (int m = 0; m < M; ++m) {
        try {
          read_tree(t, strings[m], set_str);
        } catch (const std::exception& e) {
          throw std::runtime_error(tree_location(d, j, m) + ": " + e.what());
        }
        add_tree(t);
      }
    }
  }
  // Now that the number of special columns is known, place the continuous ones after them.
  for (const auto& [index, v] : cont_nodes_) {
    const int64_t offset = (static_cast<int64_t>(v) + 1 + max_specials_) * kBlock;
    // A column past what any data can hold is refused before evaluation and never read.
    nodes_[index].offset = (v >= 0 && offset <= std::numeric_limits<int32_t>::max())
                               ? static_cast<int32_t>(offset)
                               : 0;
  }
  cont_nodes_.clear();
  cont_nodes_.shrink_to_fit();
  // Consecutive draws of a chain share most trees' rules (only the leaf values are drawn
  // anew): such a tree sends every row to the leaf it reached at the draw before.
  const std::size_t per_draw = static_cast<std::size_t>(p) * M;
  for (std::size_t k = per_draw; k < trees_.size(); ++k) {
    trees_[k].same_shape = same_rules(trees_[k], trees_[k - per_draw]);
  }
}

bool flat_forest::same_rules(const tree_entry& a, const tree_entry& b) const {
  if (a.nodes != b.nodes || a.depth != b.depth || a.specials != b.specials) return false;
  for (int32_t i = 0; i < a.nodes; ++i) {
    const node& u = nodes_[a.first_node + i];
    const node& v = nodes_[b.first_node + i];
    const bool leaf = u.offset == 0 && u.next == i;
    if (u.offset != v.offset || u.next != v.next) return false;
    if (!leaf && std::memcmp(&u.c, &v.c, sizeof(double)) != 0) return false;
  }
  auto same = [](const auto* x, const auto* y, int32_t n) {
    return std::memcmp(x, y, static_cast<std::size_t>(n) * sizeof(*x)) == 0;
  };
  for (int32_t k = 0; k < a.specials; ++k) {
    const special_rule& u = special_[a.first_special + k];
    const special_rule& v = special_[b.first_special + k];
    if (u.categorical != v.categorical || u.count != v.count) return false;
    if (!u.categorical) {
      if (!same(rc_cols_.data() + u.offset, rc_cols_.data() + v.offset, u.count) ||
          !same(rc_weights_.data() + u.offset, rc_weights_.data() + v.offset, u.count)) {
        return false;
      }
    } else if (u.col != v.col || u.table != v.table || u.lo != v.lo || u.n_left != v.n_left) {
      return false;
    } else if (u.table) {
      if (!same(side_values_.data() + u.offset, side_values_.data() + v.offset, u.count + 1)) {
        return false;
      }
    } else if (!same(levels_.data() + u.offset, levels_.data() + v.offset, u.count)) {
      return false;
    }
  }
  return true;
}

void flat_forest::add_tree(const tree& t) {
  tree_entry entry{static_cast<int64_t>(nodes_.size()),
                   0,
                   0,
                   false,
                   static_cast<int32_t>(special_.size()),
                   0,
                   std::numeric_limits<int32_t>::max(),
                   std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max(),
                   std::numeric_limits<int32_t>::min()};
  nodes_.push_back(node{0.0, 0, 0});
  if (t.left) nodes_.push_back(node{kNaN, 0, kUnplaced});
  entry.depth = add_nodes(t, entry.first_node, 0, 0, entry);
  entry.nodes = static_cast<int32_t>(nodes_.size() - entry.first_node);
  max_specials_ = std::max(max_specials_, entry.specials);
  if ((static_cast<int64_t>(max_specials_) + 1) * kBlock > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("a tree has too many categorical and combination rules");
  }
  trees_.push_back(entry);
}

// Copies the subtree t into tree-local node `index` (its children are appended as a pair)
// and returns the depth of its deepest leaf.
int flat_forest::add_nodes(const tree& t, int64_t first, int index, int depth,
                           tree_entry& entry) {
  if (!t.left) {
    nodes_[first + index] = node{t.mu, 0, index};
    return depth;
  }
  const rule_t& r = t.rule;
  const int next = static_cast<int>(nodes_.size() - first);
  node n{r.c, 0, next};
  if (r.is_categorical || !r.is_axis_aligned) {
    n.offset = static_cast<int32_t>((1 + entry.specials) * kBlock);
    if (r.is_categorical) n.c = kSideCut;
    add_special(r, entry);
  } else {
    cont_nodes_.emplace_back(first + index, r.aa_var);
    entry.cont_min = std::min(entry.cont_min, r.aa_var);
    entry.cont_max = std::max(entry.cont_max, r.aa_var);
  }
  nodes_[first + index] = n;
  nodes_.resize(nodes_.size() + 2, node{0.0, 0, 0});
  return std::max(add_nodes(*t.left, first, next, depth + 1, entry),
                  add_nodes(*t.right, first, next + 1, depth + 1, entry));
}

void flat_forest::add_special(const rule_t& r, tree_entry& entry) {
  ++entry.specials;
  special_rule a{r.is_categorical, r.cat_var, 0, 0, 0, true, 0};
  if (!r.is_categorical) {
    a.count = static_cast<int32_t>(r.rc_weights.size());
    a.offset = static_cast<int32_t>(rc_cols_.size());
    for (const auto& [column, weight] : r.rc_weights) {
      rc_cols_.push_back(column);
      rc_weights_.push_back(weight);
      entry.cont_min = std::min(entry.cont_min, column);
      entry.cont_max = std::max(entry.cont_max, column);
    }
    special_.push_back(a);
    return;
  }
  entry.cat_min = std::min(entry.cat_min, r.cat_var);
  entry.cat_max = std::max(entry.cat_max, r.cat_var);
  int lo = 0, hi = -1;
  if (!r.left_levels.empty() || !r.right_levels.empty()) {
    lo = std::numeric_limits<int>::max();
    hi = std::numeric_limits<int>::min();
    for (const std::set<int>* levels : {&r.left_levels, &r.right_levels}) {
      if (levels->empty()) continue;
      lo = std::min(lo, *levels->begin());
      hi = std::max(hi, *levels->rbegin());
    }
  }
  const int64_t size = static_cast<int64_t>(hi) - lo + 1;
  if (size <= kMaxTableSize) {
    // One entry per code from lo to hi, then one for all others.
    a.lo = lo;
    a.count = static_cast<int32_t>(size);
    a.offset = static_cast<int32_t>(side_values_.size());
    std::vector<uint8_t> sides(size, kNeither);
    for (int level : r.left_levels) sides[level - lo] |= kLeft;
    for (int level : r.right_levels) sides[level - lo] |= kRight;
    for (uint8_t side : sides) side_values_.push_back(kSideValue[side]);
    side_values_.push_back(kNaN);
  } else {
    a.table = false;
    a.offset = static_cast<int32_t>(levels_.size());
    a.n_left = static_cast<int32_t>(r.left_levels.size());
    a.count = static_cast<int32_t>(r.left_levels.size() + r.right_levels.size());
    levels_.insert(levels_.end(), r.left_levels.begin(), r.left_levels.end());
    levels_.insert(levels_.end(), r.right_levels.begin(), r.right_levels.end());
  }
  special_.push_back(a);
}

// ---------------------------------------------------------------------------------------
// Evaluating

void flat_forest::check_columns(int R_cont, int R_cat) const {
  std::size_t k = 0;
  for (int d = 0; d < nd_; ++d) {
    for (int j = 0; j < p_; ++j) {
      for (int m = 0; m < M_; ++m, ++k) {
        const tree_entry& t = trees_[k];
        const bool bad_cont = t.cont_min < 0 || t.cont_max >= R_cont;
        const bool bad_cat = t.cat_min < 0 || t.cat_max >= R_cat;
        if ((t.cont_max >= t.cont_min && bad_cont) || (t.cat_max >= t.cat_min && bad_cat)) {
          const bool cont = t.cont_max >= t.cont_min && bad_cont;
          const int column = cont ? (t.cont_min < 0 ? t.cont_min : t.cont_max)
                                  : (t.cat_min < 0 ? t.cat_min : t.cat_max);
          std::ostringstream msg;
          msg << tree_location(d, j, m) << " splits on " << (cont ? "Z_cont" : "Z_cat") << "[,"
              << static_cast<long long>(column) + 1 << "], but only "
              << (cont ? R_cont : R_cat) << " " << (cont ? "continuous" : "categorical")
              << " modifiers were supplied";
          throw std::runtime_error(msg.str());
        }
      }
    }
  }
}

// Column 0 is minus infinity, the continuous modifiers of the block's rows follow the
// special columns.
void flat_forest::fill_block(const modifier_rows& rows, int first, int count,
                             workspace& ws) const {
  const std::size_t columns = 1 + static_cast<std::size_t>(max_specials_) +
                              static_cast<std::size_t>(rows.z_cont ? rows.cont_stride : 0);
  ws.x.resize(columns * kBlock);
  ws.fit.resize(kBlock);
  std::fill(ws.x.begin(), ws.x.begin() + kBlock, -std::numeric_limits<double>::infinity());
  if (!rows.z_cont) return;
  const std::ptrdiff_t stride = rows.cont_stride;
  for (int v = 0; v < rows.cont_stride; ++v) {
    double* column = ws.x.data() + (1 + static_cast<std::size_t>(max_specials_) + v) * kBlock;
    const double* z = rows.z_cont + v + first * stride;
    for (int r = 0; r < count; ++r) column[r] = z[r * stride];
  }
}

void flat_forest::fill_specials(const tree_entry& t, const modifier_rows& rows, int first,
                                int count, workspace& ws) const {
  for (int k = 0; k < t.specials; ++k) {
    const special_rule& a = special_[t.first_special + k];
    double* column = ws.x.data() + static_cast<std::size_t>(1 + k) * kBlock;
    if (!a.categorical) {
      // s = 0 + w_1 z_1 + w_2 z_2 + ... in increasing column order, as tree routing sums,
      // one weight at a time over the block's continuous columns.
      std::fill(column, column + count, 0.0);
      const double* z = ws.x.data() + (1 + static_cast<std::size_t>(max_specials_)) * kBlock;
      for (int w = 0; w < a.count; ++w) {
        const double weight = rc_weights_[a.offset + w];
        const double* zc = z + static_cast<std::size_t>(rc_cols_[a.offset + w]) * kBlock;
        for (int r = 0; r < count; ++r) column[r] += weight * zc[r];
      }
      continue;
    }
    const std::ptrdiff_t stride = rows.cat_stride;
    const int* z = rows.z_cat + a.col + first * stride;
    if (a.table) {
      const double* values = side_values_.data() + a.offset;
      const uint32_t entries = static_cast<uint32_t>(a.count);
      for (int r = 0; r < count; ++r) {
        // Codes outside the table read the NaN entry just past the end.
        const uint32_t at = static_cast<uint32_t>(z[r * stride]) - static_cast<uint32_t>(a.lo);
        column[r] = values[at < entries ? at : entries];
      }
    } else {
      const int32_t* left = levels_.data() + a.offset;
      const int32_t* right = left + a.n_left;
      const int32_t* end = left + a.count;
      for (int r = 0; r < count; ++r) {
        const int code = z[r * stride];
        column[r] = kSideValue[std::binary_search(left, right, code) +
                               2 * std::binary_search(right, end, code)];
      }
    }
  }
}

// Every row of the block takes `depth` steps from the root, level by level: a step of all
// rows is a loop without dependences between rows, which the processor overlaps. All rows
// start at the root, whose step reads one column in order.
void flat_forest::add_tree_values(const tree_entry& t, int count, int32_t* leaves,
                                  workspace& ws) const {
  const node* nodes = nodes_.data() + t.first_node;
  const double* x = ws.x.data();
  double* fit = ws.fit.data();
  const node& root = nodes[0];
  if (t.depth == 0) {
    for (int r = 0; r < count; ++r) fit[r] += root.c;
    std::fill(leaves, leaves + count, 0);
    return;
  }
  int32_t* at = leaves;
  const double* x_root = x + root.offset;
  for (int r = 0; r < count; ++r) {
    const double v = x_root[r];
    at[r] = std::isunordered(v, root.c) ? kUnplaced : root.next + !(v < root.c);
  }
  for (int s = 1; s < t.depth; ++s) {
    for (int r = 0; r < count; ++r) {
      const node& n = nodes[at[r]];
      const double v = x[n.offset + r];
      at[r] = std::isunordered(v, n.c) ? kUnplaced : n.next + !(v < n.c);
    }
  }
  for (int r = 0; r < count; ++r) fit[r] += nodes[at[r]].c;
}

void flat_forest::evaluate(const modifier_rows& rows, int threads, double* out) const {
  check_columns(rows.z_cont ? rows.cont_stride : 0, rows.z_cat ? rows.cat_stride : 0);
  if (rows.N <= 0 || nd_ == 0 || p_ == 0) return;
  const int blocks = (rows.N - 1) / kBlock + 1;
  const std::size_t nd = static_cast<std::size_t>(nd_);
  const std::size_t slice = nd * static_cast<std::size_t>(rows.N);
  quorvane::interrupt_poll poll_interrupt;
  // The leaves of the last draw's trees, for every tree of a draw, unless that would take
  // more than 64 MB per thread.
  const std::size_t cached = static_cast<std::size_t>(p_) * M_ * kBlock;
  const bool reuse = cached <= (std::size_t{1} << 24);
  quorvane::for_each_block(blocks, threads, [&](int b, bool on_main) {
    const int first = b * kBlock;
    const int count = std::min(kBlock, rows.N - first);
    workspace ws;
    fill_block(rows, first, count, ws);
    ws.leaves.resize(reuse ? cached : kBlock);
    std::size_t k = 0;
    for (int d = 0; d < nd_; ++d) {
      if (on_main) poll_interrupt();
      for (int j = 0; j < p_; ++j) {
        std::fill(ws.fit.begin(), ws.fit.end(), 0.0);
        for (int m = 0; m < M_; ++m, ++k) {
          const tree_entry& t = trees_[k];
          int32_t* leaves =
              ws.leaves.data() + (reuse ? (static_cast<std::size_t>(j) * M_ + m) * kBlock : 0);
          if (reuse && t.same_shape) {
            const node* nodes = nodes_.data() + t.first_node;
            for (int r = 0; r < count; ++r) ws.fit[r] += nodes[leaves[r]].c;
          } else {
            fill_specials(t, rows, first, count, ws);
            add_tree_values(t, count, leaves, ws);
          }
        }
        double* o = out + d + nd * static_cast<std::size_t>(first) + slice * j;
        for (int r = 0; r < count; ++r) o[nd * r] = ws.fit[r];
      }
    }
  });
}
