// main() of the bus's test programs: a private bus folder for this process,
// then GoogleTest. The bus needs no mount namespace: HALYARD_BUS_DIR points
// it at the private folder, and no daemon's fixed path is touched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "large_blocks.h"

int main(int argc, char** argv) {
  // As the daemons run: what the crowd tests measure is then what they hold.
  common::hand_back_large_blocks();
  char pattern[] = "/tmp/halyard-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) {
    std::perror("cannot make a bus folder");
    return 2;
  }
  const std::string dir = std::string(pattern) + "/bus";
  // Set before any thread starts: getenv() elsewhere never races with it.
  setenv("HALYARD_BUS_DIR", dir.c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (std::system(("rm -rf " + std::string(pattern)).c_str()) != 0) std::fputs("cannot remove the bus folder\n", stderr);
  return rc;
}
