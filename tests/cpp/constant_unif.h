// R's uniform generator replaced, for the lifetime of an object, by one that always returns
// 0.25 (tests/cpp/constant_unif.cpp).
#ifndef QUORVANE_TESTS_CONSTANT_UNIF_H
#define QUORVANE_TESTS_CONSTANT_UNIF_H

#include <string>

#include "r_session.h"

namespace test_r {

class constant_uniforms {
 public:
  constant_uniforms() {
    run(std::string("dyn.load('") + CONSTANT_UNIF_LIB + "'); RNGkind('user-supplied')");
  }
  ~constant_uniforms() {
    run(std::string("RNGkind('Mersenne-Twister'); dyn.unload('") + CONSTANT_UNIF_LIB + "')");
  }
  constant_uniforms(const constant_uniforms&) = delete;
  constant_uniforms& operator=(const constant_uniforms&) = delete;
};

}  // namespace test_r

#endif
