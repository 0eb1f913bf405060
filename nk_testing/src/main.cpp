// main of every test binary: a child entry point when the command line names one, else the tests.
#include <gtest/gtest.h>

#include "nk_testing/child_entry.hpp"

int main(int argc, char** argv) {
  if (const auto status = nk_testing::run_child_entry(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
