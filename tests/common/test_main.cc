/*
 * Runs a requested child mode and returns its exit code, otherwise the tests.
 */
#include <gmock/gmock.h>

#include "tests/common/child.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zorva::testing::RunChildModeIfRequested(argc, argv, exit_code)) return exit_code;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
