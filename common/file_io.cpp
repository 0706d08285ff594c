/*
 * Wraps open, read, write and flock in loops that repeat on EINTR alone; write_all and read_to_end
 * build on them to carry on after short transfers.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace common {

unique_fd open_file(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return unique_fd(fd);
}

ssize_t read_some(int fd, void* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t write_some(int fd, const void* data, std::size_t size) {
  ssize_t put;
  do {
    put = ::write(fd, data, size);
  } while (put < 0 && errno == EINTR);
  return put;
}

int lock_file(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write_some(fd, text.data(), text.size());
    if (put <= 0) {
      // A write() that returns 0 sets no errno, so one is supplied for the caller.
      if (put == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool read_to_end(int fd, std::string* text, std::size_t limit) {
  char buffer[65536];
  // The size is checked before each read, not after, so *text can pass `limit` by up to one
  // buffer: with a limit of 10, an empty *text may still take 65536 bytes at once.
  while (text->size() <= limit) {
    const ssize_t got = read_some(fd, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) break;
    text->append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace common
