#include "raw_bus.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace testkit {

std::string request_frame(const std::string& method, const std::string& body) {
  const std::uint32_t header[3] = {htonl(0x48595131), htonl(static_cast<std::uint32_t>(method.size())),
                                   htonl(static_cast<std::uint32_t>(body.size()))};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + method + body;
}

int connect_service(const std::string& service) {
  const char* dir = std::getenv("HALYARD_BUS_DIR");
  const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/var/run/halyard") +
                           "/" + service;
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// What the socket takes now of what is left; false once the other end has
// dropped the connection.
bool send_some(int fd, const std::string& bytes, std::size_t* sent) {
  const ssize_t n = send(fd, bytes.data() + *sent, std::min<std::size_t>(65536, bytes.size() - *sent),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) *sent += static_cast<std::size_t>(n);
  return n >= 0 || errno == EAGAIN || errno == EINTR;
}

}  // namespace

crowd::~crowd() {
  for (int fd : fds) close(fd);
}

void connect_crowd(crowd* out, const std::string& service, int count, const std::string& bytes) {
  out->bytes = bytes;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_service(service);
    if (fd < 0) {
      for (int open : out->fds) close(open);
      out->fds.clear();
      out->sent.clear();
      return;
    }
    out->fds.push_back(fd);
    out->sent.push_back(0);
    send_some(fd, bytes, &out->sent.back());
  }
}

int send_rest(crowd* callers, std::chrono::milliseconds limit,
              const std::function<void(int open)>& progress) {
  const std::vector<int>& fds = callers->fds;
  const std::string& bytes = callers->bytes;
  std::vector<std::size_t>& sent = callers->sent;
  int dropped = 0;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (int open = static_cast<int>(fds.size());
       open > 0 && std::chrono::steady_clock::now() < give_up;) {
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] < bytes.size()) waiting.push_back({fds[i], POLLOUT, 0});
    }
    if (poll(waiting.data(), waiting.size(), 1000) < 0 && errno != EINTR) break;
    open = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] >= bytes.size()) continue;
      if (!send_some(fds[i], bytes, &sent[i])) {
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
