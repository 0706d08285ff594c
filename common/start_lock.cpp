#include "start_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "file_at_path.h"
#include "file_io.h"

namespace common {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The lock's file, moved above the standard descriptors.
unique_fd open_lock_file(const char* path) {
  unique_fd fd = open_file(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd.valid() || fd.get() > STDERR_FILENO) return fd;
  return unique_fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

enum class Locked { yes, held_elsewhere, unsupported };

Locked try_lock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Locked::yes;
    if (errno == EWOULDBLOCK) return Locked::held_elsewhere;
    if (errno != EINTR) return Locked::unsupported;
  }
}

// Whether `fd` is still the file at `path`.
bool is_at(int fd, const char* path) {
  FileId held;
  return file_of(fd, &held) && still_at_path(path, held);
}

}  // namespace

StartLock take_start_lock(const char* path) {
  StartLock lock;
  const auto deadline = steady_clock::now() + start_lock_wait;
  // Short at first, so that of two starts at once the later one goes on
  // soon after the first lets go.
  milliseconds pause(1);
  for (;;) {
    unique_fd fd = open_lock_file(path);
    if (!fd.valid()) return lock;
    Locked locked;
    while ((locked = try_lock(fd.get())) == Locked::held_elsewhere) {
      const auto now = steady_clock::now();
      if (now >= deadline) {
        lock.busy = true;
        return lock;
      }
      std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, milliseconds(50));
    }
    if (locked == Locked::unsupported) return lock;
    // Removed or replaced while this start waited (by hand): a lock on the
    // old file guards nothing.
    if (!is_at(fd.get(), path)) continue;
    lock.fd = std::move(fd);
    return lock;
  }
}

void release_start_lock(StartLock& lock) { lock.fd.reset(); }

}  // namespace common
