// Observation blocks and the threads that run them. A chain with several threads splits its
// per-observation passes into tasks over fixed blocks of observations (or of a leaf's list)
// and spreads the tasks over the threads; sums are formed block by block and the blocks'
// partial sums added in block order, so the numbers never depend on the thread count.
// Workers only ever run core arithmetic: random draws, console output, interrupt checks and
// anything that calls R stay on the calling thread.
#ifndef QUORVANE_MODEL_BLOCKS_H
#define QUORVANE_MODEL_BLOCKS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quorvane {

/// Entries of a block: sums over a list of observations are formed over its positions
/// [0, kBlock), [kBlock, 2 kBlock), ... separately and then added in that order. A list of
/// at most kBlock entries is summed exactly as a single sweep sums it. A multiple of 4, so
/// blocks of the observations keep the passes' widest lanes whole.
constexpr std::size_t kBlock = 4096;

/// Work (observations) below which a pass stays on the calling thread: handing blocks to
/// other threads costs about as much as this many observations.
constexpr std::size_t kMinThreadWork = 16384;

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
/// The threads are oneTBB's, in an arena of `threads` slots (the calling thread's included)
/// kept for the chain: blocks are handed out by work stealing, so a worker the machine
/// leaves waiting holds up no more than the block it has taken.
class block_threads {
 public:
  explicit block_threads(int threads = 0);

  int threads() const { return threads_; }
  bool blocked() const { return blocked_; }

  /// Calls task(k) for every k in [0, tasks), spread over the threads once `work`
  /// observations make that worth it, else in order on the calling thread. Tasks must write
  /// disjoint memory and must not call R. All tasks have finished when it returns; an
  /// exception thrown by a task ends the others early and is rethrown here.
  template <class Task>
  void run(std::size_t tasks, std::size_t work, const Task& task) const {
    if (threads_ == 1 || tasks < 2 || work < kMinThreadWork) {
      for (std::size_t k = 0; k < tasks; ++k) task(k);
      return;
    }
    run_ranges(tasks, [&task](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) task(k);
    });
  }

 private:
  void run_ranges(std::size_t tasks,
                  const std::function<void(std::size_t, std::size_t)>& range) const;

  int threads_;
  bool blocked_;
  std::shared_ptr<void> arena_;  // the oneTBB arena when threads_ > 1 (model/blocks.cpp)
};

}  // namespace quorvane

#endif
