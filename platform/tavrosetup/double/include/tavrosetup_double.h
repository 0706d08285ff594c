// The test double of the WAN link library as tests drive it: they write its
// control file and read back its journal (docs/wan-link.md gives both
// formats). Header-only, so a test needs nothing but this include folder
// (CMake target tavrosetup_double_control).
#ifndef TAVROSETUP_DOUBLE_H
#define TAVROSETUP_DOUBLE_H

#include <sys/stat.h>
#include <unistd.h>

#include <json/writer.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrosetup_double {

inline constexpr const char* folder = "/run/tavrosetup-double";
inline constexpr const char* control_path = "/run/tavrosetup-double/control.json";
inline constexpr const char* journal_path = "/run/tavrosetup-double/journal";

// Replaces the control file in one rename, so a daemon reading it at the
// same moment sees the old or the new set-up, never half of one.
inline void set_control(const Json::Value& control) {
  if (::mkdir(folder, 0755) != 0 && errno != EEXIST)
    throw std::runtime_error(std::string("cannot create ") + folder);
  std::string temp = std::string(control_path) + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << Json::writeString(Json::StreamWriterBuilder(), control);
    if (!out.flush()) throw std::runtime_error("cannot write " + temp);
  }
  if (::rename(temp.c_str(), control_path) != 0)
    throw std::runtime_error(std::string("cannot rename onto ") + control_path);
}

inline void clear_control() { ::unlink(control_path); }

// One entry per journal line, line feed removed, in call order.
inline std::vector<std::string> journal() {
  std::vector<std::string> lines;
  std::ifstream in(journal_path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void clear_journal() { ::unlink(journal_path); }

}  // namespace tavrosetup_double

#endif
