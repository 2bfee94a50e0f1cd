// Time spent in each kind of pass over the observations, for benchmarks: the passes that put
// a tree back and take the next out, the joint leaf draws' passes and the forming of the
// coefficients, fits and residuals from the trees; and the iterations themselves (after the
// warm start). Read by nothing in the chain.
#ifndef QUORVANE_SAMPLER_PASS_CLOCK_H
#define QUORVANE_SAMPLER_PASS_CLOCK_H

#include <chrono>

struct pass_clock {
  enum kind { tree_pass = 0, pair_pass = 1, forming = 2, iteration = 3, kinds = 4 };
  bool on = false;
  double seconds[kinds] = {0.0, 0.0, 0.0, 0.0};
  double passes[kinds] = {0.0, 0.0, 0.0, 0.0};
};

/// Adds the time from its construction to its destruction to one kind of pass (when the
/// clock is on).
class pass_timer {
 public:
  pass_timer(pass_clock& clock, pass_clock::kind kind) : clock_(clock), kind_(kind) {
    if (clock_.on) start_ = std::chrono::steady_clock::now();
  }
  ~pass_timer() {
    if (!clock_.on) return;
    clock_.seconds[kind_] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    clock_.passes[kind_] += 1.0;
  }
  pass_timer(const pass_timer&) = delete;
  pass_timer& operator=(const pass_timer&) = delete;

 private:
  pass_clock& clock_;
  pass_clock::kind kind_;
  std::chrono::steady_clock::time_point start_;
};

#endif
