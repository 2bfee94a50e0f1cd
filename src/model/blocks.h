// Observation blocks and the threads that run them. A chain with several threads splits its
// per-observation passes into tasks over fixed blocks of observations (or of a leaf's list)
// and spreads the tasks over the threads; sums are formed block by block and the blocks'
// partial sums added in block order, so the numbers never depend on the thread count.
// Workers only ever run core arithmetic: random draws, console output, interrupt checks and
// anything that calls R stay on the calling thread.
#ifndef QUORVANE_MODEL_BLOCKS_H
#define QUORVANE_MODEL_BLOCKS_H

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace quorvane {

/// Entries of a block: sums over a list of observations are formed over its positions
/// [0, kBlock), [kBlock, 2 kBlock), ... separately and then added in that order. A list of
/// at most kBlock entries is summed exactly as a single sweep sums it. A multiple of 4, so
/// blocks of the observations keep the passes' widest lanes whole.
constexpr std::size_t kBlock = 4096;

/// Work (observations) below which a pass stays on the calling thread: starting a thread
/// costs about as much as this many observations.
constexpr std::size_t kMinThreadWork = 32768;

/// Number of blocks of a list of n entries.
inline std::size_t blocks_of(std::size_t n) { return (n + kBlock - 1) / kBlock; }

/// One block of one of several lists: entries [from, from + size) of list `list`.
struct list_block {
  std::size_t list;
  std::size_t from;
  std::size_t size;
};

/// Appends the blocks of list `list` of n entries: blocks of kBlock entries when `blocked`,
/// else the whole list as one block (an empty list has none).
inline void add_list_blocks(std::vector<list_block>& out, std::size_t list, std::size_t n,
                            bool blocked) {
  const std::size_t step = blocked ? kBlock : n;
  for (std::size_t from = 0; from < n; from += step) {
    out.push_back({list, from, n - from < step ? n - from : step});
  }
}

/// The threads of one chain and whether its sums are formed in blocks. threads == 0 keeps
/// the single-sweep sums of the plain chain (and one thread); threads >= 1 sums in blocks.
class block_threads {
 public:
  explicit block_threads(int threads = 0) : threads_(threads < 1 ? 1 : threads), blocked_(threads >= 1) {}

  int threads() const { return threads_; }
  bool blocked() const { return blocked_; }

  /// Calls task(k) for every k in [0, tasks), in contiguous runs of k, one run per thread
  /// (the calling thread takes the first), once `work` observations make threads worth
  /// starting; else all on the calling thread, in order. Tasks must write disjoint memory.
  /// All threads finish before it returns; an exception thrown by a task is rethrown here,
  /// that of the lowest-numbered run that threw.
  template <class Task>
  void run(std::size_t tasks, std::size_t work, const Task& task) const;

 private:
  int threads_;
  bool blocked_;
};

template <class Task>
void block_threads::run(std::size_t tasks, std::size_t work, const Task& task) const {
  std::size_t t = static_cast<std::size_t>(threads_);
  if (t > tasks) t = tasks;
  if (t > work / kMinThreadWork) t = work / kMinThreadWork;
  if (t <= 1) {
    for (std::size_t k = 0; k < tasks; ++k) task(k);
    return;
  }
  std::vector<std::exception_ptr> errors(t);
  const auto run_share = [&](std::size_t w) {
    try {
      for (std::size_t k = tasks * w / t, end = tasks * (w + 1) / t; k < end; ++k) task(k);
    } catch (...) {
      errors[w] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(t - 1);
  try {
    for (std::size_t w = 1; w < t; ++w) workers.emplace_back(run_share, w);
  } catch (...) {
    // A thread that cannot start: its share runs here instead, after the calling thread's.
    for (std::size_t w = workers.size() + 1; w < t; ++w) run_share(w);
  }
  run_share(0);
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace quorvane

#endif
