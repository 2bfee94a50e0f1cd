// Runs code that may fail, keeping both what it printed and the error it raised.
#ifndef QUORVANE_TESTS_CAPTURE_ERROR_H
#define QUORVANE_TESTS_CAPTURE_ERROR_H

#include <exception>
#include <string>

#include "r_session.h"

namespace test_r {

struct outcome {
  std::string console;  // every line printed, each ended by "\n"
  bool threw = false;
  std::string error;  // what() of the exception, when one was raised
};

/// Runs f with the console captured; an exception is caught and recorded, not rethrown.
template <typename F>
outcome run_capturing(F f) {
  outcome o;
  o.console = capture_console([&] {
    try {
      f();
    } catch (const std::exception& e) {
      o.threw = true;
      o.error = e.what();
    }
  });
  return o;
}

}  // namespace test_r

#endif
