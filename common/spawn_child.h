// One way to start a child process, for ferryd's scripts, the daemon
// utility library's commands and the tests' programs alike.
#ifndef COMMON_SPAWN_CHILD_H
#define COMMON_SPAWN_CHILD_H

#include <sys/types.h>

namespace common {

// What a child starts with besides its program and its arguments.
struct child_setup {
  int in_fd = -1;   // its standard input; -1: ours, or /dev/null with null_input
  bool null_input = false;
  int out_fd = -1;  // its standard output; -1: ours
  int err_fd = -1;  // its standard error; -1: ours
  char* const* env = nullptr;  // its environment; null: ours
  bool own_group = true;       // it leads a process group of its own
};

// Starts `program` (looked up on PATH when it holds no '/') with `argv`,
// through posix_spawn, never a plain fork of the multi-threaded daemon. The
// child
//   - starts with an empty signal mask and every signal at its default
//     action, as any program would: the daemon's threads block signals and
//     the daemon ignores SIGPIPE;
//   - leads a process group of its own (unless `setup` says otherwise), so
//     that a stop can signal whatever the child starts in turn;
//   - has its standard streams on the descriptors `setup` names, and
//     inherits no other descriptor of ours, as all of them are
//     close-on-exec.
// Returns 0 with *pid set, or an errno value (E2BIG, ENOENT, ...).
int spawn_child(pid_t* pid, const char* program, char* const argv[], const child_setup& setup);

// The daemons' children: standard input on /dev/null, standard output on
// `out_fd`, standard error on `err_fd` (-1: the daemon's own), everything
// else as above. A child, and whatever it leaves running, holds no stream
// of the daemon's that it was not given: whoever started the daemon (an init
// script reading its output, a test) sees the end of its own pipes.
int spawn_child(pid_t* pid, const char* program, char* const argv[], int out_fd, int err_fd);

// Waits for exactly `pid`, never another thread's child, retrying on EINTR.
// Returns its wait status, or -1.
int wait_child(pid_t pid);

}  // namespace common

#endif
