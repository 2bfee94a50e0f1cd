// Values of a modifier in 16-bit bins: observations in increasing value fall into at most
// 65,536 bins of (nearly) equal counts, so that a pass over all observations can tell which
// side of a cutpoint each lies on from two bytes, reading the value itself only in the one
// bin the cutpoint falls into.
#ifndef QUORVANE_MODEL_VALUE_BINS_H
#define QUORVANE_MODEL_VALUE_BINS_H

#include <cstddef>
#include <cstdint>

/// Most bins a modifier's values take.
constexpr std::size_t kMaxValueBins = std::size_t{1} << 16;

/// Bins of the n values z (none missing), given the observations in increasing value
/// (by_value, ties in any order): the observation of rank k goes to bin k * B / n with
/// B = min(n, kMaxValueBins), so that a larger value never has a smaller bin and no bin is
/// empty. Writes bin[i] for every observation and low[b], the smallest value of bin b, for
/// b < B; returns B.
std::size_t bin_values(const double* z, std::size_t n, const int* by_value, std::uint16_t* bin,
                       double* low);

/// The bin the cutpoint c falls into: the last whose smallest value lies below c, or bin 0
/// when none does. Observations in lower bins lie below c, those in higher bins at or above.
int cutpoint_bin(const double* low, std::size_t bins, double c);

/// Whether c sends an observation left (c > z) from its bin, reading its value z only in the
/// cutpoint's bin.
inline bool left_of_cutpoint(int bin, int cut_bin, double z, double c) {
  return bin < cut_bin || (bin == cut_bin && c > z);
}

#endif
