// What the files of the bus share: the frame layout, the descriptor type and
// its retrying I/O helpers, the request object and the bus folder's names.
//
// service.cpp: hy_create/hy_start/hy_stop/hy_free, the event loop, workers
// endpoint.cpp: the bus folder check, the service lock, the listening socket
// io.cpp:       hy_io_* and hy_reply
// signal.cpp:   hy_signal and its dispatcher thread
// client.cpp:   hy_call and hy_list
// paths.cpp:    the bus folder and a service's socket path
#ifndef PLATFORM_HALYARD_INTERNAL_H
#define PLATFORM_HALYARD_INTERNAL_H

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "halyard.h"

namespace halyard {

// Request: header, then the method name, then the body.
// Reply:   header, then the reply bytes; then the connection ends.
// Header:  magic, then two counts; each a 32-bit integer in network order.
//   request: magic "HYQ1", method length (1..255), body length (0..1 MiB)
//   reply:   magic "HYR1", status (reply_status), reply length (0..16 MiB)
constexpr std::uint32_t request_magic = 0x48595131;  // "HYQ1"
constexpr std::uint32_t reply_magic = 0x48595231;    // "HYR1"
constexpr std::size_t header_size = 12;
constexpr std::uint32_t max_method = 255;
constexpr std::uint32_t max_body = 1048576;
constexpr std::uint32_t max_reply = 16777216;

enum reply_status : std::uint32_t {
  status_ok = 0,
  status_refused = 1,  // the bus refused the request: the reply is the reason
  status_denied = 2,   // the caller may not use the service: the reply is the reason
};

void put_header(unsigned char* out, std::uint32_t magic, std::uint32_t first, std::uint32_t second);
void get_header(const unsigned char* in, std::uint32_t* magic, std::uint32_t* first,
                std::uint32_t* second);

// Owns one descriptor; closes it once.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A caller's time limit for a whole exchange. A socket time-out bounds one
// system call only, so a peer that trickles bytes would stretch the exchange
// unless the time-out is set again, to what is left, before each call.
struct time_limit {
  bool limited = false;
  std::chrono::steady_clock::time_point deadline{};
};

// Sets the socket time-out `option` (SO_SNDTIMEO, SO_RCVTIMEO) to what is
// left of `limit`. False once nothing is left; true without a limit.
bool arm(int fd, int option, const time_limit& limit);

// Writes every byte of the iovec-like pieces with sendmsg(MSG_NOSIGNAL),
// retrying on EINTR and after partial writes. 0, or -1 with errno set.
// With `limit`, SO_SNDTIMEO is set again before every sendmsg but the first
// (the caller armed that one); EAGAIN once it has run out.
int send_all(int fd, const void* const* pieces, const std::size_t* sizes, int count, int flags = 0,
             const time_limit* limit = nullptr);

// Reads until `size` bytes, end of file or an error; returns the count read.
// *error is 0, or the errno that ended it (EAGAIN: a receive time-out ran out).
// With `limit`, SO_RCVTIMEO is set again before every recv but the first.
std::size_t recv_full(int fd, void* data, std::size_t size, int* error,
                      const time_limit* limit = nullptr);

// The socket address of `path`, which must fit (socket_path checks that).
sockaddr_un unix_address(const std::string& path);

// connect() to the Unix socket at `path`, retried on EINTR. 0, or -1 with errno.
int connect_unix(int fd, const std::string& path);

// Sends a status_refused or status_denied reply holding `reason` without
// waiting: the peer is someone we do not trust to read.
void send_refusal(int fd, reply_status status, const std::string& reason);

}  // namespace halyard

// One request as a handler sees it. The body and the reply are kept apart, so
// a handler may write its reply straight from the body it was handed.
struct hy_io {
  int fd = -1;           // the connection; the handler owns and closes it
  std::string method;
  std::string body;      // c_str() is the NUL-terminated body
  std::string reply;
  bool replied = false;  // one reply per connection
};

namespace halyard {

// The bus folder: HALYARD_BUS_DIR when set and not empty, else "/var/run/halyard".
// Empty when the variable holds a relative path.
std::string bus_dir();

// Empty when `name` is a valid service name, else why it is not.
std::string check_service_name(const std::string& name);

// The socket path of service `name` under `dir`; empty when it does not fit
// in a socket address.
std::string socket_path(const std::string& dir, const std::string& name);

// Makes sure the signal dispatcher thread runs in this process.
void start_signal_dispatcher();

}  // namespace halyard

#endif
