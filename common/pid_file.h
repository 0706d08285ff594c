// The PID files of both daemons: the process a file names, and the lock that
// makes one start of a daemon (its single-instance check, its PID file write
// and the bus's acceptance of its service) one step against any other start.
#ifndef COMMON_PID_FILE_H
#define COMMON_PID_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The process that a PID file's text names: a decimal number after optional
// white space, with an optional sign, read as a stream or scanf reads it
// (what follows the digits is not looked at). 0 when it names none: no
// number, 0, a negative number (kill() would address a process group, or
// every process), or a number beyond pid_t, which is never wrapped into
// range ("4294967297" is not 1). A number above the kernel's pid_max is
// kept: kill() itself finds no such process, unless one is left from before
// pid_max was lowered.
pid_t pid_named_by(std::string_view text);

// One start's hold on a PID file.
struct PidFileLock {
  int fd = -1;           // holds the lock; -1: the file could not be opened or made
  bool existed = false;  // the file was there before this start
  std::string text;      // its bytes then, up to pid_file_limit
};

// Far more than a PID and its blanks; what lies beyond is not read.
inline constexpr std::size_t pid_file_limit = 65536;

// Takes an exclusive lock on the PID file at `path`, waiting while another
// start holds it, and reads the file. A missing file is created (with
// `mode`, less the creation mask) so that there is something to lock. The
// lock belongs to the open file, so a forked child holds it on after its
// parent has ended; it ends once the last copy of the descriptor is closed,
// at the latest when the process ends. The descriptor is close-on-exec, so
// no child program holds the lock, and never 0, 1 or 2, which a detaching
// daemon closes. A file replaced or removed while this start waited for it
// is opened and locked anew.
PidFileLock lock_pid_file(const char* path, mode_t mode);

// Ends the hold (the lock and its descriptor), once the service is created.
void unlock_pid_file(PidFileLock& lock);

// The PID file opened for writing: created (with `mode`, less the creation
// mask) or emptied, close-on-exec. -1 with errno set when it cannot be.
int open_pid_file_to_write(const char* path, mode_t mode);

// All of `text` written to `fd`, retrying on EINTR. False, with errno set,
// on a failure or a short write.
bool write_all(int fd, std::string_view text);

// Puts the PID file back as `lock` found it (the same bytes, or no file), for
// a start that cannot serve after it wrote its own PID there. False, with
// errno set, when it cannot be written.
bool restore_pid_file(const char* path, mode_t mode, const PidFileLock& lock);

}  // namespace common

#endif
