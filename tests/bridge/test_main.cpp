#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "sandbox.h"

namespace {

// Whatever the test run was started with stays out of the daemon, so what
// the management script inherits is what the daemon passed on.
void close_inherited_descriptors() {
  std::vector<int> inherited;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != dirfd(dir)) inherited.push_back(fd);
    }
    closedir(dir);
  }
  for (int fd : inherited) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  close_inherited_descriptors();
  sandbox::enter();
  // The daemon inherits it: files it creates with 0644 keep exactly that.
  umask(022);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
