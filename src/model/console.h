// Console output and interrupt checks for the core. The implementations live in the
// host layer, so nothing in the core talks to R's console directly.
#ifndef QUORVANE_MODEL_CONSOLE_H
#define QUORVANE_MODEL_CONSOLE_H

#include <chrono>
#include <ostream>

namespace quorvane {

/// The stream that writes to R's console; end lines with std::endl (newline and flush).
std::ostream& console();

/// Returns when no interrupt is pending; otherwise throws the host's interrupt exception,
/// which the routine frame hands to R as an ordinary user interrupt.
void check_user_interrupt();

/// Looks for an interrupt when a tenth of a second or more has passed since the last look.
/// Reading the clock costs far less than a tree update, so long computations call it at
/// every step and stay stoppable within a fraction of a second, whatever they print.
class interrupt_poll {
 public:
  void operator()() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    check_user_interrupt();
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace quorvane

#endif
