#include "model/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane {

void for_each_block(int blocks, int threads, const std::function<void(int, bool)>& work) {
  if (blocks <= 0) return;
  const int n_threads = std::max(1, std::min(threads, blocks));
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto run = [&](bool on_main) {
    try {
      for (int b = next++; b < blocks && !stop; b = next++) work(b, on_main);
    } catch (...) {
      std::lock_guard<std::mutex> guard(failure_lock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(n_threads - 1);
  try {
    for (int t = 1; t < n_threads; ++t) helpers.emplace_back(run, false);
  } catch (...) {
    // A thread the system would not start: the threads that did start share the blocks.
  }
  run(true);
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvane
