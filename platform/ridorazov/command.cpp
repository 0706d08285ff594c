// Running command lines for a multi-threaded daemon: posix_spawn, never a
// plain fork, and every child waited for by its own PID so no other child
// of the process is reaped by mistake.
#include <ridorazov.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// Starts /bin/sh -c `cmd`; with out_fd >= 0 the child's standard output is
// that descriptor. Returns the PID or -1.
pid_t spawn_shell(const char* cmd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
  pid_t pid = -1;
  int error = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// The exit status, 128 + the signal number, or -1.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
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
  pid_t pid = spawn_shell(cmd, pipe_fds[1]);
  // Close our write end now, so the read below ends when the child (and
  // whatever it left running with the pipe) is done.
  ::close(pipe_fds[1]);
  if (pid > 0) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  if (pid > 0) wait_child(pid);
  return output;
}

int system_cmd(const char* cmd) {
  if (cmd == nullptr) return -1;
  pid_t pid = spawn_shell(cmd, -1);
  if (pid < 0) return -1;
  return wait_child(pid);
}
