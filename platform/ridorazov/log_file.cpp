#include "log_file.h"

#include <unistd.h>

#include "bounded_record.h"
#include "file_io.h"
#include "log_open.h"

namespace ridorazov {

LogFile::LogFile(std::string path) : path_(std::move(path)) { reopen(); }

void LogFile::reopen() {
  fd_.reset();
  common::unique_fd fd = common::open_log_file(path_, &reported_);
  common::FileId file;
  off_t size = 0;
  if (!fd.valid() || !common::file_of(fd.get(), &file, &size)) return;
  // Part of a record left in another file does not concern this one.
  if (file != file_) line_open_ = false;
  fd_ = std::move(fd);
  file_ = file;
  size_ = size;
}

void LogFile::write(std::string record) {
  record = common::bounded_record(std::move(record));
  // One stat per record: the path may name another file since the last one.
  if (!fd_.valid() || !common::still_at_path(path_, file_, &size_)) reopen();
  if (!fd_.valid()) return;
  if (size_ > 0 && static_cast<std::size_t>(size_) + record.size() > max_log_size) {
    // When the file cannot be moved aside it starts again in place: the
    // bound holds either way.
    if (::rename(path_.c_str(), (path_ + ".1").c_str()) == 0) {
      reopen();
      if (!fd_.valid()) return;
    } else if (::ftruncate(fd_.get(), 0) == 0) {
      size_ = 0;
      line_open_ = false;
    }
  }
  if (line_open_) record.insert(0, 1, '\n');
  const ssize_t written = common::write_some(fd_.get(), record.data(), record.size());
  if (written == static_cast<ssize_t>(record.size())) {
    size_ += written;
    line_open_ = false;
    return;
  }
  // The record is lost; the next one starts on a line of its own and in a
  // freshly opened file.
  if (written > 0) line_open_ = true;
  fd_.reset();
}

}  // namespace ridorazov
