/*
 * Carries the daemon on in a forked child, in a session of its own.
 */
#include "detach.h"

#include <unistd.h>

namespace common {

bool detach(void (*open_standard_streams)()) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) _exit(0);
  (void)setsid();
  (void)close(STDIN_FILENO);
  (void)close(STDOUT_FILENO);
  (void)close(STDERR_FILENO);
  // open() takes the lowest free number, so the order of opening decides which standard stream
  // each becomes.
  open_standard_streams();
  (void)chdir("/");
  return true;
}

}  // namespace common
