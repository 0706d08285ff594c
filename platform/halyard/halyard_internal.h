// What the files of the bus share, grouped by the file that defines it.
// Private to the library: programs include contracts/halyard.h (the daemons)
// or include/halyard_client.h (hyctl, tests, benchmarks); only the library's
// own tests and fuzz targets see this header, through halyard_internal.
//
// frame.cpp     the frame layout and the two frame readers (no I/O)
// wire.cpp      the socket helpers
// paths.cpp     the bus folder and a service's socket path
// endpoint.cpp  the folder check, the service lock, the listening socket
// io.cpp        the request object, hy_io_* and hy_reply
// signal.cpp    hy_signal and its dispatcher thread
// thread.cpp    the bus's threads and their stack
// service.h     the service handle, shared by service.cpp, worker.cpp, loop.cpp
// client.cpp    hy_call and hy_list (include/halyard_client.h)
#ifndef PLATFORM_HALYARD_INTERNAL_H
#define PLATFORM_HALYARD_INTERNAL_H

#include <pthread.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "halyard.h"
#include "unique_fd.h"

struct hy_io;

namespace halyard {

using clock = std::chrono::steady_clock;

// ---- frame.cpp --------------------------------------------------------------
//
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

  request_reader();
  ~request_reader();
  request_reader(request_reader&&) noexcept;
  request_reader& operator=(request_reader&&) noexcept;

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
  std::size_t arrived() const { return header_got_ + method_got_ + body_.got(); }
  const char* reason() const { return reason_; }  // once refused: one line
  std::unique_ptr<hy_io> take();                  // once complete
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
  std::unique_ptr<hy_io> io_;  // made once the header is known
  std::size_t method_got_ = 0;
  arriving_bytes body_;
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

// Every descriptor of the bus has the project's one owner.
using common::unique_fd;

// Bytes still to send, in up to two pieces (a header and a body).
struct outgoing_bytes {
  outgoing_bytes() = default;
  outgoing_bytes(const void* first, std::size_t first_size, const char* second,
                 std::size_t second_size)
      : data{static_cast<const char*>(first), second}, size{first_size, second_size} {}

  const char* data[2] = {nullptr, nullptr};
  std::size_t size[2] = {0, 0};
  bool empty() const { return size[0] == 0 && size[1] == 0; }
  void consume(std::size_t count);
};

// Sends what it can of `out` without blocking (MSG_DONTWAIT, MSG_NOSIGNAL),
// retrying on EINTR, and consumes what was sent. 0 once all is sent or the
// socket is full (errno EAGAIN then), -1 with errno on any other failure.
int send_some(int fd, outgoing_bytes* out);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes (none: clock::time_point::max()). False on time-out, errno ETIMEDOUT.
bool wait_ready(int fd, short events, clock::time_point deadline);

// The socket address of `path`, which must fit (socket_path checks that).
sockaddr_un unix_address(const std::string& path);

// connect() to the Unix socket at `path`, retried on EINTR. 0, or -1 with errno.
int connect_unix(int fd, const std::string& path);

// Sends a status_refused or status_denied reply holding `reason` without
// waiting: the peer is someone we do not trust to read.
void send_refusal(int fd, reply_status status, const std::string& reason);

// ---- paths.cpp --------------------------------------------------------------

// The bus folder: HALYARD_BUS_DIR when set and not empty, else "/var/run/halyard".
// Empty when the variable holds a relative path.
std::string bus_dir();

// Empty when `name` is a valid service name, else why it is not.
std::string check_service_name(const std::string& name);

// The socket path of service `name` under `dir`; empty when it does not fit
// in a socket address.
std::string socket_path(const std::string& dir, const std::string& name);

// ---- endpoint.cpp -----------------------------------------------------------

struct file_id {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct endpoint {
  std::string path;       // the socket's path
  std::string lock_path;  // the name's lock file
  unique_fd listener;     // blocking, listening
  unique_fd lock;         // holds the service name's lock
  file_id bound;          // the socket file this service bound
};

// Checks the bus folder, takes the name and listens on its socket. Empty on
// success, else one line saying why not.
std::string open_endpoint(const std::string& name, endpoint* out);

// Whether the socket this service bound is still at its path.
bool endpoint_intact(const endpoint& point);

// Lays the socket (and, when its file is gone too, the name's lock) down
// again after they were removed, as with the bus folder: the workers'
// listener then names the new socket. Empty on success, else why not;
// *held_elsewhere when another server holds the name by now.
std::string relay_endpoint(endpoint* point, bool* held_elsewhere);

// Removes the socket (only the one this service bound) and shuts the
// listener down: connecting fails from now on, while accept() still returns
// the connections already waiting. The descriptor stays open, so threads
// that still use it never see it reused.
void stop_listening(endpoint* point);

// stop_listening(), closes the listener and gives the name up.
void close_endpoint(endpoint* point);

// ---- signal.cpp -------------------------------------------------------------

// Makes sure the signal dispatcher thread runs in this process.
void start_signal_dispatcher();

// ---- thread.cpp -------------------------------------------------------------

// The least stack a thread that runs callbacks gets. Handlers parse request
// bodies, and a reader nests one call per level of a body (jsoncpp's up to
// 1000): musl's default of 128 KiB holds only a few hundred.
constexpr std::size_t callback_stack = std::size_t{1} << 20;

// pthread_create() with at least callback_stack of stack. 0, or an errno.
int start_thread(pthread_t* thread, void* (*run)(void*), void* argument, bool detached);

}  // namespace halyard

// ---- io.cpp -----------------------------------------------------------------

// One request as a handler sees it. The body and the reply are kept apart, so
// a handler may write its reply straight from the body it was handed.
struct hy_io {
  int fd = -1;  // the connection; the handler owns and closes it
  hy_service* service = nullptr;  // takes over a reply the socket cannot hold yet
  std::string method;
  std::string body;  // c_str() is the NUL-terminated body
  std::string reply;
  bool replied = false;  // one reply per connection
};

namespace halyard {

// Once the service stops, a reply still being sent gets at most this much
// more: a stop waits for replies in flight, never long for a slow reader.
constexpr auto stop_grace = std::chrono::seconds(2);

// The time a client has to read a reply: a base, and so long per MiB.
constexpr auto reply_time = std::chrono::seconds(5);
constexpr auto reply_time_per_mib = std::chrono::seconds(1);

// When a reply of `size` bytes handed over now must be sent by: reply_time,
// plus reply_time_per_mib per MiB, so a slow reader cannot hold it for ever;
// at most stop_grace from now once the service stops.
clock::time_point reply_due(std::size_t size, bool stopping);

}  // namespace halyard

#endif
