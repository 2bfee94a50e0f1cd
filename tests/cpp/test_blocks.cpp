/*
 * Checks how lists are cut into blocks and how a pass of numbered tasks is spread over threads.
 * The block tests compare list number, offset and size with hand-written splits. The pass tests
 * vary the thread count and the stated amount of work around kMinThreadWork, then look at which
 * tasks ran, where, and what reached the caller.
 */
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
    // Blocks must be contiguous: with 2 * kBlock + 5 elements the expected offsets are 0, kBlock
    // and 2 * kBlock.
    std::size_t from = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      EXPECT_EQ(blocks[k].list, 7u);
      EXPECT_EQ(blocks[k].from, from);
      EXPECT_EQ(blocks[k].size, c.sizes[k]);
      from += blocks[k].size;
    }
  }
}

// Every task runs exactly once, whether the work is handed to other threads or not.
TEST(BlockThreads, RunsEveryTaskOnce) {
  for (int threads : {1, 2, 4}) {
    for (std::size_t work : {kMinThreadWork - 1, 8 * kMinThreadWork}) {
      const std::size_t tasks = 37;
      // Atomic counters, since tasks may run on several threads at once; 37 tasks do not divide
      // evenly among 2 or 4.
      std::vector<std::atomic<int>> runs(tasks);
      block_threads(threads).run(tasks, work, [&](std::size_t k) { runs[k] += 1; });
      for (std::size_t k = 0; k < tasks; ++k) {
        EXPECT_EQ(runs[k].load(), 1) << "task " << k << ", " << threads << " threads";
      }
    }
  }
}

// Small passes stay on the calling thread, in order.
TEST(BlockThreads, SmallWorkRunsInOrderOnTheCallingThread) {
  // A plain vector suffices without a lock only because each task is expected on the calling
  // thread.
  std::vector<std::size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  block_threads(4).run(5, kMinThreadWork - 1, [&](std::size_t k) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(k);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// An exception in a task, on whichever thread, comes back to the caller once the pass has
// stopped.
TEST(BlockThreads, RethrowsATasksExceptionOnTheCallingThread) {
  for (int threads : {1, 4}) {
    try {
      block_threads(threads).run(64, 8 * kMinThreadWork, [&](std::size_t k) {
        if (k == 41) throw std::runtime_error("task 41 failed");
      });
      // Reached only if run returns normally; FAIL then leaves the test without trying further
      // thread counts.
      FAIL() << "no exception with " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "task 41 failed");
    }
  }
}

TEST(BlockThreads, ZeroThreadsKeepsSingleSweepSums) {
  // Zero still reports one thread but turns blocks off, whereas one thread keeps them on.
  EXPECT_FALSE(block_threads(0).blocked());
  EXPECT_EQ(block_threads(0).threads(), 1);
  EXPECT_TRUE(block_threads(1).blocked());
  EXPECT_EQ(block_threads(3).threads(), 3);
}

}  // namespace
