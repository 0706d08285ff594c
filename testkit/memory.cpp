/*
 * Takes a process's memory figures from /proc and resets its peak there, so that a test can
 * measure one stretch of work.
 */
#include "memory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace testkit {

namespace {

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the match, so a longer field name with the same beginning is passed
    // over.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

void reset_peak_resident(pid_t pid) {
  // "5" resets the peak resident size to the current one.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace testkit
