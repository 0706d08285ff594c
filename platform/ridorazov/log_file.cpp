#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ridorazov {

std::string bounded_record(std::string record) {
  if (record.size() <= max_record_size) return record;
  // Sized for the longest count, so the record never passes the bound.
  const auto note = [](std::size_t left) { return " [" + std::to_string(left) + " bytes left out]"; };
  const std::size_t text = record.size() - 1;  // without its line feed
  const std::size_t room = max_record_size - 1 - note(text).size();
  record.resize(room);
  record += note(text - room) + "\n";
  return record;
}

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
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Part of a record left in another file does not concern this one.
  if (status.st_dev != dev_ || status.st_ino != ino_) line_open_ = false;
  fd_ = fd;
  dev_ = status.st_dev;
  ino_ = status.st_ino;
  size_ = status.st_size;
}

// One stat per record: the path may name another file since the last one.
bool LogFile::still_at_path() {
  struct stat status;
  if (fd_ < 0 || ::stat(path_.c_str(), &status) != 0) return false;
  if (status.st_dev != dev_ || status.st_ino != ino_) return false;
  size_ = status.st_size;
  return true;
}

void LogFile::write(std::string record) {
  record = bounded_record(std::move(record));
  if (!still_at_path()) reopen();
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
