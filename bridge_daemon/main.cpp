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

std::atomic<bool> run_flag{false};

namespace {

hy_service* service_handle = nullptr;  // set between hy_create and hy_free

// Held by signal_handler() around hy_stop() and by main() around each change
// of service_handle, so a late signal never stops a service being freed.
std::mutex handle_lck;

constexpr const char* pid_path = "/var/run/network/ferryd.pid";
constexpr const char* startup_command =
    "python /usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc ipsec.reset_config '{}'";

// This start's hold on the PID file, from the single-instance check until
// the bus has accepted the service (a detached child holds it on after its
// parent ends), and what the file held then: of two starts at once, the
// later one reads the PID of the one that serves.
common::PidFileLock start_lock;

// Another instance counts as running when the PID file names a process that
// may be signalled.
bool other_instance_running() {
  start_lock = common::lock_pid_file(pid_path, 0644);
  const pid_t pid = common::pid_named_by(start_lock.text);
  return pid != 0 && kill(pid, 0) == 0;
}

// A start the bus refused leaves the PID file as it found it: a file naming
// this ending process would let the next start pass the check beside the
// instance that serves. So does a failed fork, which would leave the empty
// file the check made to lock it.
void restore_pid_file() { (void)common::restore_pid_file(pid_path, 0644, start_lock); }

// Descriptors 0, 1 and 2 in that order; children inherit them.
void null_standard_streams() {
  (void)open("/dev/null", O_RDWR);
  (void)open("/dev/null", O_RDWR);
  (void)open("/dev/null", O_RDWR);
}

void daemonize() {
  if (!common::detach(null_standard_streams)) {
    restore_pid_file();
    std::exit(1);
  }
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

// The stop callback, for SIGINT, SIGTERM and SIGHUP alike.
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
  if (other_instance_running()) {
    std::printf("daemon is running. exit.\n");
    std::fflush(stdout);
    return 1;
  }
  (void)exec(startup_command);
  if (argc <= 1) daemonize();
  write_pid_file();

  // Set before the stop signals are registered, so that a signal that comes
  // before the service exists is not undone (see below).
  run_flag = true;
  hy_signal(SIGINT, signal_handler);
  hy_signal(SIGTERM, signal_handler);
  // A hang-up from an operator or an init system stops cleanly too.
  hy_signal(SIGHUP, signal_handler);

  pthread_t watcher;
  const bool have_watcher = pthread_create(&watcher, nullptr, ipsec_log_handler, nullptr) == 0;

  int status = 0;
  hy_service* service = hy_create("ferryd", 4, 1, service_handler);
  if (service == nullptr) {
    status = 1;  // nothing to serve: a live service of that name, or no bus folder
  } else {
    common::unlock_pid_file(start_lock);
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
