/*
 * Builds raw request frames and opens Unix stream connections that put load on a bus service. A
 * crowd passes through two stages: connect_crowd opens the sockets and sends a first portion on
 * each, then send_rest polls for room and pushes out what is left. The sent counts, indexed like
 * fds, carry each caller's position from one stage to the other. connect_idle_callers stands apart
 * and returns plain descriptors.
 */
#include "raw_bus.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "socket_io.h"

namespace testkit {

std::string request_frame(const std::string& method, const std::string& body) {
  // The three header words are in network byte order; a 4-byte method with a 2-byte body gives 12
  // + 4 + 2 = 18 bytes.
  const std::uint32_t header[3] = {htonl(0x48595131), htonl(static_cast<std::uint32_t>(method.size())),
                                   htonl(static_cast<std::uint32_t>(body.size()))};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + method + body;
}

std::string service_socket_path(const std::string& service) {
  const char* dir = std::getenv("HALYARD_BUS_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/var/run/halyard") + "/" + service;
}

int connect_service(const std::string& service) {
  const std::string path = service_socket_path(service);
  sockaddr_un address{};
  // The terminating NUL must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) return -1;
  common::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd.release();
}

namespace {

// What the socket takes now of what is left; false once the other end has
// dropped the connection.
bool send_some(int fd, const std::string& bytes, std::size_t* sent) {
  common::outgoing_bytes out(bytes.data() + *sent, bytes.size() - *sent);
  const int rc = common::send_available(fd, &out);
  *sent = bytes.size() - out.left();
  return rc == 0;
}

}  // namespace

void connect_crowd(crowd* out, const std::string& service, int count, const std::string& bytes) {
  out->bytes = bytes;
  for (int i = 0; i < count; ++i) {
    common::unique_fd fd(connect_service(service));
    if (!fd.valid()) {
      out->fds.clear();
      out->sent.clear();
      return;
    }
    out->sent.push_back(0);
    // The result can be dropped here because send_rest tries again wherever bytes are left.
    send_some(fd.get(), bytes, &out->sent.back());
    out->fds.push_back(std::move(fd));
  }
}

std::vector<int> connect_idle_callers(const std::string& service, int threads, int each) {
  std::vector<std::vector<int>> made(static_cast<std::size_t>(threads));
  std::vector<std::thread> makers;
  // Each thread appends only to its own vector, so no lock is needed. Failed connections are
  // skipped, so the result can be shorter than threads * each.
  for (auto& fds : made) {
    makers.emplace_back([&fds, &service, each] {
      for (int i = 0; i < each; ++i) {
        const int fd = connect_service(service);
        if (fd < 0) continue;
        send(fd, "HYQ", 3, MSG_NOSIGNAL);
        fds.push_back(fd);
      }
    });
  }
  for (auto& maker : makers) maker.join();
  std::vector<int> all;
  for (const auto& fds : made) all.insert(all.end(), fds.begin(), fds.end());
  return all;
}

int send_rest(crowd* callers, std::chrono::milliseconds limit,
              const std::function<void(int open)>& progress) {
  const std::vector<common::unique_fd>& fds = callers->fds;
  const std::string& bytes = callers->bytes;
  std::vector<std::size_t>& sent = callers->sent;
  int dropped = 0;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (int open = static_cast<int>(fds.size());
       open > 0 && std::chrono::steady_clock::now() < give_up;) {
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] < bytes.size()) waiting.push_back({fds[i].get(), POLLOUT, 0});
    }
    // The one-second timeout lets the loop look at the limit even when no socket has room, so the
    // limit can be overrun by about that much.
    if (poll(waiting.data(), waiting.size(), 1000) < 0 && errno != EINTR) break;
    open = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] >= bytes.size()) continue;
      if (!send_some(fds[i].get(), bytes, &sent[i])) {
        // Marking a dropped caller as fully sent keeps it out of later rounds, so it is counted
        // once.
        sent[i] = bytes.size();
        ++dropped;
      }
      open += sent[i] < bytes.size();
    }
    if (progress) progress(open);
  }
  return dropped;
}

}  // namespace testkit
