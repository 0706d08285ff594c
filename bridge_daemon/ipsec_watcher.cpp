// The IPsec log watcher: keeps "/var/log/network/ipsec.log" bounded.
//
// Runs on its own thread, started and ended by main(). It shares only
// run_flag (read here) and the logging library with the rest of the daemon.
// main() ends it with pthread_cancel() while it waits for notifications; the
// wait (select and read) is the only place where cancellation is enabled, so a
// cancel never lands inside the logging library or a running command. The
// objects alive there that have destructors are the notification descriptor
// and the command's text: with glibc the cancel releases them, with musl (no
// unwinding) they end with the process.
//
// Which notification costs a measurement, and which file is watched, is
// LogWatch's business (log_watch.cpp), and so is looking for a folder that
// has gone; when the script may run again after a run that left the file too
// large, RotationPace's (rotation_pace.cpp).
#include "ferryd.h"

#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ridorazov.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "sanitizer_build.h"
#if ROUTER_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr const char* log_path = ipsec_log_path;
constexpr const char* compress_script = "/usr/sbin/log_compress.sh";
constexpr int64_t start_limit = 10485760;
constexpr size_t buffer_size = 32768;

void set_cancel_state(int state) {
  int previous = 0;
  pthread_setcancelstate(state, &previous);
}

#if ROUTER_ADDRESS_SANITIZER
// A cancelled thread leaves its frames without running their epilogues, so
// AddressSanitizer's marks on them stay and trip the thread's own exit.
// Clear them as a throw would.
void forget_stack_marks(void*) { __asan_handle_no_return(); }
#endif

// At most `timeout_ms` (-1: as long as it takes) for notifications, then
// one read of them; 0 when none came in that time. The thread's one
// cancellation point: main() may cancel the wait or the read. A timed wait
// is a select, not a poll: ThreadSanitizer loses track of the descriptors
// of a thread cancelled in poll. (A descriptor select cannot take, which
// the watcher's early one never is, waits for the next notification.)
ssize_t cancellable_wait(int fd, char* buffer, size_t size, int timeout_ms) {
  set_cancel_state(PTHREAD_CANCEL_ENABLE);
  ssize_t got = -1;
#if ROUTER_ADDRESS_SANITIZER
  pthread_cleanup_push(forget_stack_marks, nullptr);
#endif
  if (timeout_ms >= 0 && fd < FD_SETSIZE) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    timeval left{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int events = ::select(fd + 1, &ready, nullptr, nullptr, &left);
    got = events == 0 ? 0 : events < 0 ? -1 : ::read(fd, buffer, size);
  } else {
    got = ::read(fd, buffer, size);
  }
#if ROUTER_ADDRESS_SANITIZER
  pthread_cleanup_pop(0);
#endif
  set_cancel_state(PTHREAD_CANCEL_DISABLE);
  return got;
}

// st_size of `path`, 0 when it cannot be examined.
int64_t get_file_size(const char* path) {
  struct stat status;
  std::memset(&status, 0, sizeof status);
  (void)::stat(path, &status);
  return static_cast<int64_t>(status.st_size);
}

// The shorter of two waits in milliseconds, -1 standing for no end.
int shorter(int a_ms, int b_ms) {
  if (a_ms < 0) return b_ms;
  if (b_ms < 0) return a_ms;
  return std::min(a_ms, b_ms);
}

// Walks the records of one read from `offset` to the next one that costs a
// measurement; false when none is left.
bool next_measured(LogWatch& watch, const char* buffer, ssize_t got, ssize_t& offset) {
  while (offset < got) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (watch.follow(*event)) return true;
  }
  return false;
}

}  // namespace

void* ipsec_log_handler(void*) {
  set_cancel_state(PTHREAD_CANCEL_DISABLE);
  // The stop signals go to the daemon's other threads: a signal that lands
  // in a thread blocked in a read may wait for that read to end (it does
  // under ThreadSanitizer), and this one may wait long.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signo);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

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

  LogWatch watch;
  if (!watch.arm()) {
    CLOG(ERROR, select_logger_id()) << (watch.inotify.get() < 0 ? "inotify_init() failed."
                                                                 : "inotify_add_watch() failed.");
    // Without a log to watch yet (its folder missing, say) the watcher waits
    // for it to come; without a descriptor there is nothing to wait on.
    if (watch.inotify.get() < 0) return nullptr;
  }

  alignas(inotify_event) char buffer[buffer_size];
  std::memset(buffer, 0, sizeof buffer);
  const std::string command = std::string(compress_script) + " " + log_path;
  RotationPace pace;
  while (run_flag) {
    const int timeout = shorter(pace.wait_ms(RotationPace::clock::now()), watch.rearm_wait_ms());
    const ssize_t got = cancellable_wait(watch.inotify.get(), buffer, sizeof buffer, timeout);
    if (got < 0) continue;
    // A wait that ended without notifications ends a hold: the run it held
    // back, when one is due, measures the file as it is now. So does a log
    // watched anew in a folder that is back, after this read's records
    // (rearm() does nothing while the folder is watched, so it measures
    // once at the most).
    bool held_run = got == 0 && pace.due_now(RotationPace::clock::now());
    ssize_t offset = 0;
    while (held_run || next_measured(watch, buffer, got, offset) || watch.rearm()) {
      held_run = false;
      const int64_t size = get_file_size(log_path);
      if (!pace.measured(size, RotationPace::clock::now())) continue;
      const int ret = system_cmd(command.c_str());
      CLOG(TRACE, select_logger_id()) << "Log " << log_path << " size " << size << " reaches "
                                      << rotate_limit << ", do rotating. Ret: " << ret << "\n";
      pace.ran(get_file_size(log_path), RotationPace::clock::now());
    }
  }

  if (watch.file_wd >= 0) inotify_rm_watch(watch.inotify.get(), watch.file_wd);
  if (watch.folder_wd >= 0) inotify_rm_watch(watch.inotify.get(), watch.folder_wd);
  return nullptr;
}
