/*
 * Forks a child that accepts connections on a Unix socket and trades one fixed-size request for
 * one fixed-size reply on each. The parent binds and listens before the fork, so round_trip can
 * connect as soon as the constructor returns. Both ends must agree on the two sizes, since nothing
 * on the wire carries a length. The destructor kills the child, which otherwise loops until accept
 * fails.
 */
#include "bare_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "spawn_child.h"

namespace bench {

namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A stream socket may take only part of the data, so this loops until all is sent. MSG_NOSIGNAL
// turns a closed peer into a false return instead of SIGPIPE.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A peer that closes early makes recv return 0, which counts as failure.
bool receive_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void serve(int listener, std::size_t request_size, std::size_t reply_size,
                        int threads) {
  const auto each = [=] {
    // Each thread reuses its own buffer; only the first request_size bytes are overwritten. With
    // 100 and 4096, a reply is the 100 request bytes and 3996 'r'.
    std::string buffer(std::max(request_size, reply_size), 'r');
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0) {
        std::perror("bare server: accept");
        _exit(1);  // the bench's next round trip fails and says so
      }
      if (receive_all(fd, &buffer[0], request_size)) send_all(fd, buffer.data(), reply_size);
      close(fd);
    }
  };
  // Starts at 1 because the calling thread serves too: 4 threads means 3 started here.
  for (int i = 1; i < threads; ++i) std::thread(each).detach();
  each();
  _exit(0);
}

}  // namespace

pid_t serve_in_child(const std::string& path, const char* who,
                     const std::function<void(int listener)>& serve) {
  // bind fails on a path that already exists, such as a socket left by an earlier run.
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::perror(who);
    std::exit(1);
  }
  const pid_t server = fork();
  if (server < 0) {
    std::perror(who);
    std::exit(1);
  }
  if (server == 0) {
    serve(listener);
    // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
    // buffers.
    _exit(0);
  }
  // With this copy open, callers could still queue on the socket after the child died, and wait
  // for a reply forever.
  close(listener);
  return server;
}

void end_child_server(pid_t server, const std::string& path) {
  // SIGKILL leaves the child no chance to clean up, so the parent reaps it and removes the socket.
  kill(server, SIGKILL);
  (void)common::wait_child(server);
  unlink(path.c_str());
}

bare_server::bare_server(std::string path, std::size_t request_size, std::size_t reply_size,
                         int threads)
    : path_(std::move(path)), reply_size_(reply_size) {
  server_ = serve_in_child(path_, "bare server", [=](int listener) {
    serve(listener, request_size, reply_size, threads);
  });
}

bare_server::~bare_server() { end_child_server(server_, path_); }

bool bare_server::round_trip(const std::string& request, std::string* reply) const {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path_);
  reply->resize(reply_size_);
  const bool ok = fd >= 0 &&
                  connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  send_all(fd, request.data(), request.size()) &&
                  receive_all(fd, &(*reply)[0], reply_size_);
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace bench
