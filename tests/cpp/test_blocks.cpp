#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/blocks.h"

namespace {

using quorvane::block_threads;
using quorvane::kBlock;
using quorvane::kMinThreadWork;

TEST(BlockThreads, ListsSplitIntoBlocksOfFixedSize) {
  struct list_case {
    std::size_t n;
    bool blocked;
    std::vector<std::size_t> sizes;
  };
  const std::vector<list_case> cases = {
      {0, true, {}},
      {0, false, {}},
      {kBlock, true, {kBlock}},
      {2 * kBlock + 5, true, {kBlock, kBlock, 5}},
      {2 * kBlock + 5, false, {2 * kBlock + 5}},
  };
  for (const list_case& c : cases) {
    std::vector<quorvane::list_block> blocks;
    quorvane::add_list_blocks(blocks, 7, c.n, c.blocked);
    ASSERT_EQ(blocks.size(), c.sizes.size()) << c.n;
    std::size_t from = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      EXPECT_EQ(blocks[k].list, 7u);
      EXPECT_EQ(blocks[k].from, from);
      EXPECT_EQ(blocks[k].size, c.sizes[k]);
      from += blocks[k].size;
    }
  }
}

// Every task runs once, on several threads once the work is large enough.
TEST(BlockThreads, RunsEveryTaskOnceOverTheThreads) {
  for (int threads : {1, 2, 4}) {
    for (std::size_t work : {kMinThreadWork - 1, 8 * kMinThreadWork}) {
      const std::size_t tasks = 37;
      std::vector<int> runs(tasks, 0);
      std::vector<std::thread::id> ran_on(tasks);
      block_threads(threads).run(tasks, work, [&](std::size_t k) {
        runs[k] += 1;
        ran_on[k] = std::this_thread::get_id();
      });
      EXPECT_EQ(runs, std::vector<int>(tasks, 1));
      // The first run is the calling thread's; later runs are other threads' when threaded.
      EXPECT_EQ(ran_on.front(), std::this_thread::get_id());
      const bool threaded = threads > 1 && work >= 2 * kMinThreadWork;
      EXPECT_EQ(ran_on.back() != std::this_thread::get_id(), threaded)
          << threads << " threads, work " << work;
    }
  }
}

// An exception in a worker comes back to the caller after every thread has finished; of
// several, that of the earliest run.
TEST(BlockThreads, RethrowsAWorkersExceptionOnTheCallingThread) {
  const std::size_t tasks = 8;
  std::atomic<int> finished{0};
  try {
    block_threads(4).run(tasks, 8 * kMinThreadWork, [&](std::size_t k) {
      if (k == 3) throw std::runtime_error("task 3 failed");
      if (k == 7) throw std::runtime_error("task 7 failed");
      ++finished;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "task 3 failed");
  }
  // Runs of two tasks each: 0-1, 2-3 (stops at 3), 4-5, 6-7 (stops at 7).
  EXPECT_EQ(finished.load(), 6);
}

TEST(BlockThreads, ZeroThreadsKeepsSingleSweepSums) {
  EXPECT_FALSE(block_threads(0).blocked());
  EXPECT_EQ(block_threads(0).threads(), 1);
  EXPECT_TRUE(block_threads(1).blocked());
  EXPECT_EQ(block_threads(3).threads(), 3);
}

}  // namespace
