// Running command lines for a multi-threaded daemon: every child started the
// daemon's one way (spawn_child.h: posix_spawn, a clean signal state, a
// process group of its own, standard input on /dev/null) and waited for by
// its own PID, so no other child of the process is reaped by mistake.
//
// A command's standard output and standard error are pipes of ours, never
// the caller's own streams: what the command leaves running (a background
// job, a daemon it launched) then holds nothing of the caller's, and the
// call returns once the shell has ended (child_output.h), not once the last
// of its helpers has let go of the output. What reaches the caller's
// streams is passed on while the command runs.
#include <ridorazov.h>

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "child_output.h"
#include "file_io.h"
#include "spawn_child.h"

namespace {

// How long a stream passed on may wait for the caller's side to take it.
constexpr int forward_wait_ms = 1000;

// Writes all of `data` to `fd` in pieces of at most PIPE_BUF bytes, each
// once `fd` has room for it (a pipe with room takes such a piece whole),
// so that a reader that has stopped holds us at most forward_wait_ms.
// False when `fd` did not take a piece. A reader that has gone raises no
// SIGPIPE in this process, whose handling of it is the caller's: the signal
// is blocked on this thread for the writes and, when they raised it, taken
// back.
bool forward(int fd, const char* data, size_t size) {
  sigset_t pipe_signal, before, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool taken = true;
  while (size > 0) {
    pollfd room{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&room, 1, forward_wait_ms);
    } while (ready < 0 && errno == EINTR);
    const ssize_t put = ready == 1 && (room.revents & POLLOUT) != 0
                            ? common::write_some(fd, data, std::min<size_t>(size, PIPE_BUF))
                            : -1;
    if (put <= 0) {
      taken = false;
      break;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  if (!taken && !was_pending) {
    const timespec now{0, 0};
    (void)sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return taken;
}

// Passes a command's stream on to our descriptor `fd`, up to the first
// piece that `fd` does not take.
common::output_sink forward_to(int fd) {
  return [fd, taking = true](const char* data, size_t size) mutable {
    if (taking) taking = forward(fd, data, size);
  };
}

// Runs /bin/sh -c `cmd` with its standard output going to `out` and its
// standard error passed on to ours. Returns its wait status once it has
// ended, or -1 when it could not be started.
int run_shell(const char* cmd, const common::output_sink& out) {
  common::output_pipe out_pipe, err_pipe;
  if (!common::make_output_pipe(out_pipe) || !common::make_output_pipe(err_pipe)) return -1;
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
  pid_t pid = -1;
  if (common::spawn_child(&pid, sh, argv, out_pipe.write_end.get(), err_pipe.write_end.get()) != 0)
    return -1;
  // Our copies of the write ends must go, or the pipes never reach their end.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  return common::read_until_ended(pid, std::move(out_pipe.read_end), out,
                                  std::move(err_pipe.read_end), forward_to(STDERR_FILENO));
}

}  // namespace

std::string exec(const char* cmd) {
  std::string output;
  if (cmd == nullptr) return output;
  (void)run_shell(cmd, [&output](const char* data, size_t size) { output.append(data, size); });
  return output;
}

int system_cmd(const char* cmd) {
  if (cmd == nullptr) return -1;
  const int status = run_shell(cmd, forward_to(STDOUT_FILENO));
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
