// The daemon's log stream.
//
// Threads: any thread may write a line, reopen the stream or rotate the file.
// stream_lock guards the descriptor, the path it was opened on and the file
// it is open on; each line is one write(2) made under it, so a reopen or a
// rotation never tears a line and never loses one: a line goes wholly to the
// old file or wholly to the new. log_target is the daemon's own read-only
// view; it is written only when the path changes, which the daemon does
// once, before its threads start, so lines read it without the lock. A
// LogText belongs to one statement, on one thread.
#include <tavrosetup.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "bounded_record.h"
#include "file_at_path.h"
#include "file_io.h"
#include "log_open.h"
#include "log_stream.h"

LogStream setup_logger;
std::string log_target;

namespace {

std::mutex stream_lock;
common::unique_fd stream_fd;  // guarded by stream_lock
std::string stream_path;      // guarded by stream_lock; the path stream_fd was opened on
common::FileId stream_file;   // guarded by stream_lock; the file stream_fd is open on
bool stream_reported = false;  // guarded by stream_lock; see common::open_log_file

// Caller holds stream_lock. Opens `path` anew, creating the file, in place
// of the stream's descriptor; when the open fails, or the path holds no
// regular file (common/log_open.h), lines are dropped until one can open
// it again.
void open_stream(const std::string& path) {
  stream_fd.reset();
  stream_fd = common::open_log_file(path, &stream_reported);
  stream_path = path;
  stream_file = {};
  if (stream_fd.valid()) (void)common::file_of(stream_fd.get(), &stream_file);
}

// Asked of the path, never of the stream's descriptor: once the stream's
// file was moved away (a rotation tool's own ".1", say), the file at the path
// is the one that grows.
bool larger_than_limit(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > tavrosetup::log_size_limit;
}

}  // namespace

LogText::int_type LogText::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  (void)xsputn(&byte, 1);
  return c;
}

std::streamsize LogText::xsputn(const char* data, std::streamsize size) {
  if (size <= 0) return 0;
  const auto n = static_cast<std::size_t>(size);
  const std::size_t kept = std::min(n, common::max_record_size - head_.size());
  if (kept > 0) {
    const std::size_t wanted = head_.size() + kept;
    if (wanted > head_.capacity()) {
      // Grown in steps up to the bound and never past it: a string's own
      // growth may double past it, a fresh one takes what it is given.
      std::string bigger;
      bigger.reserve(std::min(common::max_record_size, std::max(2 * head_.capacity(), wanted)));
      bigger.append(head_);
      head_.swap(bigger);
    }
    head_.append(data, kept);
  }
  size_ += n;
  last_ = data[n - 1];
  return size;
}

std::string LogText::take() { return common::bounded_record(std::move(head_), size_, last_); }

void LogStream::write_text(const std::string& text) {
  if (text.empty()) return;
  // One look-up per line, made before the lock so that it holds no other
  // writer back: when the file was moved away or removed (a rotation tool,
  // an operator), this line starts a new file at the path. A rotation by
  // another thread in between only costs an open of the file it made.
  const common::FileId named = common::file_at(log_target);
  std::lock_guard<std::mutex> hold(stream_lock);
  if (!stream_path.empty() && (!stream_fd.valid() || named != stream_file)) open_stream(stream_path);
  // A full disk drops the line; the daemon goes on.
  if (stream_fd.valid()) (void)common::write_all(stream_fd.get(), text);
}

void reopen_setup_logger(const std::string& path) {
  // The daemon passes log_target itself, so compare before anything changes.
  bool new_path = path != log_target;
  std::lock_guard<std::mutex> hold(stream_lock);
  open_stream(path);
  if (new_path) log_target = path;
}

bool does_file_exist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string check_file_size(const std::string& path) {
  // Most lines find the file small, and take no lock for it.
  if (!larger_than_limit(path)) return {};
  {
    // One holding for the check and the rotation: threads that see the same
    // large file rotate it once.
    std::lock_guard<std::mutex> hold(stream_lock);
    if (!larger_than_limit(path)) return {};
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return {};
    if (path == stream_path) open_stream(path);
  }
  return "[DEBUG] " + get_cur_time() + "Log rotated, earlier lines are in " + path + ".1\n";
}

std::string get_cur_time() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  ::localtime_r(&now.tv_sec, &local);
  char text[64];
  size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld ", now.tv_nsec / 1000000L);
  return text;
}

namespace tavrosetup {

void log_debug(const std::string& message) {
  setup_logger << check_file_size(log_target) << "[DEBUG] " << get_cur_time() << message
               << std::endl;
}

}  // namespace tavrosetup
