#include "pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "file_at_path.h"
#include "file_io.h"

namespace common {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_link(const char* path) {
  struct stat named {};
  return lstat(path, &named) == 0 && S_ISLNK(named.st_mode);
}

// The file at `path`, opened for reading and moved above the standard
// descriptors; `created` says whether this call made it.
unique_fd open_or_create(const char* path, mode_t mode, bool& created) {
  for (;;) {
    created = false;
    unique_fd fd = open_file(path, O_RDONLY);
    if (!fd.valid() && errno == ENOENT) {
      fd = open_file(path, O_RDONLY | O_CREAT | O_EXCL, mode);
      created = fd.valid();
      // Made by another start meanwhile, unless the path is a link to a
      // missing file, which O_EXCL always finds and a plain open never
      // does: that one is left unguarded, as a file system without locks.
      if (!fd.valid() && errno == EEXIST && !is_link(path)) continue;
    }
    if (!fd.valid() || fd.get() > STDERR_FILENO) return fd;
    return unique_fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  }
}

// Whether `fd` is still the file at `path`.
bool is_at(int fd, const char* path) {
  FileId held;
  return file_of(fd, &held) && still_at_path(path, held);
}

// Its first pid_file_limit bytes.
std::string read_held(int fd) {
  std::string text;
  (void)read_to_end(fd, &text, pid_file_limit);
  if (text.size() > pid_file_limit) text.resize(pid_file_limit);
  return text;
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
    if (value <= largest) value = value * 10 + (text[at] - '0');
  }
  if (at == digits || negative || value == 0 || value > largest) return 0;
  return static_cast<pid_t>(value);
}

PidFileLock lock_pid_file(const char* path, mode_t mode) {
  PidFileLock held;
  for (;;) {
    bool created = false;
    unique_fd fd = open_or_create(path, mode, created);
    if (!fd.valid()) return held;
    // A file system without such locks leaves the check as it was, unguarded.
    const bool locked = lock_file(fd.get(), LOCK_EX) == 0;
    // A start that held the file before us may have removed it (a refused
    // start that found none leaves it that way): a lock on the old file
    // then guards nothing.
    if (locked && !is_at(fd.get(), path)) continue;
    held.text = read_held(fd.get());
    held.fd = std::move(fd);
    held.existed = !created;
    return held;
  }
}

void unlock_pid_file(PidFileLock& lock) { lock.fd.reset(); }

unique_fd open_pid_file_to_write(const char* path, mode_t mode) {
  return open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

bool restore_pid_file(const char* path, mode_t mode, const PidFileLock& lock) {
  if (!lock.existed) return unlink(path) == 0 || errno == ENOENT;
  const unique_fd fd = open_pid_file_to_write(path, mode);
  return fd.valid() && write_all(fd.get(), lock.text);
}

}  // namespace common
