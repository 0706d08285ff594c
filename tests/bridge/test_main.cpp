#include <gtest/gtest.h>
#include <sys/stat.h>

#include "close_on_exec.h"
#include "sandbox.h"

int main(int argc, char** argv) {
  // Whatever the test run was started with stays out of the daemon, so what
  // the management script inherits is what the daemon passed on.
  common::mark_all_close_on_exec();
  sandbox::enter();
  // The daemon inherits it: files it creates with 0644 keep exactly that.
  umask(022);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
