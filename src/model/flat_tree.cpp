#include "model/flat_tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

namespace {

// A categorical rule whose level codes span more values than this is left to tree routing.
constexpr int64_t kMaxTableSize = 1 << 16;

}  // namespace

row_block make_row_block(const modifier_rows& rows, int first, int count) {
  bool not_nan = true;
  if (rows.z_cont) {
    const std::ptrdiff_t stride = rows.cont_stride;
    for (int i = first; i < first + count; ++i) {
      const double* row = rows.z_cont + i * stride;
      for (int k = 0; k < rows.cont_stride; ++k) not_nan &= !std::isnan(row[k]);
    }
  }
  return row_block{first, count, not_nan};
}

void flat_tree_workspace::reserve(int N, int block) {
  const std::size_t n = static_cast<std::size_t>(std::max(N, 0));
  if (identity.size() != n) {
    identity.resize(n);
    std::iota(identity.begin(), identity.end(), 0);
  }
  const std::size_t b = static_cast<std::size_t>(std::max(block, 0));
  if (front.size() < b) {
    front.resize(b);
    back.resize(b);
  }
}

// ---------------------------------------------------------------------------------------
// Copying a tree

flat_tree::flat_tree(const tree& t) {
  nodes_.push_back(node{0.0, 0, 0});
  copy_node(t, 0);
}

void flat_tree::copy_node(const tree& t, int index) {
  if (!t.left && !t.right) {
    nodes_[index] = node{t.mu, 0, 0};
    return;
  }
  const rule_t& r = t.rule;
  if (!t.left || !t.right || (r.is_axis_aligned && r.is_categorical)) {
    supported_ = false;
    return;
  }
  node n{r.c, static_cast<int32_t>(nodes_.size()), r.aa_var};
  if (r.is_categorical) {
    n.var = -1 - add_categorical(r);
    needs_cat_ = true;
  } else if (!r.is_axis_aligned) {
    n.var = -1 - add_combination(r);
    needs_cont_ = true;
  } else {
    needs_cont_ = true;
    // A negative column would read as another kind of rule, and a NaN cutpoint sends every
    // observation nowhere; tree routing takes the tree.
    if (r.aa_var < 0 || std::isnan(r.c)) supported_ = false;
  }
  nodes_[index] = n;
  nodes_.resize(nodes_.size() + 2, node{0.0, 0, 0});
  copy_node(*t.left, n.left);
  copy_node(*t.right, n.left + 1);
}

int flat_tree::add_categorical(const rule_t& r) {
  special_rule a{true, r.cat_var, 0, 0, static_cast<int32_t>(side_table_.size())};
  if (!r.left_levels.empty() || !r.right_levels.empty()) {
    int lo = std::numeric_limits<int>::max();
    int hi = std::numeric_limits<int>::min();
    for (const std::set<int>* levels : {&r.left_levels, &r.right_levels}) {
      if (levels->empty()) continue;
      lo = std::min(lo, *levels->begin());
      hi = std::max(hi, *levels->rbegin());
    }
    const int64_t size = static_cast<int64_t>(hi) - lo + 1;
    if (size > kMaxTableSize) {
      supported_ = false;
    } else {
      a.lo = lo;
      a.count = static_cast<int32_t>(size);
    }
  }
  // One entry per code from lo to lo + count - 1, then a kNeither entry for all others.
  side_table_.resize(side_table_.size() + a.count + 1, kNeither);
  if (a.count > 0) {
    for (int level : r.left_levels) side_table_[a.offset + (level - a.lo)] |= kLeft;
    for (int level : r.right_levels) side_table_[a.offset + (level - a.lo)] |= kRight;
  }
  special_.push_back(a);
  return static_cast<int>(special_.size()) - 1;
}

int flat_tree::add_combination(const rule_t& r) {
  special_rule a{false, 0, 0, static_cast<int32_t>(r.rc_weights.size()),
                 static_cast<int32_t>(rc_cols_.size())};
  for (const auto& [column, weight] : r.rc_weights) {
    rc_cols_.push_back(column);
    rc_weights_.push_back(weight);
  }
  special_.push_back(a);
  return static_cast<int>(special_.size()) - 1;
}

// ---------------------------------------------------------------------------------------
// Routing

namespace {

// Writes idx to the left list, growing from the front of out, or to the right list, growing
// from the back, without a branch: both slots are written and only one list grows. Slot nl
// is never left of slot nr, so the stray write lands where a later observation writes (or,
// for the last one, in its own slot). Each observation gets one addition per tree, so the
// order of observations within a list does not matter to the result.
inline void put(int idx, bool go_right, int* out, int& nl, int& nr) {
  out[nl] = idx;
  out[nr] = idx;
  nl += !go_right;
  nr -= go_right;
}

}  // namespace

int flat_tree::split(const node& n, const int* in, int count, const modifier_rows& rows,
                     bool cont_not_nan, int* out, bool& fail) const {
  int nl = 0, nr = count - 1;
  bool bad = false;
  const double c = n.value;
  if (n.var >= 0 && cont_not_nan) {
    // Neither the values nor the cutpoint are NaN: every comparison is ordered.
    const double* z = rows.z_cont + n.var;
    const std::ptrdiff_t stride = rows.cont_stride;
    for (int j = 0; j < count; ++j) {
      const int idx = in[j];
      put(idx, !(z[idx * stride] < c), out, nl, nr);
    }
  } else if (n.var >= 0) {
    const double* z = rows.z_cont + n.var;
    const std::ptrdiff_t stride = rows.cont_stride;
    for (int j = 0; j < count; ++j) {
      const int idx = in[j];
      const double v = z[idx * stride];
      bad |= std::isunordered(v, c);
      put(idx, !(v < c), out, nl, nr);
    }
  } else if (const special_rule& a = special_[-1 - n.var]; a.categorical) {
    const int* z = rows.z_cat + a.col;
    const std::ptrdiff_t stride = rows.cat_stride;
    const uint8_t* table = side_table_.data() + a.offset;
    const uint32_t entries = static_cast<uint32_t>(a.count);
    for (int j = 0; j < count; ++j) {
      const int idx = in[j];
      // Codes outside the table read its kNeither entry just past the end.
      const uint32_t at = static_cast<uint32_t>(z[idx * stride]) - static_cast<uint32_t>(a.lo);
      const uint8_t entry = table[at < entries ? at : entries];
      bad |= (entry != kLeft) & (entry != kRight);
      put(idx, entry >> 1, out, nl, nr);
    }
  } else {
    const int32_t* cols = rc_cols_.data() + a.offset;
    const double* weights = rc_weights_.data() + a.offset;
    const std::ptrdiff_t stride = rows.cont_stride;
    for (int j = 0; j < count; ++j) {
      const int idx = in[j];
      const double* row = rows.z_cont + idx * stride;
      double s = 0.0;  // in increasing column order, as tree routing sums
      for (int w = 0; w < a.count; ++w) s += weights[w] * row[cols[w]];
      bad |= std::isunordered(s, c);
      put(idx, !(s < c), out, nl, nr);
    }
  }
  fail = bad;
  return nl;
}

// The observations from[begin..end) have reached node k. Their children's lists are written
// to to[begin..end), and from[] is free to receive the grandchildren's.
bool flat_tree::route(int k, int* from, int* to, int begin, int end, const modifier_rows& rows,
                      bool cont_not_nan, double* fit) const {
  if (begin == end) return true;
  const node& n = nodes_[k];
  if (n.left == 0) {
    const double value = n.value;
    for (int j = begin; j < end; ++j) fit[from[j]] += value;
    return true;
  }
  bool fail = false;
  const int nl = split(n, from + begin, end - begin, rows, cont_not_nan, to + begin, fail);
  if (fail) return false;
  return route(n.left, to, from, begin, begin + nl, rows, cont_not_nan, fit) &&
         route(n.left + 1, to, from, begin + nl, end, rows, cont_not_nan, fit);
}

bool flat_tree::add_values(const modifier_rows& rows, double* fit, flat_tree_workspace& ws) const {
  return add_values(rows, make_row_block(rows, 0, rows.N), fit, ws);
}

bool flat_tree::add_values(const modifier_rows& rows, const row_block& block, double* fit,
                           flat_tree_workspace& ws) const {
  const node& root = nodes_[0];
  if (root.left == 0) {
    for (int i = block.first; i < block.first + block.count; ++i) fit[i] += root.value;
    return true;
  }
  ws.reserve(rows.N, block.count);
  // The root reads the identity list, so no list has to be reset between trees.
  bool fail = false;
  const int nl = split(root, ws.identity.data() + block.first, block.count, rows,
                       block.cont_not_nan, ws.front.data(), fail);
  if (fail) return false;
  return route(root.left, ws.front.data(), ws.back.data(), 0, nl, rows, block.cont_not_nan,
               fit) &&
         route(root.left + 1, ws.front.data(), ws.back.data(), nl, block.count, rows,
               block.cont_not_nan, fit);
}
