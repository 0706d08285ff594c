// Running command lines for a multi-threaded daemon: every child started the
// daemon's one way (spawn_child.h: posix_spawn, a clean signal state, a
// process group of its own) and waited for by its own PID, so no other child
// of the process is reaped by mistake.
#include <ridorazov.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_io.h"
#include "spawn_child.h"

namespace {

// Starts /bin/sh -c `cmd`; with out_fd >= 0 the child's standard output is
// that descriptor. Returns the PID or -1.
pid_t spawn_shell(const char* cmd, int out_fd) {
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
  pid_t pid = -1;
  return common::spawn_child(&pid, sh, argv, out_fd, -1) == 0 ? pid : -1;
}

// The exit status, 128 + the signal number, or -1.
int exit_status(pid_t pid) {
  const int status = common::wait_child(pid);
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string exec(const char* cmd) {
  std::string output;
  if (cmd == nullptr) return output;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return output;
  common::unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  pid_t pid = spawn_shell(cmd, write_end.get());
  // Close our write end now, so the read below ends when the child (and
  // whatever it left running with the pipe) is done.
  write_end.reset();
  if (pid < 0) return output;
  // A failed read ends the output as its end would.
  (void)common::read_to_end(read_end.get(), &output, common::no_limit);
  read_end.reset();
  common::wait_child(pid);
  return output;
}

int system_cmd(const char* cmd) {
  if (cmd == nullptr) return -1;
  pid_t pid = spawn_shell(cmd, -1);
  if (pid < 0) return -1;
  return exit_status(pid);
}
