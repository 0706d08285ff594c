// The signals on which both daemons stop cleanly.
#ifndef COMMON_STOP_SIGNALS_H
#define COMMON_STOP_SIGNALS_H

#include <vector>

namespace common {

// SIGINT, SIGTERM and SIGHUP, in that order: a hang-up from an operator or
// an init system must not end a daemon by the default action, which skips
// its stop. But SIGHUP only while the process still ignores it the way it
// was started (nohup, some supervisors): that is the starter's choice, and
// it stays. Asked before the daemon registers its own handlers.
std::vector<int> stop_signals();

}  // namespace common

#endif
