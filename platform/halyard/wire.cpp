// The socket helpers of the bus, the server's and the client's.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "halyard_internal.h"

namespace halyard {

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

void send_refusal(int fd, reply_status status, const char* reason) {
  const std::size_t size = std::strlen(reason);
  unsigned char header[header_size];
  put_header(header, reply_magic, status, static_cast<std::uint32_t>(size));
  outgoing_bytes out(header, sizeof header, reason, size);
  // A refusal is a few dozen bytes: it fits in any socket buffer, and a peer
  // that has gone away only costs us the EPIPE.
  (void)common::send_available(fd, &out);
}

}  // namespace halyard
