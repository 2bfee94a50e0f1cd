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
  // The counts are checked before any memory is asked for: a stated count far beyond the
  // strings given would otherwise ask for that many trees' room first.
  for (int d = 0; d < nd_; ++d) {
    if (static_cast<long long>(tree_draws[d].size()) != p) {
      throw std::runtime_error("draw " + std::to_string(d) + " holds " +
                               std::to_string(tree_draws[d].size()) + " ensembles, not " +
                               std::to_string(p));
    }
    for (int j = 0; j < p; ++j) {
      if (static_cast<long long>(tree_draws[d][j].size()) != M) {
        throw std::runtime_error("draw " + std::to_string(d) + ", ensemble " + std::to_string(j) +
                                 " holds " + std::to_string(tree_draws[d][j].size()) +
                                 " trees, not " + std::to_string(M));
      }
    }
  }
  trees_.reserve(static_cast<std::size_t>(nd_) * p * M);
  set_str_conversion set_str;
  tree t;
  for (int d = 0; d < nd_; ++d) {
    for (int j = 0; j < p; ++j) {
      std::vector<std::string>& strings = tree_draws[d][j];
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
  reach_offsets_.assign(per_draw + 1, 0);
  for (std::size_t k = 0; k < trees_.size(); ++k) {
    int64_t& room = reach_offsets_[k % per_draw + 1];
    room = std::max<int64_t>(room, trees_[k].nodes);
  }
  for (std::size_t s = 0; s < per_draw; ++s) reach_offsets_[s + 1] += reach_offsets_[s];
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
                   std::numeric_limits<int32_t>::min(),
                   0};
  nodes_.push_back(node{0.0, 0, 0});
  if (t.left) nodes_.push_back(node{kNaN, 0, kUnplaced});
  entry.depth = add_nodes(t, entry.first_node, 0, 0, entry);
  entry.nodes = static_cast<int32_t>(nodes_.size() - entry.first_node);
  for (bool leaves : {false, true}) {
    for (int32_t i = 0; i < entry.nodes; ++i) {
      if ((nodes_[entry.first_node + i].next == i) == leaves) order_.push_back(i);
    }
    if (!leaves) entry.rules = static_cast<int32_t>(order_.size() - entry.first_node);
  }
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
                             const quorvane::row_bit_kernels& kernels, workspace& ws) const {
  const std::size_t columns = 1 + static_cast<std::size_t>(max_specials_) +
                              static_cast<std::size_t>(rows.z_cont ? rows.cont_stride : 0);
  ws.x.resize(columns * kBlock);
  ws.ordered.resize(columns * kWords);
  ws.fit.resize(kBlock);
  std::fill(ws.x.begin(), ws.x.begin() + kBlock, -std::numeric_limits<double>::infinity());
  fill_levels(rows, first, count, ws);
  if (!rows.z_cont) return;
  const std::ptrdiff_t stride = rows.cont_stride;
  for (int v = 0; v < rows.cont_stride; ++v) {
    const std::size_t at = 1 + static_cast<std::size_t>(max_specials_) + v;
    double* column = ws.x.data() + at * kBlock;
    const double* z = rows.z_cont + v + first * stride;
    for (int r = 0; r < count; ++r) column[r] = z[r * stride];
    mark_ordered(at, kernels, ws);
  }
}

// The rows whose value in column `at` is not NaN: x >= -infinity for all others.
void flat_forest::mark_ordered(std::size_t at, const quorvane::row_bit_kernels& kernels,
                               workspace& ws) const {
  uint64_t below[kWords];
  kernels.compare(ws.x.data() + at * kBlock, -std::numeric_limits<double>::infinity(), kWords,
                  below, ws.ordered.data() + at * kWords);
}

// The distinct level codes of each categorical column in the block, with their rows as
// bits: a categorical rule then places a block by looking up each code once.
void flat_forest::fill_levels(const modifier_rows& rows, int first, int count,
                              workspace& ws) const {
  const int columns = rows.z_cat ? rows.cat_stride : 0;
  ws.levels.clear();
  ws.level_first.assign(1, 0);
  for (int v = 0; v < columns; ++v) {
    const std::size_t begin = ws.levels.size();
    const int* z = rows.z_cat + v + static_cast<std::ptrdiff_t>(first) * columns;
    for (int r = 0; r < count; ++r) {
      const int code = z[static_cast<std::ptrdiff_t>(r) * columns];
      std::size_t at = begin;
      while (at < ws.levels.size() && ws.levels[at].code != code) ++at;
      if (at == ws.levels.size()) ws.levels.push_back(level_rows{code, {}});
      ws.levels[at].bits[r / 64] |= uint64_t{1} << (r % 64);
    }
    ws.level_first.push_back(static_cast<int32_t>(ws.levels.size()));
  }
}

// A combination rule's column s = 0 + w_1 z_1 + w_2 z_2 + ... in increasing column order,
// as tree routing sums, one weight at a time over the block's continuous columns; a
// categorical rule's rows sent left and right, as bits.
void flat_forest::fill_specials(const tree_entry& t, const quorvane::row_bit_kernels& kernels,
                                workspace& ws) const {
  for (int k = 0; k < t.specials; ++k) {
    const special_rule& a = special_[t.first_special + k];
    if (!a.categorical) {
      double* column = ws.x.data() + static_cast<std::size_t>(1 + k) * kBlock;
      const double* z = ws.x.data() + (1 + static_cast<std::size_t>(max_specials_)) * kBlock;
      if (a.count == 0) std::fill(column, column + kBlock, 0.0);
      for (int w = 0; w < a.count; ++w) {
        kernels.add_product(column, z + static_cast<std::size_t>(rc_cols_[a.offset + w]) * kBlock,
                            kWords, rc_weights_[a.offset + w], w == 0);
      }
      mark_ordered(1 + k, kernels, ws);
      continue;
    }
    uint64_t* left = ws.special_bits.data() + static_cast<std::size_t>(k) * 2 * kWords;
    uint64_t* right = left + kWords;
    std::fill(left, right + kWords, 0);
    for (int32_t at = ws.level_first[a.col]; at < ws.level_first[a.col + 1]; ++at) {
      const level_rows& level = ws.levels[at];
      double side;
      if (a.table) {
        // Codes outside the table read the NaN entry just past the end.
        const uint32_t entries = static_cast<uint32_t>(a.count);
        const uint32_t i = static_cast<uint32_t>(level.code) - static_cast<uint32_t>(a.lo);
        side = side_values_[a.offset + (i < entries ? i : entries)];
      } else {
        const int32_t* l = levels_.data() + a.offset;
        const int32_t* r = l + a.n_left;
        side = kSideValue[std::binary_search(l, r, level.code) +
                          2 * std::binary_search(r, l + a.count, level.code)];
      }
      // A level placed on neither or both sides sends its rows nowhere: they reach the
      // NaN leaf.
      const uint64_t to_left = -static_cast<uint64_t>(side < kSideCut);
      const uint64_t to_right = -static_cast<uint64_t>(side >= kSideCut);
      for (int w = 0; w < kWords; ++w) {
        left[w] |= level.bits[w] & to_left;
        right[w] |= level.bits[w] & to_right;
      }
    }
  }
}

// The rows that reach a rule are split by its comparison into those reaching its two
// children (nodes come after their parents): x < c left, x >= c right, neither when x or c
// is NaN. Rows that no leaf receives (a rule could not place them) reach the NaN leaf.
// Each row then adds the value of the one leaf it reached, as a walk from the root would.
void flat_forest::add_tree_values(const tree_entry& t, int count, bool route, uint64_t* reach,
                                  const quorvane::row_bit_kernels& kernels,
                                  workspace& ws) const {
  const node* nodes = nodes_.data() + t.first_node;
  const int32_t* rules = order_.data() + t.first_node;
  const int32_t* leaves = rules + t.rules;
  const int32_t n_leaves = t.nodes - t.rules;
  auto at = [reach](int32_t i) { return reach + static_cast<std::ptrdiff_t>(i) * kWords; };
  if (route) {
    const double* x = ws.x.data();
    for (int w = 0; w < kWords; ++w) {
      const int rows = std::min(64, std::max(0, count - 64 * w));
      reach[w] = rows == 64 ? ~uint64_t{0} : (uint64_t{1} << rows) - 1;
    }
    for (int32_t k = 0; k < t.rules; ++k) {
      const node& n = nodes[rules[k]];
      const uint64_t* here = at(rules[k]);
      uint64_t* left = at(n.next);
      uint64_t* right = left + kWords;
      uint64_t any = 0;
      for (int w = 0; w < kWords; ++w) any |= here[w];
      if (any == 0) {
        std::fill(left, right + kWords, 0);
        continue;
      }
      const int column = n.offset / kBlock;
      if (column >= 1 && column <= t.specials &&
          special_[t.first_special + column - 1].categorical) {
        const uint64_t* sides =
            ws.special_bits.data() + static_cast<std::size_t>(column - 1) * 2 * kWords;
        for (int w = 0; w < kWords; ++w) {
          left[w] = here[w] & sides[w];
          right[w] = here[w] & sides[kWords + w];
        }
        continue;
      }
      kernels.compare(x + n.offset, n.c, kWords, left, nullptr);
      const uint64_t* ordered = ws.ordered.data() + static_cast<std::size_t>(column) * kWords;
      const uint64_t cut_ordered = n.c == n.c ? ~uint64_t{0} : 0;
      for (int w = 0; w < kWords; ++w) {
        right[w] = here[w] & ~left[w] & ordered[w] & cut_ordered;
        left[w] &= here[w];
      }
    }
    if (t.nodes > 1) {
      uint64_t* unplaced = at(kUnplaced);
      std::copy(reach, reach + kWords, unplaced);
      for (int32_t k = 0; k < n_leaves; ++k) {
        if (leaves[k] == kUnplaced) continue;
        for (int w = 0; w < kWords; ++w) unplaced[w] &= ~at(leaves[k])[w];
      }
    }
  }
  ws.leaf_rows.resize(n_leaves);
  ws.leaf_values.resize(n_leaves);
  for (int32_t k = 0; k < n_leaves; ++k) {
    ws.leaf_rows[k] = at(leaves[k]);
    ws.leaf_values[k] = nodes[leaves[k]].c;
  }
  kernels.add(ws.fit.data(), ws.leaf_rows.data(), ws.leaf_values.data(), n_leaves, kWords);
}

void flat_forest::evaluate(const modifier_rows& rows, int threads, double* out,
                           quorvane::row_lanes lanes) const {
  check_columns(rows.z_cont ? rows.cont_stride : 0, rows.z_cat ? rows.cat_stride : 0);
  if (rows.N <= 0 || nd_ == 0 || p_ == 0) return;
  const quorvane::row_bit_kernels& kernels = quorvane::row_kernels(lanes);
  const int blocks = (rows.N - 1) / kBlock + 1;
  const std::size_t nd = static_cast<std::size_t>(nd_);
  const std::size_t slice = nd * static_cast<std::size_t>(rows.N);
  quorvane::interrupt_poll poll_interrupt;
  // The rows reaching each node of the last draw's trees, for every tree of a draw, unless
  // that would take more than 64 MB per thread.
  const std::size_t cached = static_cast<std::size_t>(reach_offsets_.back()) * kWords;
  const bool reuse = cached <= (std::size_t{1} << 23);
  int max_nodes = 0;
  for (const tree_entry& t : trees_) max_nodes = std::max(max_nodes, t.nodes);
  // Blocks go to threads in runs that share one workspace.
  const int run = std::max(1, std::min(8, blocks / (4 * std::max(1, threads))));
  const int runs = (blocks - 1) / run + 1;
  quorvane::for_each_block(runs, threads, [&](int b_run, bool on_main) {
    workspace ws;
    ws.reach.resize(reuse ? cached : static_cast<std::size_t>(max_nodes) * kWords);
    ws.special_bits.resize(static_cast<std::size_t>(max_specials_) * 2 * kWords);
    for (int b = b_run * run; b < std::min(blocks, (b_run + 1) * run); ++b) {
      const int first = b * kBlock;
      const int count = std::min(kBlock, rows.N - first);
      fill_block(rows, first, count, kernels, ws);
      std::size_t k = 0;
      for (int d = 0; d < nd_; ++d) {
        if (on_main) poll_interrupt();
        for (int j = 0; j < p_; ++j) {
          std::fill(ws.fit.begin(), ws.fit.end(), 0.0);
          for (int m = 0; m < M_; ++m, ++k) {
            const tree_entry& t = trees_[k];
            uint64_t* reach =
                ws.reach.data() + (reuse ? reach_offsets_[j * M_ + m] * kWords : 0);
            const bool route = !(reuse && t.same_shape && d > 0);
            if (route) fill_specials(t, kernels, ws);
            add_tree_values(t, count, route, reach, kernels, ws);
          }
          double* o = out + d + nd * static_cast<std::size_t>(first) + slice * j;
          for (int r = 0; r < count; ++r) o[nd * r] = ws.fit[r];
        }
      }
    }
  });
}
