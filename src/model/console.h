// Console output and interrupt checks for the core. The implementations live in the
// host layer, so nothing in the core talks to R's console directly.
#ifndef QUORVANE_MODEL_CONSOLE_H
#define QUORVANE_MODEL_CONSOLE_H

#include <ostream>

namespace quorvane {

/// The stream that writes to R's console; end lines with std::endl (newline and flush).
std::ostream& console();

/// Returns when no interrupt is pending; otherwise throws the host's interrupt exception,
/// which the routine frame hands to R as an ordinary user interrupt.
void check_user_interrupt();

}  // namespace quorvane

#endif
