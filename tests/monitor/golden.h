// Golden files: the exact bytes of help texts and replies, in golden/.
#ifndef TESTS_MONITOR_GOLDEN_H
#define TESTS_MONITOR_GOLDEN_H

#include <gtest/gtest.h>

#include <string>

#include "files.h"

namespace wmd_test {

inline std::string golden(const std::string& name) {
  const std::string path = std::string(WMD_GOLDEN_DIR) + "/" + name;
  EXPECT_TRUE(sandbox::file_exists(path)) << path;
  return sandbox::read_file(path);
}

}  // namespace wmd_test

#endif
