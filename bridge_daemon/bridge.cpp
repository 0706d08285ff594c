// The request bridge: every request to "ferryd" becomes one run of the
// management script, whose standard output is the reply.
//
// Runs on the bus's worker threads, possibly several at once; it keeps no
// state between requests, so nothing here needs a lock.
#include "ferryd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>
#include <ridorazov.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

extern char** environ;

namespace {

constexpr const char* interpreter = "python";
constexpr const char* script_path = "/usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc";
constexpr const char* json_failure = "Json parse failed.";
constexpr int json_failure_code = -1032;

// Owns one descriptor; closing happens on every path out of a scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
};

// Both ends close-on-exec: the child gets only the copies placed on its
// standard streams, never another request's pipe.
bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return true;
}

// Collects both streams until both reach their end. Both are read together
// so that a script filling one pipe never stalls while we wait on the other.
void read_to_end(int out_fd, std::string& out, int err_fd, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // the caller closes the pipes, so the child cannot block on them
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
      }
    }
  }
}

void wait_for(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void strip_line_ends(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

bool is_json(const std::string& text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  Json::Value value;
  return reader.parse(text, value, false);
}

}  // namespace

const char* select_logger_id() { return std::getenv("NALOG") != nullptr ? "other" : "default"; }

// The script's standard error goes to the log as one Error record: once the
// daemon has detached, its own standard error is /dev/null and the text would
// otherwise be lost. Standard input stays the daemon's own.
std::string run_management_script(const std::string& method, const std::string& text) {
  Pipe out, err;
  if (!make_pipe(out) || !make_pipe(err)) {
    CLOG(ERROR, select_logger_id()) << "cannot run the management script: pipe2: "
                                    << std::strerror(errno);
    return std::string();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);
  // The bus's threads may block signals and the daemon may ignore SIGPIPE;
  // the script starts as any program would, with neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(interpreter), const_cast<char*>(script_path),
                  const_cast<char*>(method.c_str()), const_cast<char*>(text.c_str()), nullptr};
  pid_t child = -1;
  // No shell: each argument reaches the script byte for byte. A body over
  // the kernel's limit for one argument fails here with E2BIG.
  int rc = posix_spawnp(&child, interpreter, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    CLOG(ERROR, select_logger_id()) << "cannot start " << interpreter << " " << script_path
                                    << ": " << std::strerror(rc);
    return std::string();
  }
  // Our copies of the write ends must go, or the reads below never end.
  out.write_end.reset();
  err.write_end.reset();

  std::string output, errors;
  read_to_end(out.read_end.get(), output, err.read_end.get(), errors);
  out.read_end.reset();
  err.read_end.reset();
  wait_for(child);

  strip_line_ends(errors);
  if (!errors.empty()) CLOG(ERROR, select_logger_id()) << "script stderr: " << errors;
  return output;
}

void service_handler(const char* method, hy_io* io, int fd) {
  INITIALIZE_LOG("FERRYD");
  CLOG(INFO, select_logger_id()) << SEPARATE_LINE;
  CLOG(DEBUG, select_logger_id()) << "Enter";
  CLOG(DEBUG, select_logger_id()) << "method: " << method;

  int exit_code = 0;
  std::string reply;
  int length = 0;
  const char* body = hy_io_read(io, &length);
  // The body ends at its first NUL; the length only tells "no body" apart.
  std::string text = length != 0 && body != nullptr ? std::string(body) : std::string();
  if (length != 0 && !is_json(text)) {
    reply = json_failure;
    exit_code = json_failure_code;
  } else {
    strip_line_ends(text);
    CLOG(DEBUG, select_logger_id()) << "cmd: " << interpreter << " " << script_path << " "
                                    << method << " " << text;
    reply = run_management_script(method, text);
  }

  hy_io_realloc(io, 0);
  const size_t limit = static_cast<size_t>(std::numeric_limits<int>::max());
  hy_io_write(io, reply.data(), static_cast<int>(reply.size() < limit ? reply.size() : limit));
  hy_reply(io);
  hy_io_free(io);
  ::close(fd);
  CLOG(DEBUG, select_logger_id()) << "Exit " << exit_code;
}
