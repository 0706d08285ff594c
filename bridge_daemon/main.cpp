// ferryd: the management bridge daemon. Life of the process: the
// single-instance check, the start-up call of the management script,
// detaching, the PID file, the watcher thread and the service "ferryd".
//
// signal_handler() runs on the bus's signal thread, never in an asynchronous
// handler; it only clears run_flag and stops the service. handle_lck keeps
// it from stopping a service that main() is freeing.
#include "ferryd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <ridorazov.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "close_on_exec.h"
#include "detach.h"
#include "large_blocks.h"
#include "pid_file.h"
#include "start_lock.h"
#include "stop_signals.h"

std::atomic<bool> run_flag{false};

namespace {

hy_service* service_handle = nullptr;  // set between hy_create and hy_free

// Held by signal_handler() around hy_stop() and by main() around each change
// of service_handle, so a late signal never stops a service being freed.
std::mutex handle_lck;

constexpr const char* pid_path = "/var/run/network/ferryd.pid";
constexpr const char* lock_path = "/var/run/network/ferryd.lock";
constexpr const char* startup_command =
    "python /usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc ipsec.reset_config '{}'";

// This start's hold on the start lock, from the single-instance check until
// the bus has accepted the service (a detached child holds it on after its
// parent ends), and what the PID file held then: of two starts at once, the
// later one reads the PID of the one that serves.
common::StartLock start_lock;
common::PidFileSeen pid_file_seen;

// Another instance counts as running when the PID file names a process,
// other than this one, that may be signalled: our own ID left there from an
// earlier boot is no other instance. A start that waited for the start lock
// in vain ends too. Either says why on standard output.
bool other_instance_running() {
  start_lock = common::take_start_lock(lock_path);
  pid_file_seen = common::read_pid_file(pid_path);
  const pid_t pid = common::pid_named_by(pid_file_seen.text);
  if (pid != 0 && pid != getpid() && kill(pid, 0) == 0) {
    std::printf("daemon is running. exit.\n");
  } else if (start_lock.busy) {
    std::printf("another start still holds %s after %lld s. exit.\n", lock_path,
                static_cast<long long>(common::start_lock_wait.count()));
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

// A start the bus refused leaves the PID file as it found it: a file naming
// this ending process would let the next start pass the check beside the
// instance that serves.
void restore_pid_file() { (void)common::restore_pid_file(pid_path, 0644, pid_file_seen); }

// Descriptors 0, 1 and 2 in that order; children inherit them.
void null_standard_streams() {
  (void)open("/dev/null", O_RDWR);
  (void)open("/dev/null", O_RDWR);
  (void)open("/dev/null", O_RDWR);
}

void daemonize() {
  if (!common::detach(null_standard_streams)) std::exit(1);
}

// "<what><path>" on standard output, which leads to /dev/null once detached.
void report(const char* what) {
  std::printf("%s%s\n", what, pid_path);
  std::fflush(stdout);
}

void write_pid_file() {
  common::unique_fd fd = common::open_pid_file_to_write(pid_path, 0644);
  if (!fd.valid()) {
    report("Can't create ");
    return;
  }
  FILE* stream = fdopen(fd.get(), "w");
  if (stream == nullptr) {
    fd.reset();
    report("Can't fdopen ");
    return;
  }
  (void)fd.release();  // the stream's now
  // A full disk or a failing file system loses the PID, and says so.
  const bool written = std::fprintf(stream, "%ld\n", static_cast<long>(getpid())) > 0;
  if (std::fclose(stream) != 0 || !written) report("Can't write ");
}

// The stop callback, for every stop signal alike.
void signal_handler(int) {
  run_flag = false;
  std::lock_guard<std::mutex> hold(handle_lck);
  if (service_handle != nullptr) hy_stop(service_handle);
}

}  // namespace

int main(int argc, char**) {
  // Children of the daemon get its standard streams and nothing else. Our own
  // descriptors are opened close-on-exec, but some are not ours: those the
  // daemon was started with, and those a library opened while it was loaded.
  // Mark them all once, first.
  common::mark_all_close_on_exec();
  // A client that hangs up must never end the daemon; its children start
  // with the default action again (spawn_child.h).
  signal(SIGPIPE, SIG_IGN);
  common::hand_back_large_blocks();
  if (other_instance_running()) return 1;
  (void)exec(startup_command);
  if (argc <= 1) daemonize();
  write_pid_file();

  // Set before the stop signals are registered, so that a signal that comes
  // before the service exists is not undone (see below).
  run_flag = true;
  for (const int signo : common::stop_signals()) hy_signal(signo, signal_handler);

  pthread_t watcher;
  const bool have_watcher = pthread_create(&watcher, nullptr, ipsec_log_handler, nullptr) == 0;

  int status = 0;
  hy_service* service = hy_create("ferryd", 4, 1, service_handler);
  if (service == nullptr) {
    status = 1;  // nothing to serve: a live service of that name, or no bus folder
  } else {
    common::release_start_lock(start_lock);
    {
      std::lock_guard<std::mutex> hold(handle_lck);
      service_handle = service;
    }
    // A stop signal that came before the handle was published found nothing
    // to stop; it has cleared run_flag, so stop on its behalf.
    if (!run_flag) hy_stop(service);
    if (hy_start(service) != 0) status = 1;
  }

  // No request starts from here on; the scripts still running, and a running
  // compression script, get the grace to end by themselves and are ended
  // after it, so the waits below end.
  start_ending_children();
  if (service != nullptr) {
    {
      std::lock_guard<std::mutex> hold(handle_lck);
      service_handle = nullptr;
    }
    hy_free(service);
  }
  if (have_watcher) {
    run_flag = false;
    pthread_cancel(watcher);
    pthread_join(watcher, nullptr);
  }
  finish_ending_children();
  if (status != 0) restore_pid_file();
  return status;
}
