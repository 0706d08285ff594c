#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bounded_record.h"

namespace ridorazov {

LogFile::LogFile(std::string path) : path_(std::move(path)) { reopen(); }

LogFile::~LogFile() { close(); }

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogFile::reopen() {
  close();
  int fd;
  do {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  common::FileId file;
  off_t size = 0;
  if (fd < 0 || !common::file_of(fd, &file, &size)) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Part of a record left in another file does not concern this one.
  if (file != file_) line_open_ = false;
  fd_ = fd;
  file_ = file;
  size_ = size;
}

void LogFile::write(std::string record) {
  record = common::bounded_record(std::move(record));
  // One stat per record: the path may name another file since the last one.
  if (fd_ < 0 || !common::still_at_path(path_, file_, &size_)) reopen();
  if (fd_ < 0) return;
  if (size_ > 0 && static_cast<std::size_t>(size_) + record.size() > max_log_size) {
    // When the file cannot be moved aside it starts again in place: the
    // bound holds either way.
    if (::rename(path_.c_str(), (path_ + ".1").c_str()) == 0) {
      reopen();
      if (fd_ < 0) return;
    } else if (::ftruncate(fd_, 0) == 0) {
      size_ = 0;
      line_open_ = false;
    }
  }
  if (line_open_) record.insert(0, 1, '\n');
  ssize_t written;
  do {
    written = ::write(fd_, record.data(), record.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(record.size())) {
    size_ += written;
    line_open_ = false;
    return;
  }
  // The record is lost; the next one starts on a line of its own and in a
  // freshly opened file.
  if (written > 0) line_open_ = true;
  close();
}

}  // namespace ridorazov
