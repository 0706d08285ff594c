#include "log_open.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.h"

namespace common {
namespace {

constexpr mode_t log_mode = 0600;

// One line on standard error without ever waiting for its reader. Its open
// file description is shared with whoever started the daemon, so O_NONBLOCK
// is never set on it (the flag would leak into the starter's shell): a pipe,
// a FIFO or a terminal is opened afresh through /proc/self/fd/2, a socket is
// sent to with MSG_DONTWAIT, and a file is written as it is. What the output
// cannot take at once is lost.
void tell(const std::string& line) {
  struct stat err;
  if (::fstat(STDERR_FILENO, &err) != 0) return;
  if (S_ISSOCK(err.st_mode)) {
    ssize_t sent;
    do {
      sent = ::send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return;
  }
  if (S_ISFIFO(err.st_mode) || S_ISCHR(err.st_mode)) {
    const unique_fd own = open_file("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (own.valid()) (void)write_some(own.get(), line.data(), line.size());
    return;
  }
  (void)write_some(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

unique_fd open_log_file(const std::string& path, bool* reported) {
  struct stat named;
  if (::stat(path.c_str(), &named) != 0 || S_ISREG(named.st_mode)) {
    // O_NONBLOCK: should the path be swapped for a FIFO after the look, the
    // open still returns at once (and the check below closes it again); on
    // a regular file the flag changes nothing.
    unique_fd fd = open_file(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY,
                             log_mode);
    if (!fd.valid()) return fd;
    struct stat opened;
    if (::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
      if ((opened.st_mode & 07777 & ~log_mode) != 0)
        (void)::fchmod(fd.get(), opened.st_mode & log_mode);
      *reported = false;
      return fd;
    }
  }
  if (!*reported) {
    tell(path + " is not a regular file: its log records are dropped until one is there\n");
    *reported = true;
  }
  errno = EINVAL;
  return {};
}

}  // namespace common
