/*
 * Keeps the oneTBB arena behind a shared_ptr<void>, so blocks.h needs no oneTBB header.
 */
#include "model/blocks.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quorvane {

block_threads::block_threads(int threads)
    : threads_(threads < 1 ? 1 : threads), blocked_(threads >= 1) {
  if (threads_ > 1) arena_ = std::make_shared<tbb::task_arena>(threads_);
}

void block_threads::run_ranges(
    std::size_t tasks, const std::function<void(std::size_t, std::size_t)>& range) const {
  // The cast needs a non-null arena_, which exists only when threads_ > 1; run loops on the
  // calling thread otherwise.
  auto& arena = *static_cast<tbb::task_arena*>(arena_.get());
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tasks),
                      [&](const tbb::blocked_range<std::size_t>& r) { range(r.begin(), r.end()); });
  });
}

}  // namespace quorvane
