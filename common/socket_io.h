// Sockets that must never block or raise SIGPIPE: what the socket takes now
// is sent, and every wait is a poll bounded by a deadline. Both retry when a
// signal interrupts them.
#ifndef COMMON_SOCKET_IO_H
#define COMMON_SOCKET_IO_H

#include <chrono>
#include <cstddef>

namespace common {

// Bytes still to send, in up to two pieces (a header and a body, say).
struct outgoing_bytes {
  outgoing_bytes() = default;
  outgoing_bytes(const void* first, std::size_t first_size, const void* second = nullptr,
                 std::size_t second_size = 0)
      : data{static_cast<const char*>(first), static_cast<const char*>(second)},
        size{first_size, second_size} {}

  const char* data[2] = {nullptr, nullptr};
  std::size_t size[2] = {0, 0};
  std::size_t left() const { return size[0] + size[1]; }
  bool empty() const { return left() == 0; }
  void consume(std::size_t count);
};

// Sends what the socket takes now of `out` (MSG_DONTWAIT, MSG_NOSIGNAL) and
// consumes it: 0 once all is sent or the socket is full (errno EAGAIN then),
// -1 with errno on any other failure.
int send_available(int fd, outgoing_bytes* out);

using deadline_clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), has failed or
// hung up (the next call on it tells), or `deadline` passes (none:
// time_point::max()). False on time-out, with errno ETIMEDOUT. Waits to the
// nanosecond, so short waits stay short.
bool wait_ready(int fd, short events, deadline_clock::time_point deadline);

}  // namespace common

#endif
