// What the files of the bus share, grouped by the file that defines it.
// Private to the library: programs include contracts/halyard.h (the daemons)
// or include/halyard_client.h (hyctl, tests, benchmarks); only the library's
// own tests and fuzz targets see this header, through halyard_internal.
//
// bus_limits.h    every limit, and what ties them
// frame.cpp       the frame layout and the two frame readers (no I/O)
// wire.cpp        the socket helpers of the bus
// paths.cpp       the bus folder and a service's socket path
// client.cpp      hy_call and hy_list (include/halyard_client.h)
// The server's own files are listed in service.h.
#ifndef PLATFORM_HALYARD_INTERNAL_H
#define PLATFORM_HALYARD_INTERNAL_H

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bus_limits.h"
#include "socket_io.h"
#include "unique_fd.h"

namespace halyard {

using clock = std::chrono::steady_clock;

// Every descriptor of the bus has the project's one owner.
using common::unique_fd;
using common::outgoing_bytes;

// ---- frame.cpp --------------------------------------------------------------
//
// Request: header, then the method name, then the body.
// Reply:   header, then the reply bytes; then the connection ends.
// Header:  magic, then two counts; each a 32-bit integer in network order.
//   request: magic "HYQ1", method length (1..255), body length (0..1 MiB)
//   reply:   magic "HYR1", status (reply_status), reply length (0..16 MiB)
constexpr std::uint32_t request_magic = 0x48595131;  // "HYQ1"
constexpr std::uint32_t reply_magic = 0x48595231;    // "HYR1"

enum reply_status : std::uint32_t {
  status_ok = 0,
  status_refused = 1,  // the bus refused the request: the reply is the reason
  status_denied = 2,   // the caller may not use the service: the reply is the reason
};

void put_header(unsigned char* out, std::uint32_t magic, std::uint32_t first, std::uint32_t second);
void get_header(const unsigned char* in, std::uint32_t* magic, std::uint32_t* first,
                std::uint32_t* second);

// Bytes of a length the header announced, stored as they arrive: the buffer
// grows with what was received, never straight to the announced length, so
// a header that promises much and a peer that sends little cost little.
class arriving_bytes {
 public:
  void expect(std::size_t length) { wanted_ = length; }
  bool done() const { return got_ == wanted_; }
  std::size_t got() const { return got_; }
  std::size_t allocated() const { return data_.size(); }
  // Copies what fits of `size` bytes at `data`; returns how many it took.
  std::size_t copy(const char* data, std::size_t size);
  // Where up to *size further bytes may be received in place.
  char* room(std::size_t* size);
  void received(std::size_t size) { got_ += size; }
  // The bytes, exactly as many as arrived; leaves this empty.
  std::string take();
  // Frees what arrived (a move-assignment would keep the storage).
  void clear();

 private:
  void make_room(std::size_t at_least);
  std::string data_;  // its size is the room allocated, got_ of it filled
  std::size_t got_ = 0;
  std::size_t wanted_ = 0;
};

// Reads one request frame from bytes the caller received. It does no I/O, so
// the worker, the event loop and the fuzz target run the same code.
class request_reader {
 public:
  enum state { more, complete, refused };

  // Bytes received into a buffer of the caller's. Bytes past the frame are
  // ignored: one request per connection.
  state feed(const char* data, std::size_t size);
  // Once the method name is in: where the body's next bytes may be received
  // in place (up to *size of them). Null before, and when nothing is missing.
  char* room(std::size_t* size);
  // `size` bytes were received at room().
  state received(std::size_t size);

  state current() const { return state_; }
  bool started() const { return header_got_ > 0; }
  std::size_t arrived() const { return header_got_ + method_got_ + arriving_.got(); }
  const char* reason() const { return reason_; }  // once refused: one line
  // Once complete: the method name, and the body (NUL-terminated, as a
  // string's storage is).
  const std::string& method() const { return method_; }
  std::string& body() { return body_; }
  // The memory the request holds so far (what a crowd of them costs).
  std::size_t memory() const;
  // Frees that memory at once; the reader reads nothing more.
  void clear();

 private:
  state take_bytes(const char* data, std::size_t size);
  state refuse(const char* why);
  state settle();

  unsigned char header_[header_size];
  std::size_t header_got_ = 0;
  bool sized_ = false;  // the header was checked, the method name sized
  std::string method_;
  std::size_t method_got_ = 0;
  arriving_bytes arriving_;
  std::string body_;  // once complete
  state state_ = more;
  const char* reason_ = nullptr;
};

// Reads one reply frame, the client's side of the same: bytes in, state out.
class reply_reader {
 public:
  enum state { more, complete, invalid };

  state feed(const char* data, std::size_t size);
  char* room(std::size_t* size);  // once the header is in, as request_reader
  state received(std::size_t size);

  state current() const { return state_; }
  bool started() const { return header_got_ > 0; }
  bool header_known() const { return header_got_ == header_size; }
  std::uint32_t status() const { return status_; }
  const char* reason() const { return reason_; }  // once invalid
  std::string take() { return bytes_.take(); }   // once complete

 private:
  state take_bytes(const char* data, std::size_t size);

  unsigned char header_[header_size];
  std::size_t header_got_ = 0;
  std::uint32_t status_ = 0;
  arriving_bytes bytes_;
  state state_ = more;
  const char* reason_ = nullptr;
};

// ---- wire.cpp ---------------------------------------------------------------

// The socket address of `path`, which must fit (socket_path checks that).
sockaddr_un unix_address(const std::string& path);

// connect() to the Unix socket at `path`, retried on EINTR. 0, or -1 with errno.
int connect_unix(int fd, const std::string& path);

// Sends a status_refused or status_denied reply holding `reason` (one line)
// without waiting: the peer is someone we do not trust to read. Allocates
// nothing, so that a refusal for want of memory still goes out.
void send_refusal(int fd, reply_status status, const char* reason);

// ---- paths.cpp --------------------------------------------------------------

// The bus folder: HALYARD_BUS_DIR when set and not empty, else "/var/run/halyard".
// Empty when the variable holds a relative path.
std::string bus_dir();

// Empty when `name` is a valid service name, else why it is not.
std::string check_service_name(const std::string& name);

// The socket path of service `name` under `dir`; empty when it does not fit
// in a socket address.
std::string socket_path(const std::string& dir, const std::string& name);

}  // namespace halyard

#endif
