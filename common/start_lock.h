// The lock that makes one start of a daemon (its single-instance check, its
// PID file write and the bus's acceptance of its service) one step against
// any other start of it.
//
// It lives in a file of its own beside the PID file, mode 0600: every user
// may read the PID file, and a user who could open the lock's file could
// take the lock and hold every later start back for as long as they liked.
#ifndef COMMON_START_LOCK_H
#define COMMON_START_LOCK_H

#include <chrono>

#include "unique_fd.h"

namespace common {

// How long a start waits while another one holds the lock. A start holds it
// for well under a second; ferryd's includes the start-up call of the
// management script.
inline constexpr std::chrono::seconds start_lock_wait{10};

struct StartLock {
  unique_fd fd;       // holds the lock; none: not taken
  bool busy = false;  // another start still held it after start_lock_wait
};

// Takes an exclusive lock on the file at `path`, made with mode 0600 (less
// the creation mask) when missing. The path is opened without following a
// link and without blocking. While another start holds the lock this one
// waits, at most start_lock_wait, and is then `busy`. A path that cannot be
// opened or locked (no folder, a link, a file system without such locks)
// leaves the start unguarded, neither held nor busy. The lock belongs to
// the open file, so a forked child holds it on after its parent has ended;
// it ends once the last copy of the descriptor is closed, at the latest
// when the process ends. The descriptor is close-on-exec, so no child
// program holds the lock, and never 0, 1 or 2, which a detaching daemon
// closes. A file replaced or removed while this start waited is opened and
// locked anew.
StartLock take_start_lock(const char* path);

// Ends the hold, once the service is created.
void release_start_lock(StartLock& lock);

}  // namespace common

#endif
