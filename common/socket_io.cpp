/*
 * Sends on a socket without blocking, and waits for readiness as a separate step. The two can
 * alternate: send_available takes what fits and leaves the rest in outgoing_bytes, and wait_ready
 * with POLLOUT then holds until there is room. Since a full socket also returns 0, empty() tells
 * whether all was sent.
 */
#include "socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>

namespace common {

void outgoing_bytes::consume(std::size_t count) {
  for (int i = 0; i < 2 && count > 0; ++i) {
    // With pieces of 10 and 100 bytes, a count of 30 takes 10, then 20, leaving 0 and 80.
    const std::size_t take = count < size[i] ? count : size[i];
    data[i] += take;
    size[i] -= take;
    count -= take;
  }
}

int send_available(int fd, outgoing_bytes* out) {
  while (!out->empty()) {
    iovec pieces[2];
    int count = 0;
    for (int i = 0; i < 2; ++i) {
      if (out->size[i] == 0) continue;
      pieces[count].iov_base = const_cast<char*>(out->data[i]);
      pieces[count].iov_len = out->size[i];
      ++count;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) errno = EAGAIN;
      return errno == EAGAIN ? 0 : -1;
    }
    out->consume(static_cast<std::size_t>(sent));
  }
  return 0;
}

bool wait_ready(int fd, short events, deadline_clock::time_point deadline) {
  for (;;) {
    timespec limit{};
    const timespec* bound = nullptr;
    if (deadline != deadline_clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - deadline_clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      limit.tv_sec = static_cast<time_t>(left / 1000000000);
      limit.tv_nsec = static_cast<long>(left % 1000000000);
      bound = &limit;
    }
    pollfd ready{fd, events, 0};
    const int rc = ::ppoll(&ready, 1, bound, nullptr);
    // A time-out (0) or EINTR loops back, where the time left is worked out anew, so signals
    // cannot stretch the wait.
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

}  // namespace common
