// One way to start a child process, for ferryd's scripts and for the daemon
// utility library's commands alike.
#ifndef COMMON_SPAWN_CHILD_H
#define COMMON_SPAWN_CHILD_H

#include <sys/types.h>

namespace common {

// Starts `program` (looked up on PATH when it holds no '/') with `argv`,
// through posix_spawn, never a plain fork of the multi-threaded daemon. The
// child
//   - starts with an empty signal mask and every signal at its default
//     action, as any program would: the daemon's threads block signals and
//     the daemon ignores SIGPIPE;
//   - leads a process group of its own, so that a stop can signal whatever
//     the child starts in turn;
//   - has its standard output on `out_fd` and its standard error on `err_fd`
//     (-1: the daemon's own), and inherits no other descriptor of ours, as
//     all of them are close-on-exec.
// Returns 0 with *pid set, or an errno value (E2BIG, ENOENT, ...).
int spawn_child(pid_t* pid, const char* program, char* const argv[], int out_fd, int err_fd);

// Waits for exactly `pid`, never another thread's child, retrying on EINTR.
// Returns its wait status, or -1.
int wait_child(pid_t pid);

}  // namespace common

#endif
