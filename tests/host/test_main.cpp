// The entry of the 32-bit test programs, whose GoogleTest is built here: with the tests'
// precompiled headers it takes a fraction of the time of GoogleTest's own gtest_main.cc.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
