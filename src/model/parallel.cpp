#include "model/parallel.h"

#include <algorithm>
#include <thread>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quorvane {

// The blocks run in an arena of oneTBB, the library behind a chain's threads too: the
// calling thread takes blocks like the workers do, and an exception thrown by a block
// cancels the blocks not yet started and reaches the caller once the others have ended.
void for_each_block(int blocks, int threads, const std::function<void(int, bool)>& work) {
  if (blocks <= 0) return;
  const int n_threads = std::max(1, std::min(threads, blocks));
  if (n_threads == 1) {
    for (int b = 0; b < blocks; ++b) work(b, true);
    return;
  }
  const std::thread::id caller = std::this_thread::get_id();
  tbb::task_arena arena(n_threads);
  arena.execute([&] {
    tbb::parallel_for(0, blocks, [&](int b) { work(b, std::this_thread::get_id() == caller); });
  });
}

}  // namespace quorvane
