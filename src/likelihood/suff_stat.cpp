#include "likelihood/suff_stat.h"

#include <cmath>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "model/console.h"
#include "model/flat_tree.h"

namespace {

// Modifier rows of observation i; null when the data have no modifiers of that kind.
const double* cont_row(const data_info& di, int i) {
  return di.z_cont ? di.z_cont + static_cast<std::size_t>(di.R_cont) * i : nullptr;
}

const int* cat_row(const data_info& di, int i) {
  return di.z_cat ? di.z_cat + static_cast<std::size_t>(di.R_cat) * i : nullptr;
}

// Side of observation i under the rule of a proposed split: true for the left child.
// Mirrors the routing of tree::get_bn, but an undecided observation ends the move.
bool goes_left(const rule_t& rule, const data_info& di, int i) {
  if (rule.is_axis_aligned && rule.is_categorical) {
    throw std::runtime_error("[compute_ss_grow]: cannot resolve the type of decision rule!");
  }
  if (rule.is_axis_aligned) {
    const double x = cont_row(di, i)[rule.aa_var];
    if (rule.c > x) return true;
    if (x >= rule.c) return false;
    quorvane::console() << "  i = " << i << " v = " << rule.aa_var + 1 << "  value = " << x
                        << " cutpoint = " << rule.c << std::endl;
    throw std::runtime_error(
        "[compute_ss_grow]: could not assign observation to left or right child in "
        "axis-aligned decision!");
  }
  if (rule.is_categorical) {
    const int lev = cat_row(di, i)[rule.cat_var];
    const bool in_left = rule.left_levels.count(lev) > 0;
    const bool in_right = rule.right_levels.count(lev) > 0;
    if (in_left && in_right) {
      throw std::runtime_error("[compute_ss_grow]: observation goes to both left and right child!");
    }
    if (in_left || in_right) return in_left;
    std::ostream& out = quorvane::console();
    out << "  i = " << i << " v = " << rule.cat_var + 1 << "  value = " << lev << std::endl;
    out << "left values:";
    for (int level : rule.left_levels) out << " " << level;
    out << std::endl << "right values:";
    for (int level : rule.right_levels) out << " " << level;
    out << std::endl;
    throw std::runtime_error(
        "[compute_ss_grow]: could not assign observation to left or right child in "
        "categorical rule!");
  }
  const double* z = cont_row(di, i);
  double tmp_z = 0.0;
  for (const auto& [column, weight] : rule.rc_weights) tmp_z += weight * z[column];
  if (rule.c > tmp_z) return true;
  if (tmp_z >= rule.c) return false;
  quorvane::console() << "  i = " << i << " tmp_z = " << tmp_z << " cutpoint = " << rule.c
                      << std::endl;
  throw std::runtime_error("[compute_ss_grow]: could not resolve random combination rule!");
}

}  // namespace

void tree_traversal(suff_stat_map& ss, tree& t, const data_info& di) {
  ss.clear();
  std::vector<tree*> bots;
  t.get_bots(bots);
  for (tree* bot : bots) ss.emplace(bot->get_nid(), std::vector<int>());
  for (int i = 0; i < di.N; ++i) {
    tree* bn = t.get_bn(cont_row(di, i), cat_row(di, i));
    if (!bn) {
      quorvane::console() << "i = " << i << std::endl;
      t.print(true);
      throw std::runtime_error("[tree_traversal]: could not find bottom node!");
    }
    auto it = ss.find(bn->get_nid());
    if (it == ss.end()) {
      throw std::runtime_error(
          "[tree_traversal]: bottom node not included in sufficient statistic map!");
    }
    it->second.push_back(i);
  }
}

std::size_t split_leaf_into(const std::vector<int>& obs, const rule_t& rule, const data_info& di,
                            std::vector<int>& left, std::vector<int>& right) {
  const std::size_t n = obs.size();
  // The buffers only ever grow, so a split does not clear memory it is about to write.
  if (left.size() < n) left.resize(n);
  if (right.size() < n) right.resize(n);
  int* l = left.data();
  int* r = right.data();
  std::size_t nl = 0, nr = 0;
  if (rule.is_axis_aligned && !rule.is_categorical && di.z_cont) {
    // The common case without a per-observation dispatch on the rule's kind; an undecided
    // observation goes the general way, which reports it.
    const bool by_var = di.z_cont_by_var != nullptr;
    const double* z = by_var ? di.z_cont_by_var + static_cast<std::size_t>(rule.aa_var) * di.N
                             : di.z_cont + rule.aa_var;
    const std::size_t stride = by_var ? 1 : static_cast<std::size_t>(di.R_cont);
    const double c = rule.c;
    // Each index is written to both lists and only the side it goes to advances, so the
    // loop does not branch on the observations' sides. A modifier known to have no missing
    // values and a finite cutpoint decide every observation, so that loop skips the check.
    const bool decided = by_var && di.z_cont_complete != nullptr &&
                         di.z_cont_complete[rule.aa_var] != 0 && std::isfinite(c);
    if (decided) {
      const auto split_block = [z, c](const int* from, std::size_t size, int* bl, int* br) {
        std::size_t kl = 0, kr = 0;
        for (std::size_t k = 0; k < size; ++k) {
          const int i = from[k];
          const bool to_left = c > z[i];
          bl[kl] = i;
          br[kr] = i;
          kl += to_left;
          kr += !to_left;
        }
        return kl;
      };
      if (di.blocks == nullptr || di.blocks->threads() == 1 || n < 2 * quorvane::kBlock) {
        return split_block(obs.data(), n, l, r);
      }
      // On the chain's threads: each block of the list splits into its own stretch of the
      // two buffers; the stretches then close up in block order, as one sweep leaves them.
      std::vector<std::size_t> block_left(quorvane::blocks_of(n));
      di.blocks->run(block_left.size(), n, [&](std::size_t k) {
        const std::size_t from = k * quorvane::kBlock;
        block_left[k] = split_block(obs.data() + from, std::min(quorvane::kBlock, n - from),
                                    l + from, r + from);
      });
      for (std::size_t k = 0; k < block_left.size(); ++k) {
        const std::size_t from = k * quorvane::kBlock;
        const std::size_t kl = block_left[k];
        const std::size_t kr = std::min(quorvane::kBlock, n - from) - kl;
        if (k > 0) {
          std::memmove(l + nl, l + from, kl * sizeof(int));
          std::memmove(r + nr, r + from, kr * sizeof(int));
        }
        nl += kl;
        nr += kr;
      }
      return nl;
    }
    for (int i : obs) {
      const double x = z[stride * i];
      const bool to_left = c > x;
      if (!to_left && !(x >= c)) goes_left(rule, di, i);
      l[nl] = i;
      r[nr] = i;
      nl += to_left;
      nr += !to_left;
    }
    return nl;
  }
  for (int i : obs) {
    if (goes_left(rule, di, i)) {
      l[nl++] = i;
    } else {
      r[nr++] = i;
    }
  }
  return nl;
}

void split_leaf_list(const suff_stat_map& ss, int nx, const rule_t& rule, const data_info& di,
                     std::vector<int>& left, std::vector<int>& right) {
  auto parent = ss.find(nx);
  // The moves only split leaves of the map; a missing key would be read through a dangling
  // iterator, so it ends the move instead.
  if (parent == ss.end()) {
    throw std::runtime_error("[compute_ss_grow]: leaf to split is not in suff stat map!");
  }
  const std::size_t nl = split_leaf_into(parent->second, rule, di, left, right);
  left.resize(nl);
  right.resize(parent->second.size() - nl);
}

void compute_suff_stat_grow(const suff_stat_map& ss, suff_stat_map& new_ss, int nx,
                            const rule_t& rule, const tree& /*t*/, const data_info& di) {
  if (ss.find(nx) == ss.end()) {
    throw std::runtime_error("[compute_ss_grow]: leaf to split is not in suff stat map!");
  }
  const int nl = 2 * nx;
  const int nr = 2 * nx + 1;
  new_ss = ss;
  new_ss.emplace(nl, std::vector<int>());
  new_ss.emplace(nr, std::vector<int>());
  new_ss.erase(nx);
  std::vector<int> left, right;
  split_leaf_list(ss, nx, rule, di, left, right);
  std::vector<int>& left_list = new_ss[nl];
  std::vector<int>& right_list = new_ss[nr];
  left_list.insert(left_list.end(), left.begin(), left.end());
  right_list.insert(right_list.end(), right.begin(), right.end());
}

void compute_suff_stat_prune(const suff_stat_map& ss, suff_stat_map& new_ss, int nl_nid,
                             int nr_nid, int np, const tree& /*t*/, const data_info& /*di*/) {
  auto left = ss.find(nl_nid);
  if (left == ss.end()) {
    throw std::runtime_error("[compute_ss_prune]: did not find left node in suff stat map");
  }
  auto right = ss.find(nr_nid);
  if (right == ss.end()) {
    throw std::runtime_error("[compute_ss_prune]: did not find right node in suff stat map");
  }
  new_ss = ss;
  new_ss.emplace(np, std::vector<int>());
  new_ss.erase(nl_nid);
  new_ss.erase(nr_nid);
  auto merged = new_ss.find(np);
  if (merged == new_ss.end()) {
    throw std::runtime_error(
        "[compute_ss_prune]: didn't create element in new suff stat map for np correctly");
  }
  std::vector<int>& list = merged->second;
  list.insert(list.end(), left->second.begin(), left->second.end());
  list.insert(list.end(), right->second.begin(), right->second.end());
}

namespace {

// Observations routed through all trees of an ensemble before the next ones: a block's
// modifier rows, fits and index lists stay in the first-level cache.
constexpr int kRoutingBlock = 512;

// fit[i] = 0 + value of tree 0 + value of tree 1 + ..., one tree at a time over a
// block of observations (the same additions in the same order as observation by observation).
// Returns false, with fit partly filled, when some tree cannot route some observation
// through its flat copy.
bool fit_ensemble_flat(std::vector<double>& fit, const std::vector<tree>& trees,
                       const data_info& di) {
  const modifier_rows rows{di.z_cont, di.R_cont, di.z_cat, di.R_cat, di.N};
  std::vector<flat_tree> flats;
  flats.reserve(trees.size());
  for (const tree& t : trees) {
    flats.emplace_back(t);
    const flat_tree& flat = flats.back();
    if (!flat.supported() || (flat.needs_cont() && !di.z_cont) || (flat.needs_cat() && !di.z_cat)) {
      return false;
    }
  }
  // Block by block, every tree in turn: fit[i] still sums the trees in their order.
  flat_tree_workspace ws;
  std::fill(fit.begin(), fit.end(), 0.0);
  for (int first = 0; first < di.N; first += kRoutingBlock) {
    const row_block block = make_row_block(rows, first, std::min(kRoutingBlock, di.N - first));
    for (const flat_tree& flat : flats) {
      if (!flat.add_values(rows, block, fit.data(), ws)) return false;
    }
  }
  return true;
}

}  // namespace

void fit_ensemble(std::vector<double>& fit, std::vector<tree>& trees, const data_info& di) {
  if (fit.size() != static_cast<std::size_t>(di.N)) {
    throw std::runtime_error("[fit_ensemble]: size of fit must be equal to di.N!");
  }
  if (fit_ensemble_flat(fit, trees, di)) return;
  // Some observation cannot be routed: observation by observation, tree routing prints
  // its diagnostics in order and yields NaN.
  for (int i = 0; i < di.N; ++i) {
    const double* z_cont = cont_row(di, i);
    const int* z_cat = cat_row(di, i);
    fit[i] = 0.0;
    for (tree& t : trees) fit[i] += t.evaluate(z_cont, z_cat);
  }
}
