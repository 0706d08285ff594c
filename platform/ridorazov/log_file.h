// One log file of a logger, as the set-up in logging.cpp writes it.
//
// Not thread-safe: the dispatch callback calls write() under Easylogging++'s
// storage lock, which every record and every set-up takes.
#ifndef PLATFORM_RIDORAZOV_LOG_FILE_H
#define PLATFORM_RIDORAZOV_LOG_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "file_at_path.h"
#include "unique_fd.h"

namespace ridorazov {

// A file rolls over to "<path>.1" (one older file, replaced each time)
// before a record would take it past this size.
constexpr std::size_t max_log_size = 1048576;

// Appends records to `path`, each cut to common::max_record_size and written
// with one write(2). A write that fails (a full disk, an I/O error) loses
// that record only: the next record reopens the file and tries again. A file
// that was moved away or removed is noticed at the next record, which goes
// to a new file at the path. The file is opened as common/log_open.h says:
// never anything but a regular file, never blocking, mode 0600.
class LogFile {
 public:
  explicit LogFile(std::string path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // `record` ends in a line feed.
  void write(std::string record);

 private:
  void reopen();

  std::string path_;
  common::unique_fd fd_;
  common::FileId file_;  // the file fd_ is open on
  off_t size_ = 0;
  bool line_open_ = false;  // a failed write left part of a record in this file
  bool reported_ = false;   // standard error was told the path holds no regular file
};

}  // namespace ridorazov

#endif
