/*
 * Parses a PID file's text, and saves and puts back the file's content around a start.
 * read_pid_file must run before open_pid_file_to_write, which empties the file. Its result is what
 * restore_pid_file later writes back or, if no file could be opened, answers by unlinking the
 * path.
 */
#include "pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "file_io.h"

namespace common {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

pid_t pid_named_by(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const std::size_t digits = at;
  std::int64_t value = 0;
  constexpr std::int64_t largest = std::numeric_limits<pid_t>::max();
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Digits stop counting once the value passes the largest PID, so a long run cannot overflow:
    // 42949672970 stays at 4294967297 and is refused below.
    if (value <= largest) value = value * 10 + (text[at] - '0');
  }
  if (at == digits || negative || value == 0 || value > largest) return 0;
  return static_cast<pid_t>(value);
}

PidFileSeen read_pid_file(const char* path) {
  PidFileSeen seen;
  const unique_fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return seen;
  seen.existed = true;
  (void)read_to_end(fd.get(), &seen.text, pid_file_limit);
  if (seen.text.size() > pid_file_limit) seen.text.resize(pid_file_limit);
  return seen;
}

unique_fd open_pid_file_to_write(const char* path, mode_t mode) {
  return open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

bool restore_pid_file(const char* path, mode_t mode, const PidFileSeen& seen) {
  // A file already gone counts as put back.
  if (!seen.existed) return unlink(path) == 0 || errno == ENOENT;
  const unique_fd fd = open_pid_file_to_write(path, mode);
  return fd.valid() && write_all(fd.get(), seen.text);
}

}  // namespace common
