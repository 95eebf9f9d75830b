/*
 * Runs the sandbox child when re-executed as one, else the tests.
 */
#include <gtest/gtest.h>

#include "sandbox/child.h"

int main(int argc, char** argv) {
  if (sandbox::ChildRequested()) sandbox::RunChild();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
