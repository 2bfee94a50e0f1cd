/*
 * Holds binary regression trees as linked nodes: it routes observations to leaves, reports what
 * the ancestors' rules leave to a node, and grows, collapses, copies and prints trees. A node owns
 * its children and frees them through to_null, while parent is a plain back link that birth and cp
 * set. Ids are not stored: get_nid derives one by climbing the parent links and get_ptr descends
 * by its bits, so both depend on those links. birth and death keep nodes at zero or two children,
 * which is why many methods test left alone to recognise a leaf.
 */
#include "model/tree.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "model/console.h"

// The values equal the member defaults in the header, so the rule of a collapsed node is the same
// as that of a new one.
void rule_t::clear() {
  is_axis_aligned = true;
  is_categorical = false;
  aa_var = 0;
  rc_weights.clear();
  c = 0.0;
  cat_var = 0;
  left_levels.clear();
  right_levels.clear();
}

rule_t::~rule_t() = default;

tree::tree() : mu(0.0), rule(), parent(nullptr), left(nullptr), right(nullptr) {}

// Deleting a node frees its subtree but leaves the parent's link to it untouched; whoever deletes
// a child must null that link, as death does.
tree::~tree() { to_null(); }

// Delegating to the default constructor first nulls the links, which cp requires of its target. It
// also means the object counts as constructed, so if cp throws, the destructor frees the partial
// copy.
tree::tree(const tree& source) : tree() { cp(this, &source); }

tree& tree::operator=(const tree& source) {
  // On self-assignment, to_null would destroy the source before it is copied.
  if (this != &source) {
    // This also nulls the parent, so the assigned node becomes a root.
    to_null();
    cp(this, &source);
  }
  return *this;
}

// ---------------------------------------------------------------------------------------
// Enumeration and counts

void tree::get_bots(std::vector<tree*>& bv) {
  // Leaves are appended from left to right after whatever bv already holds; an unsplit root is its
  // own single leaf.
  if (left && right) {
    left->get_bots(bv);
    right->get_bots(bv);
  } else {
    bv.push_back(this);
  }
}

void tree::get_bots(std::vector<const tree*>& bv) const {
  if (left && right) {
    static_cast<const tree*>(left)->get_bots(bv);
    static_cast<const tree*>(right)->get_bots(bv);
  } else {
    bv.push_back(this);
  }
}

void tree::get_nogs(std::vector<tree*>& nv) {
  if (!left) return;
  // Both children are leaves here, so nothing further down can qualify and the descent stops.
  if (is_nog()) {
    nv.push_back(this);
    return;
  }
  left->get_nogs(nv);
  if (right) right->get_nogs(nv);
}

// True for exactly the nodes that death can collapse: two children, neither of them split.
bool tree::is_nog() const {
  return left && right && !left->left && !left->right && !right->left && !right->right;
}

void tree::get_nodes(std::vector<tree*>& v) {
  // A node goes in before its descendants, so parents precede children in the list.
  v.push_back(this);
  if (left) left->get_nodes(v);
  if (right) right->get_nodes(v);
}

void tree::get_nodes(std::vector<const tree*>& v) const {
  v.push_back(this);
  if (left) static_cast<const tree*>(left)->get_nodes(v);
  if (right) static_cast<const tree*>(right)->get_nodes(v);
}

int tree::get_treesize() const {
  if (!left) return 1;
  return 1 + left->get_treesize() + (right ? right->get_treesize() : 0);
}

int tree::get_nbots() const {
  if (!left) return 1;
  return left->get_nbots() + (right ? right->get_nbots() : 0);
}

// If the root and its left child are split, there are 5 nodes, 3 leaves and 1 such node: the left
// child, since the root has a grandchild.
int tree::get_nnogs() const {
  if (!left) return 0;
  if (is_nog()) return 1;
  return left->get_nnogs() + (right ? right->get_nnogs() : 0);
}

int tree::get_depth() const {
  int depth = 0;
  for (const tree* n = this; n->parent; n = n->parent) ++depth;
  return depth;
}

int tree::get_nid() const {
  // Each step up is one bit of the id: a right child contributes the current power of two.
  // Wide arithmetic keeps an over-deep tree from signed overflow; such ids are meaningless.
  long long step = 1;
  long long sum = 0;
  for (const tree* n = this; n->parent; n = n->parent) {
    // For the left child of the root's right child, the first step adds 0 and the second adds 2;
    // step ends at 4, giving id 6.
    if (n != n->parent->left) sum += step;
    step *= 2;
  }
  return static_cast<int>(step + sum);
}

char tree::get_ntype() const {
  // The parent test comes first, so a root is 't' whether or not it has split.
  if (!parent) return 't';
  if (!left) return 'b';
  return 'n';
}

tree* tree::get_ptr(int nid) {
  // The bits of nid below those of this node's own id spell the path from here, most
  // significant first: 0 is left, 1 is right.
  const long long own = get_nid();
  if (nid < own) return nullptr;
  int shift = 0;
  while ((static_cast<long long>(nid) >> shift) > own) ++shift;
  // From node 3, nid 13 shifts to 6 and then 3, so shift is 2 and the remaining bits 0, 1 lead
  // left to 6 and right to 13. Nid 10 shifts to 5 and then 2, so it is not below node 3.
  if ((static_cast<long long>(nid) >> shift) != own) return nullptr;
  tree* n = this;
  // Testing n ends the walk with null when the path runs past a leaf.
  for (int b = shift - 1; b >= 0 && n; --b) n = ((nid >> b) & 1) ? n->right : n->left;
  return n;
}

// ---------------------------------------------------------------------------------------
// Routing

namespace {

// The linear combination of a random-combination rule, summed in increasing column order.
double rc_combination(const std::map<int, double>& weights, const double* z_cont) {
  double s = 0.0;
  for (const auto& [column, weight] : weights) s += weight * z_cont[column];
  return s;
}

}  // namespace

tree* tree::get_bn(const double* z_cont, const int* z_cat) {
  tree* n = this;
  // Each rule checks only the array it reads, so a null z_cat is acceptable as long as no
  // categorical rule lies on the path.
  while (n->left) {
    const rule_t& r = n->rule;
    bool go_left;
    if (r.is_axis_aligned) {
      if (r.is_categorical) {
        quorvane::console() << "[get_bn]: rule cannot be both axis-aligned and categorical!"
                            << std::endl;
        return nullptr;
      }
      if (!z_cont) {
        quorvane::console() << "[get_bn]: encountered continuous decision rule but no "
                               "continuous predictors were supplied!"
                            << std::endl;
        return nullptr;
      }
      const double z = z_cont[r.aa_var];
      // Both comparisons are false when z is NaN, so a missing value reaches the last branch and
      // returns null instead of drifting right.
      if (z < r.c) {
        go_left = true;
      } else if (z >= r.c) {
        go_left = false;
      } else {
        quorvane::console() << "[get_bn]: could not resolve axis-aligned decision rule: "
                            << std::endl;
        quorvane::console() << "    z = " << z << " and c = " << r.c << std::endl;
        return nullptr;
      }
    } else if (r.is_categorical) {
      if (!z_cat) {
        quorvane::console() << "[get_bn]: encountered categorical decision rule but no "
                               "categorical predictors were supplied!"
                            << std::endl;
        return nullptr;
      }
      // The code must be in exactly one set; a level the rule does not list has no default side.
      const int v = z_cat[r.cat_var];
      const bool in_left = r.left_levels.count(v) > 0;
      const bool in_right = r.right_levels.count(v) > 0;
      if (in_left && in_right) {
        quorvane::console() << "[get_bn]: value of categorical predictor in both left & right "
                               "cutset!"
                            << std::endl;
        return nullptr;
      }
      if (!in_left && !in_right) {
        quorvane::console() << "[get_bn]: could not find value of categorical predictor in "
                               "either left or right cutset!"
                            << std::endl;
        return nullptr;
      }
      go_left = in_left;
    } else {
      if (!z_cont) {
        quorvane::console() << "[get_bn]: encountered random combination rule but no "
                               "continuous predictors were supplied!"
                            << std::endl;
        return nullptr;
      }
      // One NaN among the weighted columns makes the whole sum NaN, which again fails both
      // comparisons below.
      const double s = rc_combination(r.rc_weights, z_cont);
      if (s < r.c) {
        go_left = true;
      } else if (s >= r.c) {
        go_left = false;
      } else {
        quorvane::console() << "[get_bn]: unable to resolve a rc decision rule" << std::endl;
        return nullptr;
      }
    }
    n = go_left ? n->left : n->right;
    if (!n) return nullptr;  // a node with a left but no right child breaks the invariant
  }
  return n;
}

double tree::evaluate(const double* z_cont, const int* z_cat) {
  const tree* bn = get_bn(z_cont, z_cat);
  // NaN keeps an unplaced observation distinct from a leaf whose mu is 0.
  return bn ? bn->mu : std::numeric_limits<double>::quiet_NaN();
}

// ---------------------------------------------------------------------------------------
// Ranges left by the ancestors

void tree::get_rg_aa(int& v, double& lower, double& upper) {
  // The caller sets the starting bounds and they are only tightened. From (-1, 1), a node right of
  // a cut at -0.5 that itself lies left of a cut at 0.2 gets (-0.5, 0.2). The range can end with
  // lower >= upper, which the callers in draw_rule.cpp test for.
  for (const tree* child = this; child->parent; child = child->parent) {
    const tree* a = child->parent;
    if (!a->rule.is_axis_aligned || a->rule.aa_var != v) continue;
    if (child == a->left) {
      if (a->rule.c < upper) upper = a->rule.c;
    } else if (child == a->right) {
      if (a->rule.c > lower) lower = a->rule.c;
    } else {
      throw std::runtime_error(
          "[get_rg_aa]: this was not equal to either left or child of its parent...");
    }
  }
}

void tree::get_rg_cat(int& v, std::set<int>& levels) {
  for (const tree* child = this; child->parent; child = child->parent) {
    const tree* a = child->parent;
    if (!a->rule.is_categorical || a->rule.cat_var != v) continue;
    if (child == a->left) {
      levels = a->rule.left_levels;
    } else if (child == a->right) {
      levels = a->rule.right_levels;
    } else {
      throw std::runtime_error(
          "[get_rg_cat]: this was not equal to either left or right child of its parent!");
    }
    // The nearest split on v decides, because draw_cat_rule builds its sets from the levels
    // reaching that node, or from all levels when fewer than two do. Without such an ancestor,
    // levels stays as passed in.
    return;
  }
}

// ---------------------------------------------------------------------------------------
// Growing, collapsing, copying

void tree::birth(int nid, rule_t rule) {
  tree* n = get_ptr(nid);
  if (!n) {
    quorvane::console() << "Trying birth at node w/ id " << nid << " but pointer is invalid!"
                        << std::endl;
    throw std::runtime_error("[birth]: invalid pointer to node!");
  }
  // Overwriting the links of a split node would lose the subtree it owns.
  if (n->left)
    throw std::runtime_error("[birth]: trying to split a node that already has children!");
  tree* l = new tree();
  tree* r = new tree();
  n->rule = std::move(rule);
  // An interior node's mu is not used by evaluate; the new leaves also start at 0 until the caller
  // sets them.
  n->mu = 0.0;
  n->left = l;
  n->right = r;
  l->parent = n;
  r->parent = n;
}

void tree::death(int nid) {
  tree* n = get_ptr(nid);
  if (!n) throw std::runtime_error("[death]: missing pointer for nid!");
  // Looking only at each child's left link is enough because nodes have two children or none.
  if (!n->left || !n->right || n->left->left || n->right->left) {
    throw std::runtime_error("[death]: cannot perform death move on a node with grandchildren.");
  }
  delete n->left;
  delete n->right;
  n->mu = 0.0;
  // Without nulling the links, the destructor would delete the freed children again.
  n->left = nullptr;
  n->right = nullptr;
  n->rule.clear();
}

// Copies recursively from o into n, working only on its arguments. The parent of n itself is not
// touched; new children get theirs before their own subtrees are copied.
void tree::cp(tree* n, const tree* o) {
  if (n->left) throw std::runtime_error("[cp]:tree n has children.");
  n->mu = o->mu;
  n->rule = o->rule;
  if (o->left) {
    n->left = new tree();
    n->left->parent = n;
    cp(n->left, o->left);
  }
  if (o->right) {
    n->right = new tree();
    n->right->parent = n;
    cp(n->right, o->right);
  }
}

// Leaves a usable single-leaf root, which operator= then fills. On a leaf both deletes act on null
// and do nothing, ending the recursion.
void tree::to_null() {
  // Each child's destructor frees its own subtree first, so the whole subtree goes bottom up.
  delete left;
  delete right;
  mu = 0.0;
  rule.clear();
  parent = nullptr;
  left = nullptr;
  right = nullptr;
}

// ---------------------------------------------------------------------------------------
// Console dump

namespace {

void print_rule(const rule_t& r) {
  std::ostream& out = quorvane::console();
  if (r.is_axis_aligned && r.is_categorical) {
    out << std::endl;
    throw std::runtime_error(
        "[tree::print]: decision rule cannot be both axis-aligned continuous rule and a "
        "categorical rule!");
  }
  if (r.is_axis_aligned) {
    // Columns are stored from 0 and printed from 1, as R counts them.
    out << "  axis-aligned split on Z_cont[," << r.aa_var + 1 << "] at c = " << r.c << std::endl;
  } else if (r.is_categorical) {
    out << "  split on categorical Z_cat[," << r.cat_var + 1 << "]" << std::endl;
    out << "    left levels: ";
    for (int level : r.left_levels) out << " " << level;
    out << std::endl << "    right levels: ";
    for (int level : r.right_levels) out << " " << level;
    out << std::endl;
  } else {
    out << "  split on random combination:" << std::endl << "      vars:";
    for (const auto& [column, weight] : r.rc_weights) out << " " << column + 1;
    out << std::endl << "      weights:";
    for (const auto& [column, weight] : r.rc_weights) out << " " << weight;
    out << std::endl << "      cutpoint = " << r.c << std::endl;
  }
}

}  // namespace

void tree::print(bool pc) const {
  std::ostream& out = quorvane::console();
  // The size line appears once, as only the root has no parent; with pc false just this node is
  // printed.
  if (!parent && pc) out << "tree size:" << get_treesize() << std::endl;
  out << "id." << get_nid();
  if (!left) {
    out << "  mu: " << mu << std::endl;
  } else {
    print_rule(rule);
  }
  if (pc && left) {
    left->print(true);
    if (right) right->print(true);
  }
}
