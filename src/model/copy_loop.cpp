/*
 * Times repeated array copies split over newly started threads, which are joined before each copy
 * ends, so the time includes starting them.
 */
#include "model/copy_loop.h"

#include <chrono>
#include <thread>
#include <vector>

namespace {

void copy_range(const double* __restrict__ a, double* __restrict__ b, std::size_t from,
                std::size_t to) {
  for (std::size_t i = from; i < to; ++i) b[i] = a[i];
}

}  // namespace

double copy_loop_seconds(std::size_t N, int reps, int threads) {
  std::vector<double> from(N, 1.0), to(N, 0.0);
  double* a = from.data();
  double* b = to.data();
  const std::size_t T = threads < 1 ? 1 : static_cast<std::size_t>(threads);
  const auto copy = [&] {
    std::vector<std::thread> others;
    for (std::size_t t = 1; t < T; ++t) {
      // Neighbouring parts share a bound, so no element is missed or copied twice: N = 10 and T =
      // 3 give [0, 3), [3, 6) and [6, 10).
      others.emplace_back(copy_range, a, b, N * t / T, N * (t + 1) / T);
    }
    copy_range(a, b, 0, N / T);
    for (std::thread& t : others) t.join();
  };
  copy();
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    // Needs N >= 1, since a remainder by zero is undefined.
    a[static_cast<std::size_t>(r) % N] += 1.0;  // so that no copy can be skipped
    copy();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  volatile double sink = b[N / 2];  // the copies' result is used
  (void)sink;
  return seconds;
}
