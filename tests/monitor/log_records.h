// Reading tavro_wmd's log in tests: each line with the time of every record
// cut out, so "[DEBUG] 2026-01-02 03:04:05.678 CMD: {}" reads "[DEBUG] CMD: {}".
#ifndef TESTS_MONITOR_LOG_RECORDS_H
#define TESTS_MONITOR_LOG_RECORDS_H

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace wmd_test {

inline constexpr const char* log_path = "/var/log/network/tavro_wmd.log";

inline std::vector<std::string> log_lines() {
  static const std::regex time(
      R"(\[(DEBUG|WARNING|ERROR)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  std::vector<std::string> lines;
  std::istringstream in(sandbox::read_file(log_path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::regex_replace(line, time, "[$1] "));
  }
  return lines;
}

inline bool logged(const std::string& line) {
  for (const auto& l : log_lines()) {
    if (l == line) return true;
  }
  return false;
}

// Lines that start with `prefix`, in order.
inline std::vector<std::string> logged_starting(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& l : log_lines()) {
    if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
  }
  return found;
}

}  // namespace wmd_test

#endif
