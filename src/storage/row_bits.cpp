/*
 * Implements three row kernels (compare, masked add, weighted add) in portable, AVX2 and AVX-512
 * form, and picks a table of them from the requested width and what the processor reports.
 * Comparison produces 64-bit words, one bit per row, and the masked add consumes words of that
 * layout to decide which sums change. The kernels work on whole blocks of 64 rows, so arrays must
 * be padded to that length, and they keep no state between calls.
 */
#include "storage/row_bits.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define QUORVANE_ROW_LANES 1
#include <immintrin.h>
#endif

namespace quorvane {

namespace {

void compare_portable(const double* x, double c, int words, uint64_t* lt, uint64_t* ge) {
  for (int w = 0; w < words; ++w, x += 64) {
    uint64_t l = 0, g = 0;
    for (int i = 0; i < 64; ++i) {
      l |= static_cast<uint64_t>(x[i] < c) << i;
      // Computed on its own rather than as the complement of l, because a NaN must set neither
      // bit.
      g |= static_cast<uint64_t>(x[i] >= c) << i;
    }
    lt[w] = l;
    if (ge) ge[w] = g;
  }
}

void add_portable(double* fit, const uint64_t* const* bits, const double* values, int leaves,
                  int words) {
  for (int l = 0; l < leaves; ++l) {
    for (int w = 0; w < words; ++w) {
      const uint64_t b = bits[l][w];
      if (b == 0) continue;
      for (int i = 0; i < 64; ++i) {
        // Bit 5 of word 1, for example, adds to fit[69].
        if ((b >> i) & 1) fit[64 * w + i] += values[l];
      }
    }
  }
}

void add_product_portable(double* s, const double* z, int words, double w, bool first) {
  // When first is set, s is not read, so it may hold anything beforehand.
  for (int r = 0; r < 64 * words; ++r) s[r] = (first ? 0.0 : s[r]) + w * z[r];
}

#ifdef QUORVANE_ROW_LANES

// Also the AVX-512 version: its instruction set has fused multiply-adds, which the
// compiler could otherwise form from a product and a sum.
[[gnu::target("avx2")]] void add_product_avx2(double* s, const double* z, int words, double w,
                                              bool first) {
  const __m256d weight = _mm256_set1_pd(w);
  // 64 * words is a multiple of 4, so no rows are left over for a scalar tail.
  for (int r = 0; r < 64 * words; r += 4) {
    const __m256d product = _mm256_mul_pd(weight, _mm256_loadu_pd(z + r));
    const __m256d sum = first ? _mm256_setzero_pd() : _mm256_loadu_pd(s + r);
    _mm256_storeu_pd(s + r, _mm256_add_pd(sum, product));
  }
}

// _CMP_LT_OQ and _CMP_GE_OQ are false for unordered operands, as < and >= are.
[[gnu::target("avx2")]] void compare_avx2(const double* x, double c, int words, uint64_t* lt,
                                          uint64_t* ge) {
  const __m256d cut = _mm256_set1_pd(c);
  for (int w = 0; w < words; ++w, x += 64) {
    uint64_t l = 0, g = 0;
    for (int i = 0; i < 64; i += 4) {
      const __m256d v = _mm256_loadu_pd(x + i);
      // movemask packs the four lane results into bits 0 to 3, and the shift moves them to their
      // rows: at i = 8, lanes 0 and 3 being true gives 9, which sets bits 8 and 11.
      l |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(v, cut, _CMP_LT_OQ))) << i;
      if (ge) {
        g |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(v, cut, _CMP_GE_OQ))) << i;
      }
    }
    lt[w] = l;
    if (ge) ge[w] = g;
  }
}

// Lane masks of the 16 patterns of four bits.
struct quad_masks {
  // The aligned load in add_avx2 needs the 32-byte alignment. An entry of -1 has its sign bit set,
  // which is what the blend tests.
  alignas(32) int64_t lanes[16][4];
  quad_masks() {
    for (int b = 0; b < 16; ++b) {
      for (int i = 0; i < 4; ++i) lanes[b][i] = ((b >> i) & 1) ? -1 : 0;
    }
  }
};
const quad_masks kQuadMasks;

// 32 rows at a time in eight registers, every leaf in turn: each lane adds, and the sums of
// the rows whose bit is set replace the old ones.
[[gnu::target("avx2")]] void add_avx2(double* fit, const uint64_t* const* bits,
                                      const double* values, int leaves, int words) {
  // Each word serves two parts: part 5 covers rows 160 to 191, the upper half of word 2.
  for (int part = 0; part < 2 * words; ++part) {
    double* f = fit + 32 * part;
    __m256d acc[8];
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) acc[g] = _mm256_loadu_pd(f + 4 * g);
    for (int l = 0; l < leaves; ++l) {
      const uint64_t b = bits[l][part / 2] >> (32 * (part % 2));
      // For an even part the upper half of the word is still in b, so only the low 32 bits are
      // tested.
      if ((b & 0xffffffffu) == 0) continue;
      const __m256d term = _mm256_set1_pd(values[l]);
#pragma GCC unroll 8
      for (int g = 0; g < 8; ++g) {
        // Group g uses bits 4g to 4g + 3: if b is 0xA0, group 1 gets pattern 10, which selects
        // lanes 1 and 3, that is rows 5 and 7 of this part.
        const __m256d mask = _mm256_load_pd(
            reinterpret_cast<const double*>(kQuadMasks.lanes[(b >> (4 * g)) & 15]));
        // Blending leaves unselected rows bit for bit as they were; adding a zero to them instead
        // would turn -0.0 into 0.0.
        acc[g] = _mm256_blendv_pd(acc[g], _mm256_add_pd(acc[g], term), mask);
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) _mm256_storeu_pd(f + 4 * g, acc[g]);
  }
}

[[gnu::target("avx512f")]] void compare_avx512(const double* x, double c, int words,
                                               uint64_t* lt, uint64_t* ge) {
  const __m512d cut = _mm512_set1_pd(c);
  for (int w = 0; w < words; ++w, x += 64) {
    uint64_t l = 0, g = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 64; i += 8) {
      const __m512d v = _mm512_loadu_pd(x + i);
      // Each comparison yields an eight-bit mask directly, so bits i to i + 7 are filled in one
      // step.
      l |= static_cast<uint64_t>(_mm512_cmp_pd_mask(v, cut, _CMP_LT_OQ)) << i;
      if (ge) g |= static_cast<uint64_t>(_mm512_cmp_pd_mask(v, cut, _CMP_GE_OQ)) << i;
    }
    lt[w] = l;
    if (ge) ge[w] = g;
  }
}

// 64 rows at a time in eight registers, every leaf in turn.
[[gnu::target("avx512f")]] void add_avx512(double* fit, const uint64_t* const* bits,
                                           const double* values, int leaves, int words) {
  for (int w = 0; w < words; ++w) {
    double* f = fit + 64 * w;
    __m512d acc[8];
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) acc[g] = _mm512_loadu_pd(f + 8 * g);
    for (int l = 0; l < leaves; ++l) {
      const uint64_t b = bits[l][w];
      if (b == 0) continue;
      const __m512d term = _mm512_set1_pd(values[l]);
#pragma GCC unroll 8
      for (int g = 0; g < 8; ++g) {
        // The cast keeps just the eight bits of group g, and lanes whose bit is clear copy the
        // first argument, the old sum.
        acc[g] = _mm512_mask_add_pd(acc[g], static_cast<__mmask8>(b >> (8 * g)), acc[g], term);
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) _mm512_storeu_pd(f + 8 * g, acc[g]);
  }
}

#endif

// The last field names the version actually chosen, so a caller can tell when its request fell
// back.
const row_bit_kernels kPortable{compare_portable, add_portable, add_product_portable,
                                row_lanes::portable};
#ifdef QUORVANE_ROW_LANES
const row_bit_kernels kAvx2{compare_avx2, add_avx2, add_product_avx2, row_lanes::avx2};
const row_bit_kernels kAvx512{compare_avx512, add_avx512, add_product_avx2,
                              row_lanes::avx512};
#endif

}  // namespace

const row_bit_kernels& row_kernels(row_lanes lanes) {
#ifdef QUORVANE_ROW_LANES
  // The processor is queried on the first call only; later calls reuse the answers.
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  static const bool has_avx512 = __builtin_cpu_supports("avx512f");
  // Automatic becomes a request for the widest version and then falls through the same tests. A
  // request for avx2 never yields avx512, and one for avx512 on a processor with only AVX2 gets
  // kAvx2.
  if (lanes == row_lanes::automatic) lanes = row_lanes::avx512;
  if (lanes == row_lanes::avx512 && has_avx512) return kAvx512;
  if (lanes != row_lanes::portable && has_avx2) return kAvx2;
#else
  (void)lanes;
#endif
  return kPortable;
}

}  // namespace quorvane
