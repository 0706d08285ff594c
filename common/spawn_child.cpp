#include "spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace common {

int spawn_child(pid_t* pid, const char* program, char* const argv[], const child_setup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int streams[] = {setup.in_fd, setup.out_fd, setup.err_fd};
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (streams[target] >= 0) posix_spawn_file_actions_adddup2(&actions, streams[target], target);
  }
  if (setup.in_fd < 0 && setup.null_input)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // sigfillset leaves out the C library's own signals on both glibc and musl.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));

  int rc;
  {
    // One spawn at a time in each binary that links this (ferryd and the
    // utility library each have their own): under qemu-user, where the tests
    // run the ARM builds, a spawn is a fork of the emulator, and two threads
    // forking at once can leave a child stuck before its exec. A spawn
    // takes a fraction of a millisecond; the child's run is not held.
    static std::mutex spawning;
    std::lock_guard<std::mutex> one_at_a_time(spawning);
    char* const* env = setup.env != nullptr ? setup.env : environ;
    rc = posix_spawnp(pid, program, &actions, &attr, argv, env);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int spawn_child(pid_t* pid, const char* program, char* const argv[], int out_fd, int err_fd) {
  child_setup setup;
  setup.null_input = true;
  setup.out_fd = out_fd;
  setup.err_fd = err_fd;
  return spawn_child(pid, program, argv, setup);
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace common
