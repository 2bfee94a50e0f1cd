// A plain copy loop over the observations: the yardstick the benchmarks hold the sampler's
// passes against (bytes moved per second).
#ifndef QUORVANE_MODEL_COPY_LOOP_H
#define QUORVANE_MODEL_COPY_LOOP_H

#include <cstddef>

/// Seconds for `reps` copies of N doubles from one array to another (each copy reads and
/// writes 16 bytes per element), the elements split evenly over `threads` threads, after a
/// copy that is not timed.
double copy_loop_seconds(std::size_t N, int reps, int threads);

#endif
