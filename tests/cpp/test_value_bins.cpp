/*
 * Checks that bins can stand in for values when observations are split at a cutpoint, where c > z
 * means left. bin_values takes the observations in sorted order and fills the bin of each one and
 * the low value of each bin. cutpoint_bin then places a cutpoint among those lows, and
 * left_of_cutpoint picks the side. It receives the values as well as the bins, since one bin can
 * hold values from both sides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "model/value_bins.h"

namespace {

// Every observation's side of every cutpoint, told from its bin, is the side c > z gives:
// cutpoints at each value held, between values, below the smallest and above the largest.
void expect_sides_as_values_give(const std::vector<double>& z, const std::string& what) {
  SCOPED_TRACE(what);
  const std::size_t n = z.size();
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&z](int a, int b) { return z[a] < z[b]; });
  std::vector<std::uint16_t> bin(n);
  std::vector<double> low(std::min(n, kMaxValueBins));
  const std::size_t bins = bin_values(z.data(), n, order.data(), bin.data(), low.data());
  ASSERT_EQ(bins, std::min(n, kMaxValueBins));
  // Bins follow the values and none is empty.
  std::vector<std::size_t> count(bins, 0);
  for (std::size_t k = 0; k < n; ++k) {
    ++count[bin[order[k]]];
    if (k > 0) ASSERT_LE(bin[order[k - 1]], bin[order[k]]);
  }
  EXPECT_EQ(std::count(count.begin(), count.end(), 0u), 0);
  std::vector<double> cuts = {-std::numeric_limits<double>::infinity(), -1e300, 1e300,
                              std::numeric_limits<double>::infinity()};
  std::vector<double> sorted = z;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Limits the cutpoints tried: 1000 distinct values give a step of 3, while fewer than 600 are
  // all used.
  const std::size_t step = std::max<std::size_t>(1, sorted.size() / 300);
  for (std::size_t k = 0; k < sorted.size(); k += step) {
    cuts.push_back(sorted[k]);
    // The nearest double below the value: the value itself must still go right.
    cuts.push_back(std::nextafter(sorted[k], -1e308));
    if (k + 1 < sorted.size()) cuts.push_back(0.5 * (sorted[k] + sorted[k + 1]));
  }
  cuts.push_back(sorted.back());
  for (double c : cuts) {
    const int cut_bin = cutpoint_bin(low.data(), bins, c);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) wrong += left_of_cutpoint(bin[i], cut_bin, z[i], c) != (c > z[i]);
    ASSERT_EQ(wrong, 0u) << "cutpoint " << c;
  }
}

}  // namespace

TEST(ValueBins, SidesOfACutpointAreThoseOfTheValues) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  auto values = [&](std::size_t n, double levels) {
    std::vector<double> z(n);
    // With 7 levels the draws are 0, 1/7 and so on to 6/7; with 0 they stay continuous.
    for (double& v : z) v = levels > 0 ? std::floor(levels * unif(gen)) / levels : unif(gen);
    return z;
  };
  expect_sides_as_values_give({0.5}, "one value");
  expect_sides_as_values_give(values(5, 0), "five values");
  expect_sides_as_values_give(values(1000, 0), "fewer values than bins");
  expect_sides_as_values_give(values(1000, 7), "seven levels, fewer values than bins");
  expect_sides_as_values_give(values(200000, 0), "three values per bin");
  expect_sides_as_values_give(values(200000, 11), "eleven levels across many bins");
  // No bin may be empty, so this one value fills them all.
  expect_sides_as_values_give(std::vector<double>(70000, 2.0), "one level");
}
