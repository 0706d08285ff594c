// The client side: hy_call and hy_list.
//
// One call: check the name, connect, send the request, read the reply's
// header, read its body, map its status. The socket is non-blocking and every
// wait is a poll() bounded by what is left of the caller's time limit, so a
// peer that trickles bytes cannot stretch the call.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "halyard_client.h"
#include "halyard_internal.h"

namespace {

using halyard::clock;

// A step's result: HY_CALL_OK lets the call go on.
struct failure {
  int status = HY_CALL_OK;
  std::string text;
  bool failed() const { return status != HY_CALL_OK; }
};

struct call {
  std::string quoted;  // service "NAME", for messages
  std::string path;
  clock::time_point deadline = clock::time_point::max();
  halyard::unique_fd fd;
  halyard::reply_reader reader;

  failure late() const { return {HY_CALL_TIMED_OUT, "no reply from " + quoted + " in time"}; }
};

failure check_name(const std::string& service, call* c) {
  std::string why = halyard::check_service_name(service);
  if (!why.empty()) return {HY_CALL_BAD_ARGUMENT, why};
  const std::string dir = halyard::bus_dir();
  if (dir.empty()) return {HY_CALL_BAD_ARGUMENT, "HALYARD_BUS_DIR is not an absolute path"};
  c->path = halyard::socket_path(dir, service);
  if (c->path.empty()) return {HY_CALL_BAD_ARGUMENT, "the socket path under " + dir + " is too long"};
  c->quoted = "service \"" + service + "\"";
  return {};
}

// A full backlog cannot be waited for with poll(): then the connect blocks,
// bounded by a send time-out of what is left.
int connect_blocking(call* c) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(c->deadline - clock::now());
  if (c->deadline != clock::time_point::max() && left.count() <= 0) {
    errno = EAGAIN;
    return -1;
  }
  timeval limit{};
  if (c->deadline != clock::time_point::max()) {
    limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  }
  const int flags = ::fcntl(c->fd.get(), F_GETFL);
  ::fcntl(c->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  ::setsockopt(c->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int rc = halyard::connect_unix(c->fd.get(), c->path);
  const int saved = errno;
  ::fcntl(c->fd.get(), F_SETFL, flags);
  errno = saved;
  return rc;
}

failure connect_service(call* c) {
  c->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!c->fd.valid()) return {HY_CALL_FAILED, std::string("cannot make a socket: ") + std::strerror(errno)};
  int rc = halyard::connect_unix(c->fd.get(), c->path);
  if (rc != 0 && errno == EAGAIN) rc = connect_blocking(c);
  if (rc == 0) return {};
  switch (errno) {
    case ENOENT:
    case ECONNREFUSED:
      return {HY_CALL_NOT_RUNNING, c->quoted + " is not running"};
    case EACCES:
    case EPERM:
      return {HY_CALL_ACCESS, "access to " + c->quoted + " refused"};
    case EAGAIN:  // the backlog stayed full until the time-out
      return c->late();
    default:
      return {HY_CALL_FAILED, "cannot connect to " + c->quoted + ": " + std::strerror(errno)};
  }
}

failure send_request(call* c, const std::string& method, const std::string& body) {
  unsigned char header[halyard::header_size];
  halyard::put_header(header, halyard::request_magic, static_cast<std::uint32_t>(method.size()),
                      static_cast<std::uint32_t>(body.size()));
  // The header and the method name in one piece, the body in the other.
  std::string head(reinterpret_cast<const char*>(header), sizeof header);
  head += method;
  halyard::outgoing_bytes out(head.data(), head.size(), body.data(), body.size());
  for (;;) {
    if (halyard::send_some(c->fd.get(), &out) != 0) {
      // EPIPE or ECONNRESET: the bus may have refused the request before it
      // was all sent, and its reason is waiting to be read.
      if (errno == EPIPE || errno == ECONNRESET) return {};
      return {HY_CALL_FAILED, "cannot send to " + c->quoted + ": " + std::strerror(errno)};
    }
    if (out.empty()) return {};
    if (!halyard::wait_ready(c->fd.get(), POLLOUT, c->deadline)) return c->late();
  }
}

// Receives once into `into` (or in place once the reader has room), after
// waiting for bytes. 1: bytes taken; 0: the connection ended; -1: failure,
// with *error holding the step's result.
int receive_once(call* c, char* into, std::size_t size, failure* error) {
  for (;;) {
    if (!halyard::wait_ready(c->fd.get(), POLLIN, c->deadline)) {
      *error = c->late();
      return -1;
    }
    std::size_t room_size = 0;
    char* room = c->reader.room(&room_size);
    if (room == nullptr && into == nullptr) return 1;  // the reader gave up (out of memory)
    const ssize_t got = room != nullptr ? ::recv(c->fd.get(), room, room_size, 0)
                                        : ::recv(c->fd.get(), into, size, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // ECONNRESET too: the server closed with our request still unread.
    if (got <= 0) return 0;
    const auto count = static_cast<std::size_t>(got);
    if (room != nullptr) {
      c->reader.received(count);
    } else {
      c->reader.feed(into, count);
    }
    return 1;
  }
}

failure ended_early(const call& c) {
  if (!c.reader.started()) return {HY_CALL_NO_REPLY, "no reply from " + c.quoted};
  return {HY_CALL_CUT_SHORT, "reply from " + c.quoted + " cut short"};
}

// Receives until `enough` holds (or the reader wants nothing more), through
// `into` until the reader has room of its own.
template <class Enough>
failure receive_until(call* c, Enough enough, char* into, std::size_t size) {
  failure error;
  while (!enough() && c->reader.current() == halyard::reply_reader::more) {
    const int rc = receive_once(c, into, size, &error);
    if (rc < 0) return error;
    if (rc == 0) return ended_early(*c);
  }
  if (c->reader.current() == halyard::reply_reader::invalid) {
    return {HY_CALL_FAILED, c->quoted + " " + c->reader.reason()};
  }
  return {};
}

failure read_header(call* c) {
  // A small reply arrives whole with its header.
  char first[16384];
  return receive_until(c, [c] { return c->reader.header_known(); }, first, sizeof first);
}

failure read_body(call* c) {
  return receive_until(c, [] { return false; }, nullptr, 0);
}

failure map_status(call* c, std::string* reply) {
  std::string bytes = c->reader.take();
  // A refusal's reason is one line; keep the message one line whatever it holds.
  if (c->reader.status() != halyard::status_ok) std::replace(bytes.begin(), bytes.end(), '\n', ' ');
  switch (c->reader.status()) {
    case halyard::status_ok:
      if (reply != nullptr) reply->swap(bytes);
      return {};
    case halyard::status_denied:
      return {HY_CALL_ACCESS, c->quoted + ": " + bytes};
    case halyard::status_refused:
      return {HY_CALL_REFUSED, c->quoted + " refused the request: " + bytes};
    default:
      return {HY_CALL_FAILED, c->quoted + " sent an unknown reply status"};
  }
}

failure exchange(const std::string& service, const std::string& method, const std::string& body,
                 std::string* reply, int timeout_ms) {
  call c;
  if (timeout_ms > 0) c.deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  failure f = check_name(service, &c);
  if (!f.failed()) f = connect_service(&c);
  if (!f.failed()) f = send_request(&c, method, body);
  if (!f.failed()) f = read_header(&c);
  if (!f.failed()) f = read_body(&c);
  if (!f.failed()) f = map_status(&c, reply);
  return f;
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

int hy_list(std::vector<std::string>* names, std::string* error) {
  names->clear();
  const auto failed = [error](int status, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return status;
  };
  const std::string dir = halyard::bus_dir();
  if (dir.empty()) return failed(HY_CALL_BAD_ARGUMENT, "HALYARD_BUS_DIR is not an absolute path");
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    const int why = errno;
    if (why == ENOENT) return failed(HY_CALL_NOT_RUNNING, "no bus folder " + dir + ": no service runs");
    return failed(why == EACCES ? HY_CALL_ACCESS : HY_CALL_FAILED,
                  "cannot read the bus folder " + dir + ": " + std::strerror(why));
  }
  std::vector<std::string> refused;
  std::string no_socket;
  while (dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (!halyard::check_service_name(name).empty()) continue;
    const std::string path = halyard::socket_path(dir, name);
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // A socket left by a dead server refuses the connection; a full backlog
    // (EAGAIN) means someone is listening.
    halyard::unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) {
      no_socket = std::string("cannot make a socket: ") + std::strerror(errno);
      break;
    }
    if (halyard::connect_unix(probe.get(), path) == 0 || errno == EAGAIN) {
      names->push_back(name);
    } else if (errno == EACCES || errno == EPERM) {
      refused.push_back(name);
    }
  }
  ::closedir(folder);
  std::sort(names->begin(), names->end());
  if (!no_socket.empty()) return failed(HY_CALL_FAILED, no_socket);
  if (refused.empty()) return HY_CALL_OK;
  std::sort(refused.begin(), refused.end());
  std::string quoted;
  for (const auto& name : refused) quoted += (quoted.empty() ? "\"" : ", \"") + name + "\"";
  return failed(HY_CALL_ACCESS, (refused.size() == 1 ? "access to service " : "access to services ") +
                                    quoted + " refused");
}

std::vector<std::string> hy_list() {
  std::vector<std::string> names;
  hy_list(&names, nullptr);
  return names;
}
