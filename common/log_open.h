// Opening a log file as both stand-in libraries do: never blocking, and
// never readable by other users.
//
// A log's path may hold something other than a file: a FIFO that a log
// collector or an operator put there (with no reader the open blocks; with
// a reader that stalls, every write does), a socket, a device, a folder.
// Such a thing is never opened: records are dropped until a regular file is
// back, as on a full disk. And the records carry what callers send (bodies
// with keys and tokens), so the file is its owner's alone.
#ifndef COMMON_LOG_OPEN_H
#define COMMON_LOG_OPEN_H

#include <string>

#include "unique_fd.h"

namespace common {

// The log file at `path`, opened to append (close-on-exec), or none:
//   - a missing file is created with mode 0600 (less the creation mask);
//   - a regular file keeps its mode, narrowed to at most 0600 (a log left
//     0644 by an earlier version loses its group and other bits);
//   - anything else at the path is not opened. The first time it is found
//     there, one line on standard error says so, and *reported remembers it
//     until a regular file is opened again; the line is written without
//     waiting, since standard error may be a pipe whose reader has stalled;
//   - a failed open (a folder that is gone) is silent, as it always was.
unique_fd open_log_file(const std::string& path, bool* reported);

}  // namespace common

#endif
