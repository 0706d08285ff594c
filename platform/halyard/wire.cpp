// The socket helpers every file of the bus uses.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "halyard_internal.h"

namespace halyard {

void outgoing_bytes::consume(std::size_t count) {
  for (int i = 0; i < 2 && count > 0; ++i) {
    const std::size_t take = count < size[i] ? count : size[i];
    data[i] += take;
    size[i] -= take;
    count -= take;
  }
}

int send_some(int fd, outgoing_bytes* out) {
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

bool wait_ready(int fd, short events, clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      timeout = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd ready{fd, events, 0};
    const int rc = ::poll(&ready, 1, timeout);
    if (rc > 0) return true;  // an error or a hang-up shows in the next call
    if (rc < 0 && errno != EINTR) return true;
  }
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int connect_unix(int fd, const std::string& path) {
  const sockaddr_un address = unix_address(path);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void send_refusal(int fd, reply_status status, const std::string& reason) {
  unsigned char header[header_size];
  put_header(header, reply_magic, status, static_cast<std::uint32_t>(reason.size()));
  outgoing_bytes out(header, sizeof header, reason.data(), reason.size());
  // A refusal is a few dozen bytes: it fits in any socket buffer, and a peer
  // that has gone away only costs us the EPIPE.
  send_some(fd, &out);
}

}  // namespace halyard
