// What a daemon may find at its log's path: the cases both daemons' log
// tests run against the real program.
#ifndef TESTKIT_LOG_CASES_H
#define TESTKIT_LOG_CASES_H

#include <unistd.h>

#include <string>

#include "unique_fd.h"

namespace sandbox {

// A FIFO at the log's path, with no reader or with one that never reads (a
// stalled log collector), there when the daemon starts or put there while
// it serves.
struct FifoAtLog {
  const char* name;
  bool reader;
  bool at_start;
};
inline constexpr FifoAtLog fifos_at_log[] = {
    {"no reader, there at start", false, true},
    {"a reader that never reads, there at start", true, true},
    {"no reader, put there while serving", false, false},
    {"a reader that never reads, put there while serving", true, false},
};

// What the daemon writes on standard error, once, when it finds no regular
// file at its log's `path`.
inline std::string no_regular_file_report(const std::string& path) {
  return path + " is not a regular file: its log records are dropped until one is there\n";
}

// Whether the daemon wrote into the FIFO whose reading end is `reader`
// (none: no reader, nothing to tell).
inline bool wrote_into(const common::unique_fd& reader) {
  char byte;
  return reader.valid() && ::read(reader.get(), &byte, 1) > 0;
}

// A log that an earlier version left behind (mode 0: none), and whether it
// is so large that the daemon's first record rolls it over.
struct LogLeft {
  const char* name;
  unsigned mode;
  bool rolls_over;
};
inline constexpr LogLeft logs_left[] = {
    {"made by the daemon", 0, false},
    {"left with 0644", 0644, false},
    {"left with 0666", 0666, false},
    {"left with 0604", 0604, false},
    {"left with 0644, rolling over at the first record", 0644, true},
};

}  // namespace sandbox

#endif
