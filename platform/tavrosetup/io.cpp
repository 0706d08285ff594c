/*
 * Plain loops over open, write and read that keep no state; closing the descriptor stays with the
 * caller.
 */
#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrosetup {

int open_file(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int read_up_to(int fd, std::string& text, std::size_t limit) {
  char buffer[4096];
  // With `<=`, text of exactly `limit` bytes is read once more, so only longer input ends above
  // `limit`.
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace tavrosetup
