// The PID files of both daemons: the process a file names, what a start
// found there, and putting that back. The lock that serializes starts is
// start_lock.h's.
#ifndef COMMON_PID_FILE_H
#define COMMON_PID_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "unique_fd.h"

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

// Far more than a PID and its blanks; what lies beyond is not read.
inline constexpr std::size_t pid_file_limit = 65536;

// What a start found in the PID file, before it wrote its own.
struct PidFileSeen {
  bool existed = false;  // the file could be opened
  std::string text;      // its bytes, up to pid_file_limit
};

// Reads the PID file at `path` (through a link, as it is written). Creates
// nothing: a start that ends before it writes its PID leaves no file.
PidFileSeen read_pid_file(const char* path);

// The PID file opened for writing: created (with `mode`, less the creation
// mask) or emptied, close-on-exec. None, with errno set, when it cannot be.
unique_fd open_pid_file_to_write(const char* path, mode_t mode);

// Puts the PID file back as `seen` (the same bytes, or no file), for a start
// that cannot serve after it wrote its own PID there. False, with errno
// set, when it cannot be written.
bool restore_pid_file(const char* path, mode_t mode, const PidFileSeen& seen);

}  // namespace common

#endif
