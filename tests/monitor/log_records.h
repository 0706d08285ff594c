// Reading tavro_wmd's log in tests: each line with the time of every record
// cut out, so "[DEBUG] 2026-01-02 03:04:05.678 CMD: {}" reads "[DEBUG] CMD: {}".
#ifndef TESTS_MONITOR_LOG_RECORDS_H
#define TESTS_MONITOR_LOG_RECORDS_H

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace wmd_test {

inline constexpr const char* log_path = "/var/log/network/tavro_wmd.log";

// Whether `text` holds a record time "YYYY-MM-DD HH:MM:SS.mmm " at `at`.
inline bool time_at(const std::string& text, std::size_t at) {
  static const char shape[] = "dddd-dd-dd dd:dd:dd.ddd ";
  const std::size_t size = sizeof shape - 1;
  if (text.size() < at + size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[at + i];
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

inline std::string without_times(std::string line) {
  for (const char* tag : {"[DEBUG] ", "[WARNING] ", "[ERROR] "}) {
    const std::string t = tag;
    for (std::size_t at = line.find(t); at != std::string::npos; at = line.find(t, at + 1)) {
      if (time_at(line, at + t.size())) line.erase(at + t.size(), 24);
    }
  }
  return line;
}

inline std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  std::istringstream in(sandbox::read_file(log_path));
  for (std::string line; std::getline(in, line);) lines.push_back(without_times(line));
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
