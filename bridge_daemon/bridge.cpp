// The request bridge: every request to "ferryd" becomes one run of the
// management script, whose standard output is the reply.
//
// Runs on the bus's worker threads, possibly several at once; it keeps no
// state between requests, so nothing here needs a lock. A stop ends the
// scripts still running from children.cpp; the reads below then see the end
// of their pipes like any other.
#include "ferryd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ridorazov.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "file_io.h"
#include "from_request.h"
#include "spawn_child.h"

namespace {

constexpr const char* json_failure = "Json parse failed.";
constexpr int json_failure_code = -1032;
// The bus's bound on a reply: a longer output could not be sent.
constexpr size_t reply_limit = 16777216;
// What is kept of the script's standard error for its record.
constexpr size_t stderr_limit = 4096;
// How long to wait, at the most, between two looks at a script that has
// closed its standard output but not ended, or left standard error open.
constexpr int exit_poll_max_ms = 100;

struct Pipe {
  common::unique_fd read_end, write_end;
};

// Both ends close-on-exec: the child gets only the copies placed on its
// standard streams, never another request's pipe. Our read end does not
// block, so a pipe that a script's helper keeps open never holds a reply.
bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0;
}

// The first `limit` bytes of a stream (its standard error), and the count
// of them all.
struct Capture {
  size_t limit;
  std::string kept;
  uint64_t total = 0;

  bool over() const { return total > limit; }
  void add(const char* data, size_t size) {
    total += size;
    if (kept.size() < limit) kept.append(data, std::min(size, limit - kept.size()));
  }
};

// Standard output goes straight into the request's reply as it comes, so a
// long reply is never held twice: all of it up to the bus's bound on a
// reply, or nothing (an output past the bound, or one the reply cannot
// take, leaves it empty and frees its memory at once).
struct Reply_output {
  hy_io* io;
  uint64_t total = 0;
  bool dropped = false;

  bool over() const { return total > reply_limit; }
  void add(const char* data, size_t size) {
    total += size;
    if (dropped) return;
    if (over() || hy_io_write(io, data, static_cast<int>(size)) == 0) {
      dropped = true;
      hy_io_realloc(io, 0);
    }
  }
};

enum class Got { data, nothing, end };

// One read of a pipe whose read end does not block. A failure ends the
// stream as its end would.
template <class Sink>
Got read_once(int fd, Sink& into) {
  char buffer[65536];
  const ssize_t got = common::read_some(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.add(buffer, static_cast<size_t>(got));
    return Got::data;
  }
  return got < 0 && errno == EAGAIN ? Got::nothing : Got::end;
}

// Reads standard output to its end and standard error along with it, so a
// script that fills one pipe never stalls while we wait on the other.
void read_output(int out_fd, Reply_output& out, int err_fd, Capture& err, bool& err_open) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  while (fds[0].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the caller closes the pipes, so the child cannot block on them
    }
    // poll skips negative descriptors
    if (fds[0].revents != 0 && read_once(fds[0].fd, out) == Got::end) fds[0].fd = -1;
    if (fds[1].fd >= 0 && fds[1].revents != 0 && read_once(fds[1].fd, err) == Got::end)
      fds[1].fd = -1;
  }
  err_open = fds[1].fd >= 0;
}

// Waits for the script to end while standard error is still open, reading
// it meanwhile; once the script has ended, what standard error holds at that
// moment is read and the rest (a helper the script left behind may hold it)
// is not waited for.
void wait_reading_errors(pid_t child, int err_fd, Capture& err) {
  int delay_ms = 1;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) {
      for (int i = 0; i < 16 && read_once(err_fd, err) == Got::data; ++i) {
      }
      return;
    }
    pollfd ready{err_fd, POLLIN, 0};
    if (poll(&ready, 1, delay_ms) > 0 && read_once(err_fd, err) == Got::end) break;
    delay_ms = std::min(delay_ms * 2, exit_poll_max_ms);
  }
  common::wait_child(child);
}

}  // namespace

const char* select_logger_id() { return std::getenv("NALOG") != nullptr ? "other" : "default"; }

// The script's standard error goes to the log as one Error record: once the
// daemon has detached, its own standard error is /dev/null and the text would
// otherwise be lost. Standard input stays the daemon's own.
void run_management_script(const std::string& method, const std::string& text, hy_io* reply) {
  Pipe out, err;
  if (!make_pipe(out) || !make_pipe(err)) {
    CLOG(ERROR, select_logger_id()) << "cannot run the management script: pipe2: "
                                    << std::strerror(errno);
    return;
  }
  std::vector<std::string> command = script_command(method, text);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // No shell: each argument reaches the script byte for byte. A body over
  // the kernel's limit for one argument fails here with E2BIG.
  const int rc = common::spawn_child(&child, argv[0], argv.data(), out.write_end.get(),
                                     err.write_end.get());
  if (rc != 0) {
    CLOG(ERROR, select_logger_id()) << "cannot start " << command[0] << " " << command[1] << ": "
                                    << std::strerror(rc);
    return;
  }
  // Our copies of the write ends must go, or the reads below never end.
  out.write_end.reset();
  err.write_end.reset();

  Reply_output output{reply};
  Capture errors{stderr_limit, {}, 0};
  bool err_open = false;
  read_output(out.read_end.get(), output, err.read_end.get(), errors, err_open);
  out.read_end.reset();
  if (err_open) {
    wait_reading_errors(child, err.read_end.get(), errors);
  } else {
    common::wait_child(child);
  }
  err.read_end.reset();

  // Escaped as request text is: a script may write its arguments there, and
  // a line feed in them must not write a record of the caller's making.
  if (errors.over()) {
    CLOG(ERROR, select_logger_id()) << "script stderr: " << common::from_request{errors.kept}
                                    << " [" << errors.total - errors.limit << " more bytes]";
  } else {
    strip_line_ends(errors.kept);
    if (!errors.kept.empty())
      CLOG(ERROR, select_logger_id()) << "script stderr: " << common::from_request{errors.kept};
  }
  if (output.over()) {
    CLOG(ERROR, select_logger_id()) << "script output of " << output.total
                                    << " bytes is over the reply bound of " << reply_limit
                                    << " bytes: the reply is empty";
  } else if (output.dropped) {
    CLOG(ERROR, select_logger_id()) << "script output of " << output.total
                                    << " bytes could not be kept for the reply: the reply is empty";
  }
}

void service_handler(const char* method, hy_io* io, int fd) {
  INITIALIZE_LOG("FERRYD");
  CLOG(INFO, select_logger_id()) << SEPARATE_LINE;
  CLOG(DEBUG, select_logger_id()) << "Enter";
  CLOG(DEBUG, select_logger_id()) << "method: " << common::from_request{method};

  int exit_code = 0;
  int length = 0;
  const char* body = hy_io_read(io, &length);
  const std::optional<std::string> text = request_text(body, length);
  // The text is a copy: the request's buffer is emptied for the reply.
  hy_io_realloc(io, 0);
  if (!text) {
    hy_io_write(io, json_failure, static_cast<int>(std::strlen(json_failure)));
    exit_code = json_failure_code;
  } else {
    CLOG(DEBUG, select_logger_id()) << "cmd: " << command_record(method, *text);
    run_management_script(method, *text, io);
  }
  hy_reply(io);
  hy_io_free(io);
  ::close(fd);
  CLOG(DEBUG, select_logger_id()) << "Exit " << exit_code;
}
