// The test runner: one embedded R session for the whole process, so that draws come from
// R's generator exactly as inside the package.
#include <RInside.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  RInside R(0, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
