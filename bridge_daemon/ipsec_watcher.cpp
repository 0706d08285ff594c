// The IPsec log watcher: keeps "/var/log/network/ipsec.log" bounded.
//
// Runs on its own thread, started and ended by main(). It shares only
// run_flag (read here) and the logging library with the rest of the daemon.
// main() ends it with pthread_cancel() while it blocks in read(); the read is
// the only place where cancellation is enabled, and no object that needs a
// destructor is alive there (a cancelled thread may skip destructors), so a
// cancel never lands inside the logging library or a running command.
//
// The log compression script may replace the file (rename it away, or delete
// it and create a new one). A watch follows an inode, not a path, so the
// folder is watched too and the file watch is moved to whatever file is now
// at the path.
#include "ferryd.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ridorazov.h>

#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define FERRYD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERRYD_ASAN 1
#endif
#endif
#ifdef FERRYD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr const char* log_folder = "/var/log/network";
constexpr const char* log_name = "ipsec.log";
constexpr const char* log_path = "/var/log/network/ipsec.log";
constexpr const char* compress_script = "/usr/sbin/log_compress.sh";
constexpr int64_t start_limit = 10485760;
constexpr int64_t rotate_limit = 5242880;
constexpr uint32_t file_mask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE;
static_assert(file_mask == 0x306, "the file watch mask is fixed");
constexpr uint32_t folder_mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr size_t buffer_size = 32768;

void set_cancel_state(int state) {
  int previous = 0;
  pthread_setcancelstate(state, &previous);
}

#ifdef FERRYD_ASAN
// A cancelled thread leaves its frames without running their epilogues, so
// AddressSanitizer's marks on them stay and trip the thread's own exit.
// Clear them as a throw would.
void forget_stack_marks(void*) { __asan_handle_no_return(); }
#endif

// The thread's one cancellation point.
ssize_t read_notifications(int fd, char* buffer) {
  set_cancel_state(PTHREAD_CANCEL_ENABLE);
#ifdef FERRYD_ASAN
  ssize_t got = -1;
  pthread_cleanup_push(forget_stack_marks, nullptr);
  got = ::read(fd, buffer, buffer_size);
  pthread_cleanup_pop(0);
#else
  ssize_t got = ::read(fd, buffer, buffer_size);
#endif
  set_cancel_state(PTHREAD_CANCEL_DISABLE);
  return got;
}

// Keeps file_wd on the file now at the path and tells whether `event` is a
// notification of the log, which costs one measurement: every record of a
// file watch, whatever its kind, and the folder's records for the log's name.
bool is_log_notification(int fd, const inotify_event& event, int& folder_wd, int& file_wd) {
  if (folder_wd >= 0 && event.wd == folder_wd) {
    if ((event.mask & IN_IGNORED) != 0) {
      folder_wd = -1;
      return false;
    }
    if (event.len == 0 || std::strcmp(event.name, log_name) != 0) return false;
    // The name now stands for another file, or for none.
    if (file_wd >= 0) inotify_rm_watch(fd, file_wd);
    file_wd = -1;
    // When the new file is already gone again, the folder event of the next
    // one brings the watch back.
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0)
      file_wd = inotify_add_watch(fd, log_path, file_mask);
    return true;
  }
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    // Lost records may have told of a replacement: watch whatever file is at
    // the path now (the same file keeps its watch descriptor).
    const int now = inotify_add_watch(fd, log_path, file_mask);
    if (file_wd >= 0 && now != file_wd) inotify_rm_watch(fd, file_wd);
    file_wd = now;
    return true;
  }
  if (file_wd >= 0 && event.wd == file_wd && (event.mask & IN_IGNORED) != 0) file_wd = -1;
  return true;
}

}  // namespace

int64_t get_file_size(const char* path) {
  struct stat status;
  std::memset(&status, 0, sizeof status);
  (void)::stat(path, &status);
  return static_cast<int64_t>(status.st_size);
}

void* ipsec_log_handler(void*) {
  set_cancel_state(PTHREAD_CANCEL_DISABLE);

  if (!is_file_exists(log_path)) {
    writeValue(log_path, "ipsec monitor starts.\n", true);
  } else {
    const int64_t size = get_file_size(log_path);
    if (size > start_limit) {
      writeValue(log_path, "Reset ipsec log due to oversize.\n", true);
      CLOG(TRACE, select_logger_id()) << "Log " << log_path << " size " << size
                                      << " is oversize, delete previous one.\n";
    }
  }

  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    CLOG(ERROR, select_logger_id()) << "inotify_init() failed.";
    return nullptr;
  }
  // The folder first: a replacement between the two calls is then not missed.
  // Without it the file is still watched, it is only not followed.
  int folder_wd = inotify_add_watch(fd, log_folder, folder_mask);
  int file_wd = inotify_add_watch(fd, log_path, file_mask);
  if (file_wd < 0) {
    CLOG(ERROR, select_logger_id()) << "inotify_add_watch() failed.";
    ::close(fd);
    return nullptr;
  }

  alignas(inotify_event) char buffer[buffer_size];
  std::memset(buffer, 0, sizeof buffer);
  while (run_flag) {
    const ssize_t got = read_notifications(fd, buffer);
    if (got < 0) continue;
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (!is_log_notification(fd, *event, folder_wd, file_wd)) continue;
      const int64_t size = get_file_size(log_path);
      if (size > rotate_limit) {
        const std::string command = std::string(compress_script) + " " + log_path;
        const int ret = system_cmd(command.c_str());
        CLOG(TRACE, select_logger_id()) << "Log " << log_path << " size " << size << " reaches "
                                        << rotate_limit << ", do rotating. Ret: " << ret << "\n";
      }
    }
  }

  if (file_wd >= 0) inotify_rm_watch(fd, file_wd);
  if (folder_wd >= 0) inotify_rm_watch(fd, folder_wd);
  ::close(fd);
  return nullptr;
}
