// The daemon's log stream.
//
// Threads: any thread may write a line, reopen the stream or rotate the file.
// stream_lock guards the descriptor and the path it was opened on; each line
// is one write(2) made under it, so a reopen or a rotation never tears a line
// and never loses one: a line goes wholly to the old file or wholly to the new.
// log_target is the daemon's own read-only view; it is written only when the
// path changes, which the daemon does once, before its threads start.
#include <tavrosetup.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "io.h"
#include "log_stream.h"

LogStream setup_logger;
std::string log_target;

namespace {

std::mutex stream_lock;
int stream_fd = -1;         // guarded by stream_lock
std::string stream_path;    // guarded by stream_lock; the path stream_fd was opened on

int open_log(const std::string& path) {
  return tavrosetup::open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

// Caller holds stream_lock.
void swap_descriptor(int fd) {
  if (stream_fd >= 0) ::close(stream_fd);
  stream_fd = fd;
}

// Caller holds stream_lock. The stream's own file is asked through its
// descriptor, which costs no path look-up; a file that has been removed
// since counts as not there, as a look-up of its path would say.
bool larger_than_limit(const std::string& path) {
  struct stat st;
  if (stream_fd >= 0 && path == stream_path) {
    return ::fstat(stream_fd, &st) == 0 && st.st_nlink > 0 &&
           st.st_size > tavrosetup::log_size_limit;
  }
  return ::stat(path.c_str(), &st) == 0 && st.st_size > tavrosetup::log_size_limit;
}

}  // namespace

void LogStream::write_text(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> hold(stream_lock);
  // A full disk drops the line; the daemon goes on.
  if (stream_fd >= 0) (void)tavrosetup::write_all(stream_fd, text.data(), text.size());
}

void reopen_setup_logger(const std::string& path) {
  // The daemon passes log_target itself, so compare before anything changes.
  bool new_path = path != log_target;
  std::lock_guard<std::mutex> hold(stream_lock);
  swap_descriptor(open_log(path));
  stream_path = path;
  if (new_path) log_target = path;
}

bool does_file_exist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string check_file_size(const std::string& path) {
  {
    // One holding for the check and the rotation: threads that see the same
    // large file rotate it once.
    std::lock_guard<std::mutex> hold(stream_lock);
    if (!larger_than_limit(path)) return {};
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return {};
    if (path == stream_path) swap_descriptor(open_log(path));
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
