// The two steps of evaluating a tree at a block of rows all at once: every rule compares
// one column of the block with its cutpoint, giving the rows it sends left and right as
// bits (row r is bit r % 64 of word r / 64), and every leaf adds its value to the sums of
// the rows whose bits reach it. Written once in portable code and again for the
// processor's wide registers (AVX2, AVX-512), chosen at run time; all versions give the
// same bits and the same sums.
#ifndef QUORVANE_STORAGE_ROW_BITS_H
#define QUORVANE_STORAGE_ROW_BITS_H

#include <cstdint>

namespace quorvane {

/// Which instructions compare rows and select values.
enum class row_lanes { automatic, portable, avx2, avx512 };

/// Compare and add for 64 * words rows.
struct row_bit_kernels {
  /// lt and ge (unless null) get the rows with x < c and x >= c; rows where x or c is NaN
  /// get neither.
  void (*compare)(const double* x, double c, int words, uint64_t* lt, uint64_t* ge);
  /// fit[r] += values[l] for every row whose bit is set in bits[l], for l < leaves, in
  /// turn; rows in no set keep their sums.
  void (*add)(double* fit, const uint64_t* const* bits, const double* values, int leaves,
              int words);
  /// s[r] = (first ? 0 : s[r]) + w * z[r] for 64 * words rows: a product rounded, then a sum
  /// rounded (never fused), as the routing of a single row computes it.
  void (*add_product)(double* s, const double* z, int words, double w, bool first);
  row_lanes lanes;
};

/// The kernels of `lanes`: automatic picks the widest the processor runs, and a version it
/// cannot run (or that this build lacks) falls back to the next narrower one.
const row_bit_kernels& row_kernels(row_lanes lanes);

}  // namespace quorvane

#endif
