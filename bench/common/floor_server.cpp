/*
 * Answers every request with the same prepared reply, one connection at a time, from a child
 * forked by serve_in_child. The request is read but not parsed, and a reply goes out only if the
 * credentials, read, stat and log write all succeed; otherwise the caller just sees the connection
 * close.
 */
#include "floor_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "bare_server.h"
#include "raw_bus.h"

namespace bench {

namespace {

[[noreturn]] void serve(int listener, const std::string& reply, const std::string& record,
                        const std::string& log_path) {
  // Opened once, before the loop, so that no request pays for it; O_APPEND puts each record at the
  // end of the file.
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The reply frame: magic "HYR1", status 0, length, the bytes.
  const std::uint32_t header[3] = {htonl(0x48595231), 0, htonl(static_cast<std::uint32_t>(reply.size()))};
  char request[65536];
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0) {
      std::perror("floor server: accept");
      _exit(1);  // the bench's next call fails and says so
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    struct stat status;
    // A help request is a header and a short name: one read takes it.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        recv(fd, request, sizeof request, 0) > 0 && stat(log_path.c_str(), &status) == 0 &&
        write(log, record.data(), record.size()) >= 0) {
      // Header and reply leave in one system call without being joined first: a 5-byte reply sends
      // 12 + 5 = 17 bytes.
      iovec pieces[2] = {{const_cast<std::uint32_t*>(header), sizeof header},
                         {const_cast<char*>(reply.data()), reply.size()}};
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = 2;
      (void)sendmsg(fd, &message, MSG_NOSIGNAL);
    }
    close(fd);
  }
}

}  // namespace

floor_server::floor_server(const std::string& service, std::string reply, std::string record,
                           const std::string& log_path) {
  path_ = testkit::service_socket_path(service);
  // Capturing by reference works because the child runs this inside the constructor call, on its
  // own copy of the stack, and never returns from it.
  server_ = serve_in_child(path_, "floor server", [&](int listener) {
    serve(listener, reply, record, log_path);
  });
}

floor_server::~floor_server() { end_child_server(server_, path_); }

}  // namespace bench
