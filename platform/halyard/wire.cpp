// Frame headers and the descriptor helpers every file of the bus uses.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halyard_internal.h"

namespace halyard {

void put_header(unsigned char* out, std::uint32_t magic, std::uint32_t first,
                std::uint32_t second) {
  const std::uint32_t words[3] = {htonl(magic), htonl(first), htonl(second)};
  std::memcpy(out, words, sizeof words);
}

void get_header(const unsigned char* in, std::uint32_t* magic, std::uint32_t* first,
                std::uint32_t* second) {
  std::uint32_t words[3];
  std::memcpy(words, in, sizeof words);
  *magic = ntohl(words[0]);
  *first = ntohl(words[1]);
  *second = ntohl(words[2]);
}

void unique_fd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool arm(int fd, int option, const time_limit& limit) {
  if (!limit.limited) return true;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      limit.deadline - std::chrono::steady_clock::now())
                      .count();
  if (us <= 0) return false;
  timeval left{};
  left.tv_sec = static_cast<time_t>(us / 1000000);
  left.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd, SOL_SOCKET, option, &left, sizeof left);
  return true;
}

int send_all(int fd, const void* const* pieces, const std::size_t* sizes, int count, int flags,
             const time_limit* limit) {
  constexpr int max_pieces = 4;
  if (count < 0 || count > max_pieces) {
    errno = EINVAL;
    return -1;
  }
  iovec vec[max_pieces];
  int first = 0;
  for (int i = 0; i < count; ++i) {
    vec[i].iov_base = const_cast<void*>(pieces[i]);
    vec[i].iov_len = sizes[i];
  }
  bool armed = true;
  while (first < count) {
    if (vec[first].iov_len == 0) {
      ++first;
      continue;
    }
    if (limit != nullptr && !armed && !arm(fd, SO_SNDTIMEO, *limit)) {
      errno = EAGAIN;
      return -1;
    }
    armed = false;
    msghdr message{};
    message.msg_iov = vec + first;
    message.msg_iovlen = static_cast<std::size_t>(count - first);
    ssize_t sent = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < count && left >= vec[first].iov_len) {
      left -= vec[first].iov_len;
      ++first;
    }
    if (first < count) {
      vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + left;
      vec[first].iov_len -= left;
    }
  }
  return 0;
}

std::size_t recv_full(int fd, void* data, std::size_t size, int* error,
                      const time_limit* limit) {
  std::size_t done = 0;
  *error = 0;
  bool armed = true;
  while (done < size) {
    if (limit != nullptr && !armed && !arm(fd, SO_RCVTIMEO, *limit)) {
      *error = EAGAIN;
      break;
    }
    armed = false;
    ssize_t got = ::recv(fd, static_cast<char*>(data) + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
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
  const void* pieces[] = {header, reason.data()};
  const std::size_t sizes[] = {sizeof header, reason.size()};
  // A refusal is a few dozen bytes: it fits in any socket buffer, and a peer
  // that has gone away only costs us the EPIPE.
  send_all(fd, pieces, sizes, 2, MSG_DONTWAIT);
}

}  // namespace halyard
