// Work split into numbered blocks and spread over threads. Which thread takes a block
// never changes what the block computes, so a result built from blocks that write to
// their own places is the same for every number of threads.
#ifndef QUORVANE_MODEL_PARALLEL_H
#define QUORVANE_MODEL_PARALLEL_H

#include <functional>

namespace quorvane {

/// Calls work(b, on_main) once for every block b in 0..blocks-1, on `threads` threads
/// (the calling one included, at most one per block), handing blocks out to threads as
/// they become free. Only the calling thread gets on_main true: it alone may
/// call back into the host (interrupt checks, console). Blocks not started when work
/// throws are skipped; the first exception thrown, on any thread, is rethrown here after
/// every thread has finished.
void for_each_block(int blocks, int threads, const std::function<void(int, bool)>& work);

}  // namespace quorvane

#endif
