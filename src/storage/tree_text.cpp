#include "storage/tree_text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "model/console.h"

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// %.32g: enough digits that every double reads back to itself, in the stored format's
// exact spelling (trailing zeros dropped, exponent only below 1e-4 or from 1e32).
// std::to_chars with a precision is defined to print exactly as printf does, and is several
// times faster where the library has it.
void put_double(std::string& out, double value) {
  char buf[64];
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 32);
  out.append(buf, end.ptr);
#else
  int len = std::snprintf(buf, sizeof buf, "%.32g", value);
  out.append(buf, static_cast<std::size_t>(len));
#endif
}

void put_int(std::string& out, int value) {
  char buf[16];
  const auto end = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end.ptr);
}

}  // namespace

std::string write_tree(tree& t, tree_prior_info& tree_pi, set_str_conversion& set_str) {
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  std::string out;
  out.reserve(48 * nodes.size());
  for (tree* n : nodes) {
    put_int(out, n->get_nid());
    out += ' ';
    if (!n->left) {
      out += "m ";
      put_double(out, n->mu);
      out += " \n";
      continue;
    }
    rule_t& r = n->rule;
    out += "r ";
    out += r.is_axis_aligned ? "1 " : "0 ";
    out += r.is_categorical ? "1 " : "0 ";
    if (r.is_axis_aligned && r.is_categorical) {
      throw std::runtime_error("[write tree]: rule cannot be both axis-aligned and categorical!");
    }
    if (r.is_axis_aligned) {
      put_double(out, r.c);
      out += ' ';
      put_int(out, r.aa_var);
    } else if (r.is_categorical) {
      if (!tree_pi.K)
        throw std::out_of_range("[write tree]: no level counts for categorical rules");
      int K = tree_pi.K->at(r.cat_var);
      put_int(out, r.cat_var);
      out += ' ';
      put_int(out, K);
      out += ' ';
      out += set_str.set_to_hex(K, r.left_levels);
      out += ' ';
      out += set_str.set_to_hex(K, r.right_levels);
      out += ' ';
    } else {
      put_double(out, r.c);
      out += ' ';
      for (const auto& [column, weight] : r.rc_weights) {
        put_int(out, column);
        out += ' ';
        put_double(out, weight);
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// Children of a node at depth 30 would need ids beyond 32 bits.
constexpr int kDeepestRuleId = (1 << 30) - 1;
// Larger level counts cannot come from a fit (each level is an element of an R vector
// listed in the fit's arguments and the hex strings would run to megabytes).
constexpr int kMaxLevels = 1 << 24;

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f'; }

// The blank-separated fields of one line, read left to right. Every malformed or missing
// field ends the read with an error that shows the line.
class line_fields {
 public:
  explicit line_fields(std::string_view line) : line_(line) {}

  bool at_end() {
    skip_blanks();
    return pos_ == line_.size();
  }

  std::string_view word(const char* what) {
    skip_blanks();
    std::size_t start = pos_;
    while (pos_ < line_.size() && !is_blank(line_[pos_])) ++pos_;
    if (pos_ == start) fail(what);
    return line_.substr(start, pos_ - start);
  }

  char character(const char* what) {
    skip_blanks();
    if (pos_ == line_.size()) fail(what);
    return line_[pos_++];
  }

  template <typename T>
  T number(const char* what) {
    std::string_view w = word(what);
    T value{};
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
    if (ec != std::errc() || end != w.data() + w.size()) fail(what);
    return value;
  }

  // Leaf values, cutpoints and weights: a fit only ever writes finite ones, and "nan" or
  // "inf" would turn every prediction through the node into NaN or an infinity.
  double finite_number(const char* what) {
    double value = number<double>(what);
    if (!std::isfinite(value)) {
      throw std::runtime_error(std::string("[read tree]: ") + what + " is not finite in line \"" +
                               excerpt() + "\"");
    }
    return value;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("[read tree]: malformed or missing " + what + " in line \"" +
                             excerpt() + "\"");
  }

 private:
  void skip_blanks() {
    while (pos_ < line_.size() && is_blank(line_[pos_])) ++pos_;
  }

  // The line as shown in a message: printable ASCII only, and not too long.
  std::string excerpt() const {
    const std::size_t max_len = 80;
    std::string out;
    for (std::size_t k = 0; k < line_.size() && k < max_len; ++k) {
      char ch = line_[k];
      out += (ch >= 32 && ch < 127) ? ch : '?';
    }
    if (line_.size() > max_len) out += "...";
    return out;
  }

  std::string_view line_;
  std::size_t pos_ = 0;
};

int read_node_id(line_fields& fields) {
  long long nid = fields.number<long long>("node id");
  if (nid < 1) {
    throw std::runtime_error("[read tree]: node id " + std::to_string(nid) + " is not positive");
  }
  if (nid > INT_MAX) {
    throw std::runtime_error("[read tree]: node id " + std::to_string(nid) +
                             " lies deeper than 30 levels");
  }
  return static_cast<int>(nid);
}

void read_categorical(line_fields& fields, rule_t& rule, set_str_conversion& set_str) {
  rule.cat_var = fields.number<int>("categorical column");
  int K = fields.number<int>("number of levels");
  if (K < 0 || K > kMaxLevels) {
    throw std::runtime_error("[read tree]: number of levels K = " + std::to_string(K) +
                             " is out of range");
  }
  std::string left(fields.word("left level set"));
  std::string right(fields.word("right level set"));
  rule.left_levels = set_str.hex_to_set(K, left);
  rule.right_levels = set_str.hex_to_set(K, right);
}

rule_t read_rule(line_fields& fields, set_str_conversion& set_str) {
  rule_t rule;
  rule.is_axis_aligned = fields.character("rule flags") != '0';
  rule.is_categorical = fields.character("rule flags") != '0';
  if (rule.is_axis_aligned && rule.is_categorical) {
    throw std::runtime_error("[read tree]: rule cannot be axis-aligned and categorical");
  }
  if (rule.is_axis_aligned) {
    rule.c = fields.finite_number("cutpoint");
    rule.aa_var = fields.number<int>("continuous column");
  } else if (rule.is_categorical) {
    read_categorical(fields, rule, set_str);
  } else {
    rule.c = fields.finite_number("cutpoint");
    while (!fields.at_end()) {
      int column = fields.number<int>("continuous column");
      double weight = fields.finite_number("weight");
      rule.rc_weights.emplace(column, weight);
    }
  }
  return rule;
}

}  // namespace

namespace {

// Sorts by id keeping the line order among equal ids, so the first line of an id comes
// first.
template <typename T>
void sort_by_id(std::vector<std::pair<int, T>>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

void read_tree(tree& t, std::string& tree_string, set_str_conversion& set_str) {
  // Everything is parsed before the target is touched.
  std::vector<std::pair<int, double>> leaf_values;
  std::vector<std::pair<int, rule_t>> rules;
  std::string_view text(tree_string);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line_fields fields(text.substr(start, end - start));
    start = end + 1;
    if (fields.at_end()) continue;
    int nid = read_node_id(fields);
    char type = fields.character("line type");
    if (type == 'm') {
      leaf_values.emplace_back(nid, fields.finite_number("leaf value"));
    } else if (type == 'r') {
      if (nid > kDeepestRuleId) {
        throw std::runtime_error("[read tree]: node id " + std::to_string(nid) +
                                 " is too deep to split: its children would lie deeper than "
                                 "30 levels");
      }
      rules.emplace_back(nid, read_rule(fields, set_str));
    }
  }
  sort_by_id(leaf_values);
  sort_by_id(rules);

  // Increasing ids create every parent before its children; a repeated id is skipped.
  t.to_null();
  for (std::size_t k = 0; k < rules.size(); ++k) {
    if (k > 0 && rules[k].first == rules[k - 1].first) continue;
    t.birth(rules[k].first, std::move(rules[k].second));
  }
  std::vector<tree*> bots;
  t.get_bots(bots);
  for (tree* bot : bots) {
    const int nid = bot->get_nid();
    auto it = std::lower_bound(leaf_values.begin(), leaf_values.end(), nid,
                               [](const auto& entry, int id) { return entry.first < id; });
    if (it == leaf_values.end() || it->first != nid) {
      quorvane::console() << "[read_tree]: we didn't read a leaf node with nid" << nid << std::endl;
      throw std::runtime_error("mistake in reading in tree");
    }
    bot->mu = it->second;
  }
}
