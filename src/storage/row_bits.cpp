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
      g |= static_cast<uint64_t>(x[i] >= c) << i;
    }
    lt[w] = l;
    ge[w] = g;
  }
}

void add_portable(double* fit, const uint64_t* bits, int words, double v) {
  for (int w = 0; w < words; ++w, fit += 64) {
    const uint64_t b = bits[w];
    if (b == 0) continue;
    for (int i = 0; i < 64; ++i) {
      if ((b >> i) & 1) fit[i] += v;
    }
  }
}

void add_product_portable(double* s, const double* z, int words, double w) {
  for (int r = 0; r < 64 * words; ++r) s[r] += w * z[r];
}

#ifdef QUORVANE_ROW_LANES

// Also the AVX-512 version: its instruction set has fused multiply-adds, which the
// compiler could otherwise form from a product and a sum.
[[gnu::target("avx2")]] void add_product_avx2(double* s, const double* z, int words,
                                              double w) {
  const __m256d weight = _mm256_set1_pd(w);
  for (int r = 0; r < 64 * words; r += 4) {
    const __m256d product = _mm256_mul_pd(weight, _mm256_loadu_pd(z + r));
    _mm256_storeu_pd(s + r, _mm256_add_pd(_mm256_loadu_pd(s + r), product));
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
      l |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(v, cut, _CMP_LT_OQ))) << i;
      g |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(v, cut, _CMP_GE_OQ))) << i;
    }
    lt[w] = l;
    ge[w] = g;
  }
}

// Lane masks of the 16 patterns of four bits.
struct quad_masks {
  alignas(32) int64_t lanes[16][4];
  quad_masks() {
    for (int b = 0; b < 16; ++b) {
      for (int i = 0; i < 4; ++i) lanes[b][i] = ((b >> i) & 1) ? -1 : 0;
    }
  }
};
const quad_masks kQuadMasks;

// Every lane adds; the sums of the rows whose bit is set replace the old ones.
[[gnu::target("avx2")]] void add_avx2(double* fit, const uint64_t* bits, int words, double v) {
  const __m256d term = _mm256_set1_pd(v);
  for (int w = 0; w < words; ++w, fit += 64) {
    const uint64_t b = bits[w];
    if (b == 0) continue;
    for (int i = 0; i < 64; i += 4) {
      const __m256d mask = _mm256_load_pd(
          reinterpret_cast<const double*>(kQuadMasks.lanes[(b >> i) & 15]));
      const __m256d old = _mm256_loadu_pd(fit + i);
      _mm256_storeu_pd(fit + i, _mm256_blendv_pd(old, _mm256_add_pd(old, term), mask));
    }
  }
}

[[gnu::target("avx512f")]] void compare_avx512(const double* x, double c, int words,
                                               uint64_t* lt, uint64_t* ge) {
  const __m512d cut = _mm512_set1_pd(c);
  for (int w = 0; w < words; ++w, x += 64) {
    uint64_t l = 0, g = 0;
    for (int i = 0; i < 64; i += 8) {
      const __m512d v = _mm512_loadu_pd(x + i);
      l |= static_cast<uint64_t>(_mm512_cmp_pd_mask(v, cut, _CMP_LT_OQ)) << i;
      g |= static_cast<uint64_t>(_mm512_cmp_pd_mask(v, cut, _CMP_GE_OQ)) << i;
    }
    lt[w] = l;
    ge[w] = g;
  }
}

[[gnu::target("avx512f")]] void add_avx512(double* fit, const uint64_t* bits, int words,
                                           double v) {
  const __m512d term = _mm512_set1_pd(v);
  for (int w = 0; w < words; ++w, fit += 64) {
    const uint64_t b = bits[w];
    if (b == 0) continue;
    for (int i = 0; i < 64; i += 8) {
      const __mmask8 k = static_cast<__mmask8>(b >> i);
      const __m512d old = _mm512_loadu_pd(fit + i);
      _mm512_storeu_pd(fit + i, _mm512_mask_add_pd(old, k, old, term));
    }
  }
}

#endif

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
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  static const bool has_avx512 = __builtin_cpu_supports("avx512f");
  if (lanes == row_lanes::automatic) lanes = row_lanes::avx512;
  if (lanes == row_lanes::avx512 && has_avx512) return kAvx512;
  if (lanes != row_lanes::portable && has_avx2) return kAvx2;
#else
  (void)lanes;
#endif
  return kPortable;
}

}  // namespace quorvane
