// One log file of a logger, as the set-up in logging.cpp writes it.
//
// Not thread-safe: the dispatch callback calls write() under Easylogging++'s
// storage lock, which every record and every set-up takes.
#ifndef PLATFORM_RIDORAZOV_LOG_FILE_H
#define PLATFORM_RIDORAZOV_LOG_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ridorazov {

// A file rolls over to "<path>.1" (one older file, replaced each time)
// before a record would take it past this size.
constexpr std::size_t max_log_size = 1048576;
// A longer record is cut and ends in " [N bytes left out]".
constexpr std::size_t max_record_size = 65536;

// Appends records to `path`, each with one write(2). A write that fails (a
// full disk, an I/O error) loses that record only: the next record reopens
// the file and tries again. A file that was moved away or removed is noticed
// at the next record, which goes to a new file at the path.
class LogFile {
 public:
  explicit LogFile(std::string path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // `record` ends in a line feed.
  void write(std::string record);

 private:
  void reopen();
  void close();
  bool still_at_path();

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  bool line_open_ = false;  // a failed write left part of a record in this file
};

// `record` cut to max_record_size bytes when it is longer.
std::string bounded_record(std::string record);

}  // namespace ridorazov

#endif
