/*
 * Bins a modifier's values by rank and locates a cutpoint's bin, so that left_of_cutpoint needs
 * the value itself only there.
 */
#include "model/value_bins.h"

#include <algorithm>

std::size_t bin_values(const double* z, std::size_t n, const int* by_value, std::uint16_t* bin,
                       double* low) {
  const std::size_t bins = std::min(n, kMaxValueBins);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t b = k * bins / n;
    const int i = by_value[k];
    if (k == 0 || (k - 1) * bins / n != b) low[b] = z[i];
    bin[i] = static_cast<std::uint16_t>(b);
  }
  return bins;
}

int cutpoint_bin(const double* low, std::size_t bins, double c) {
  // With low = {1, 3, 5} and c = 3 this is 1, so the cutpoint's bin is 0: bin 1 starts at 3, which
  // is not below c.
  const auto above = std::lower_bound(low, low + bins, c) - low;
  return above > 0 ? static_cast<int>(above - 1) : 0;
}
