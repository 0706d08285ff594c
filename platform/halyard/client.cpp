// The client side: hy_call and hy_list.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "halyard_client.h"
#include "halyard_internal.h"

namespace {

using clock = std::chrono::steady_clock;

struct failure {
  int status;
  std::string text;
};

// Empty text on success.
failure exchange(const std::string& service, const std::string& method, const std::string& body,
                 std::string* reply, int timeout_ms) {
  std::string why = halyard::check_service_name(service);
  if (!why.empty()) return {HY_CALL_BAD_ARGUMENT, why};
  const std::string dir = halyard::bus_dir();
  if (dir.empty()) return {HY_CALL_BAD_ARGUMENT, "HALYARD_BUS_DIR is not an absolute path"};
  const std::string path = halyard::socket_path(dir, service);
  if (path.empty()) return {HY_CALL_BAD_ARGUMENT, "the socket path under " + dir + " is too long"};
  const std::string quoted = "service \"" + service + "\"";

  halyard::time_limit limit;
  limit.limited = timeout_ms > 0;
  const auto started = clock::now();
  limit.deadline = started + std::chrono::milliseconds(limit.limited ? timeout_ms : 0);
  const failure late{HY_CALL_TIMED_OUT, "no reply from " + quoted + " in time"};

  halyard::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {HY_CALL_FAILED, std::string("cannot make a socket: ") + std::strerror(errno)};
  // A send time-out bounds connecting (a full backlog) and sending, a
  // receive time-out the reply; each is set to what is left of the limit
  // before every blocking call, so a peer trickling bytes cannot stretch it.
  if (!halyard::arm(fd.get(), SO_SNDTIMEO, limit)) return late;
  if (halyard::connect_unix(fd.get(), path) != 0) {
    switch (errno) {
      case ENOENT:
      case ECONNREFUSED:
        return {HY_CALL_NOT_RUNNING, quoted + " is not running"};
      case EACCES:
      case EPERM:
        return {HY_CALL_ACCESS, "access to " + quoted + " refused"};
      case EAGAIN:  // the backlog stayed full until the time-out
        return late;
      default:
        return {HY_CALL_FAILED, "cannot connect to " + quoted + ": " + std::strerror(errno)};
    }
  }

  // Connecting waited for a full backlog: what is left bounds the sending.
  if (limit.limited && clock::now() - started > std::chrono::milliseconds(1) &&
      !halyard::arm(fd.get(), SO_SNDTIMEO, limit)) {
    return late;
  }

  unsigned char header[halyard::header_size];
  halyard::put_header(header, halyard::request_magic, static_cast<std::uint32_t>(method.size()),
                      static_cast<std::uint32_t>(body.size()));
  const void* pieces[] = {header, method.data(), body.data()};
  const std::size_t sizes[] = {sizeof header, method.size(), body.size()};
  if (halyard::send_all(fd.get(), pieces, sizes, 3, 0, &limit) != 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return late;
    // EPIPE or ECONNRESET: the bus may have refused the request before it
    // was all sent, and its reason is waiting to be read.
    if (errno != EPIPE && errno != ECONNRESET) {
      return {HY_CALL_FAILED, "cannot send to " + quoted + ": " + std::strerror(errno)};
    }
  }

  if (!halyard::arm(fd.get(), SO_RCVTIMEO, limit)) return late;
  // A small reply arrives whole in the first read.
  char first[16384];
  std::size_t got = 0;
  int error = 0;
  while (got < halyard::header_size && error == 0) {
    if (got > 0 && !halyard::arm(fd.get(), SO_RCVTIMEO, limit)) {
      error = EAGAIN;
      break;
    }
    ssize_t n = ::recv(fd.get(), first + got, sizeof first - got, 0);
    if (n < 0 && errno != EINTR) error = errno;
    if (n == 0) break;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  if (got < halyard::header_size && (error == EAGAIN || error == EWOULDBLOCK)) return late;
  // ECONNRESET too: the server closed with our request still unread.
  if (got == 0) return {HY_CALL_NO_REPLY, "no reply from " + quoted};
  if (got < halyard::header_size) {
    return {HY_CALL_CUT_SHORT, "reply from " + quoted + " cut short"};
  }
  std::uint32_t magic, status, length;
  halyard::get_header(reinterpret_cast<const unsigned char*>(first), &magic, &status, &length);
  if (magic != halyard::reply_magic) return {HY_CALL_FAILED, quoted + " sent no reply of this bus"};
  if (length > halyard::max_reply) return {HY_CALL_FAILED, "reply from " + quoted + " is too large"};
  std::string bytes;
  try {
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    return {HY_CALL_FAILED, "out of memory for the reply from " + quoted};
  }
  const std::size_t early = std::min<std::size_t>(got - halyard::header_size, length);
  std::memcpy(&bytes[0], first + halyard::header_size, early);
  const std::size_t rest = halyard::recv_full(fd.get(), &bytes[early], length - early, &error, &limit);
  if (early + rest < length) {
    if (error == EAGAIN || error == EWOULDBLOCK) return late;
    return {HY_CALL_CUT_SHORT, "reply from " + quoted + " cut short"};
  }
  // A refusal's reason is one line; keep the message one line whatever it holds.
  auto one_line = [&bytes] {
    std::string line = bytes;
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
  };
  switch (status) {
    case halyard::status_ok:
      if (reply != nullptr) reply->swap(bytes);
      return {HY_CALL_OK, {}};
    case halyard::status_denied:
      return {HY_CALL_ACCESS, quoted + ": " + one_line()};
    case halyard::status_refused:
      return {HY_CALL_REFUSED, quoted + " refused the request: " + one_line()};
    default:
      return {HY_CALL_FAILED, quoted + " sent an unknown reply status"};
  }
}

}  // namespace

int hy_call(const std::string& service, const std::string& method, const std::string& body,
            std::string* reply, std::string* error, int timeout_ms) {
  try {
    failure result = exchange(service, method, body, reply, timeout_ms);
    if (error != nullptr) *error = std::move(result.text);
    return result.status;
  } catch (const std::bad_alloc&) {
    if (error != nullptr) error->clear();
    return HY_CALL_FAILED;
  }
}

std::vector<std::string> hy_list() {
  std::vector<std::string> names;
  const std::string dir = halyard::bus_dir();
  if (dir.empty()) return names;
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return names;
  while (dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (!halyard::check_service_name(name).empty()) continue;
    const std::string path = halyard::socket_path(dir, name);
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // A socket left by a dead server refuses the connection; a full backlog
    // (EAGAIN once the time-out runs out) means someone is listening.
    halyard::unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) continue;
    halyard::time_limit second;
    second.limited = true;
    second.deadline = clock::now() + std::chrono::seconds(1);
    halyard::arm(probe.get(), SO_SNDTIMEO, second);
    if (halyard::connect_unix(probe.get(), path) == 0 || errno == EAGAIN) names.push_back(name);
  }
  ::closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}
