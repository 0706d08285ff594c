/*
 * Reads the current SIGHUP action without changing it, and leaves that signal out when ignored.
 */
#include "stop_signals.h"

#include <signal.h>

namespace common {

std::vector<int> stop_signals() {
  struct sigaction hangup {};
  const bool ignored = sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN;
  if (ignored) return {SIGINT, SIGTERM};
  return {SIGINT, SIGTERM, SIGHUP};
}

}  // namespace common
