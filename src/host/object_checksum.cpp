#include "host/object_checksum.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What is left to add of one list, pairlist or fixed pair of objects. Children are added
// in order after their parent's header, exactly as a recursive walk would add them.
struct pending {
  enum kind_t { vector_items, pairlist_cells, two_items } kind;
  SEXP x;         // the list (vector_items), the next cell (pairlist_cells) or the first item
  SEXP second;    // two_items: the second item
  R_xlen_t next;  // index of the next item (vector_items, two_items) or 0/1: tag/car next
  R_xlen_t size;
};

void add_strings(SEXP x, checksum64& sum) {
  const R_xlen_t n = XLENGTH(x);
  sum.add_count(2);
  sum.add_count(static_cast<std::uint64_t>(n));
  for (R_xlen_t k = 0; k < n; ++k) {
    SEXP s = STRING_ELT(x, k);
    if (s == NA_STRING) {
      sum.add_count(~std::uint64_t{0});
      continue;
    }
    const std::size_t len = static_cast<std::size_t>(LENGTH(s));
    sum.add_count(len);
    sum.add(CHAR(s), len);
  }
}

// A vector of numbers: its length, then its elements' bytes.
template <typename T>
void add_elements(SEXP x, const T* data, checksum64& sum) {
  const std::size_t n = static_cast<std::size_t>(XLENGTH(x));
  sum.add_count(n);
  sum.add(reinterpret_cast<const char*>(data), sizeof(T) * n);
}

// Takes the next child of the innermost pending item, or pops it when it is done; returns
// false when nothing is left.
bool next_child(std::vector<pending>& stack, SEXP& child) {
  while (!stack.empty()) {
    pending& top = stack.back();
    switch (top.kind) {
      case pending::vector_items:
        if (top.next < top.size) {
          child = VECTOR_ELT(top.x, top.next++);
          return true;
        }
        break;
      case pending::two_items:
        if (top.next < 2) {
          child = top.next++ == 0 ? top.x : top.second;
          return true;
        }
        break;
      case pending::pairlist_cells:
        if (top.x != R_NilValue) {
          if (top.next == 0) {
            top.next = 1;
            child = TAG(top.x);
          } else {
            top.next = 0;
            child = CAR(top.x);
            top.x = CDR(top.x);
          }
          return true;
        }
        break;
    }
    stack.pop_back();
  }
  return false;
}

// Adds x's header and leaf contents; children it has are pushed to be added next.
void add_one(SEXP x, checksum64& sum, std::vector<pending>& stack) {
  const int type = TYPEOF(x);
  SEXP attributes = (type == CHARSXP) ? R_NilValue : ATTRIB(x);
  const bool has_attributes = attributes != R_NilValue;
  sum.add_count(16 + static_cast<std::uint64_t>(type) + (has_attributes ? 256 : 0));
  if (has_attributes) sum.add_count(static_cast<std::uint64_t>(Rf_length(attributes)));
  // Attributes come after the object's own children: pushed first, taken last.
  if (has_attributes) stack.push_back({pending::pairlist_cells, attributes, nullptr, 0, 0});
  switch (type) {
    case NILSXP:
    case ENVSXP:
    case EXTPTRSXP:
    case WEAKREFSXP:
    case BUILTINSXP:
    case SPECIALSXP:
    case PROMSXP:
    case BCODESXP:
    case S4SXP:
      break;
    case LGLSXP:
      add_elements(x, LOGICAL_RO(x), sum);
      break;
    case INTSXP:
      add_elements(x, INTEGER_RO(x), sum);
      break;
    case REALSXP:
      add_elements(x, REAL_RO(x), sum);
      break;
    case CPLXSXP:
      add_elements(x, COMPLEX_RO(x), sum);
      break;
    case RAWSXP:
      add_elements(x, RAW_RO(x), sum);
      break;
    case CHARSXP:
      if (x == NA_STRING) {
        sum.add_count(~std::uint64_t{0});
      } else {
        sum.add_count(static_cast<std::uint64_t>(LENGTH(x)));
        sum.add(CHAR(x), static_cast<std::size_t>(LENGTH(x)));
      }
      break;
    case STRSXP:
      add_strings(x, sum);
      break;
    case SYMSXP: {
      SEXP name = PRINTNAME(x);
      sum.add_count(static_cast<std::uint64_t>(LENGTH(name)));
      sum.add(CHAR(name), static_cast<std::size_t>(LENGTH(name)));
      break;
    }
    case VECSXP:
    case EXPRSXP:
      sum.add_count(static_cast<std::uint64_t>(XLENGTH(x)));
      stack.push_back({pending::vector_items, x, nullptr, 0, XLENGTH(x)});
      break;
    case LISTSXP:
    case LANGSXP:
    case DOTSXP:
      sum.add_count(static_cast<std::uint64_t>(Rf_length(x)));
      stack.push_back({pending::pairlist_cells, x, nullptr, 0, 0});
      break;
    case CLOSXP:
      stack.push_back({pending::two_items, FORMALS(x), R_ClosureExpr(x), 0, 2});
      break;
    default:
      throw std::runtime_error(std::string("cannot take the checksum of an object of type ") +
                               Rf_type2char(TYPEOF(x)));
  }
}

}  // namespace

void add_stored_trees(SEXP x, checksum64& sum) {
  std::vector<pending> stack;
  for (bool more = true; more; more = next_child(stack, x)) {
    switch (TYPEOF(x)) {
      case NILSXP:
        sum.add_count(0);
        break;
      case VECSXP:
        sum.add_count(1);
        sum.add_count(static_cast<std::uint64_t>(XLENGTH(x)));
        stack.push_back({pending::vector_items, x, nullptr, 0, XLENGTH(x)});
        break;
      case STRSXP:
        add_strings(x, sum);
        break;
      default:
        throw std::runtime_error("stored trees must be lists of character vectors, not " +
                                 std::string(Rf_type2char(TYPEOF(x))));
    }
  }
}

void add_object(SEXP x, checksum64& sum) {
  std::vector<pending> stack;
  for (bool more = true; more; more = next_child(stack, x)) add_one(x, sum, stack);
}
