#include "child_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file_io.h"
#include "spawn_child.h"

// C library headers older than the call lack its number, which is the same
// on every architecture we build for.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace common {
namespace {

using clock = std::chrono::steady_clock;

constexpr int look_interval_max_ms = 100;
// Once the child has ended, what standard error holds is read in at most
// this many reads (a pipe's whole buffer, and a helper writing on cannot
// hold us).
constexpr int final_error_reads = 16;

enum class got { data, nothing, end };

// One read of a non-blocking read end into `sink`. A failure ends the
// stream as its end would.
got read_once(int fd, const output_sink& sink) {
  char buffer[65536];
  const ssize_t size = read_some(fd, buffer, sizeof buffer);
  if (size > 0) {
    sink(buffer, static_cast<std::size_t>(size));
    return got::data;
  }
  return size < 0 && errno == EAGAIN ? got::nothing : got::end;
}

// A descriptor that becomes readable once `child` has ended (pidfd_open
// makes it close-on-exec); none on a kernel without the call.
unique_fd end_descriptor(pid_t child) {
  return unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
}

int ms_until(clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The reading itself; *ended once the child has been reaped, with *status.
void read_streams(pid_t child, unique_fd& out_fd, const output_sink& out, unique_fd& err_fd,
                  const output_sink& err, end_notice notice, bool* ended, int* status) {
  const unique_fd end_fd = notice == end_notice::best ? end_descriptor(child) : unique_fd();
  bool looking = !end_fd.valid();
  int look_ms = 1;
  // poll skips negative descriptors: a stream at its end, the child's end
  // once seen.
  pollfd fds[3] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}, {end_fd.get(), POLLIN, 0}};
  clock::time_point quiet_until, drain_until;
  for (;;) {
    int timeout = -1;
    if (*ended) {
      if (fds[0].fd < 0) return;
      timeout = ms_until(std::min(quiet_until, drain_until));
      if (timeout == 0) return;
    } else if (looking) {
      timeout = look_ms;
      look_ms = std::min(look_ms * 2, look_interval_max_ms);
    }
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) {
      if (fds[0].revents != 0) {
        const got read = read_once(fds[0].fd, out);
        if (read == got::end) fds[0].fd = -1;
        if (read == got::data && *ended) quiet_until = clock::now() + drain_quiet;
      }
      if (fds[1].revents != 0 && read_once(fds[1].fd, err) == got::end) fds[1].fd = -1;
    }
    if (*ended || !(looking || (ready > 0 && fds[2].revents != 0))) continue;
    const pid_t reaped = ::waitpid(child, status, WNOHANG);
    if (reaped == 0) {
      // Told of an end that waitpid does not see yet: look from now on.
      looking = true;
      fds[2].fd = -1;
      continue;
    }
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) *status = -1;
    *ended = true;
    fds[2].fd = -1;
    const clock::time_point now = clock::now();
    quiet_until = now + drain_quiet;
    drain_until = now + drain_bound;
  }
}

}  // namespace

bool make_output_pipe(output_pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return ::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0;
}

int read_until_ended(pid_t child, unique_fd out_fd, const output_sink& out, unique_fd err_fd,
                     const output_sink& err, end_notice notice) {
  bool ended = false;
  int status = -1;
  try {
    read_streams(child, out_fd, out, err_fd, err, notice, &ended, &status);
    for (int i = 0; err_fd.valid() && i < final_error_reads; ++i) {
      if (read_once(err_fd.get(), err) != got::data) break;
    }
  } catch (...) {
    // Closed first, so a child blocked on a full pipe ends rather than waits.
    out_fd.reset();
    err_fd.reset();
    if (!ended) (void)wait_child(child);
    throw;
  }
  // Closed before a child that is still running (the reading failed) is
  // waited for: it cannot block on a pipe nobody reads.
  out_fd.reset();
  err_fd.reset();
  return ended ? status : wait_child(child);
}

}  // namespace common
