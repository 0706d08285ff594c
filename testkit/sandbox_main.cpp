#include <gtest/gtest.h>

#include "sandbox.h"

#ifndef SANDBOX_OWN_NETWORK
#define SANDBOX_OWN_NETWORK 0
#endif

int main(int argc, char** argv) {
  // Before GoogleTest or anything else starts a thread: unshare needs a
  // single-threaded process.
  sandbox::enter(SANDBOX_OWN_NETWORK != 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
