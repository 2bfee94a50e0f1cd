#include "model/copy_loop.h"

#include <chrono>
#include <vector>

double copy_loop_seconds(std::size_t N, int reps) {
  std::vector<double> from(N, 1.0), to(N, 0.0);
  double* __restrict__ a = from.data();
  double* __restrict__ b = to.data();
  for (std::size_t i = 0; i < N; ++i) b[i] = a[i];
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    a[static_cast<std::size_t>(r) % N] += 1.0;  // so that no copy can be skipped
    for (std::size_t i = 0; i < N; ++i) b[i] = a[i];
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The result depends on the copies, so they are not optimised away.
  volatile double sink = b[N / 2];
  (void)sink;
  return seconds;
}
