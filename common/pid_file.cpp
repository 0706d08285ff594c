#include "pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace common {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The file at `path`, opened for reading and moved above the standard
// descriptors; `created` says whether this call made it.
int open_or_create(const char* path, mode_t mode, bool& created) {
  for (;;) {
    created = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;  // made by another start meanwhile
    }
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    (void)close(fd);
    return moved;
  }
}

bool lock(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether `fd` is still the file at `path`.
bool is_at(int fd, const char* path) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

std::string read_from_start(int fd) {
  std::string text;
  char buffer[4096];
  while (text.size() < pid_file_limit) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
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
    const int fd = open_or_create(path, mode, created);
    if (fd < 0) return held;
    // A file system without such locks leaves the check as it was, unguarded.
    const bool locked = lock(fd);
    // A start that held the file before us may have removed it (a refused
    // start that found none leaves it that way): a lock on the old file
    // then guards nothing.
    if (locked && !is_at(fd, path)) {
      (void)close(fd);
      continue;
    }
    held.fd = fd;
    held.existed = !created;
    held.text = read_from_start(fd);
    return held;
  }
}

void unlock_pid_file(PidFileLock& lock) {
  if (lock.fd >= 0) (void)close(lock.fd);
  lock.fd = -1;
}

int open_pid_file_to_write(const char* path, mode_t mode) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool restore_pid_file(const char* path, mode_t mode, const PidFileLock& lock) {
  if (!lock.existed) return unlink(path) == 0 || errno == ENOENT;
  const int fd = open_pid_file_to_write(path, mode);
  if (fd < 0) return false;
  const bool written = write_all(fd, lock.text);
  const int error = errno;
  (void)close(fd);
  errno = error;
  return written;
}

}  // namespace common
