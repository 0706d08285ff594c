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

#include <ridorazov.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "close_on_exec.h"
#include "large_blocks.h"

std::atomic<bool> run_flag{false};

namespace {

hy_service* service_handle = nullptr;  // set between hy_create and hy_free

// Held by signal_handler() around hy_stop() and by main() around each change
// of service_handle, so a late signal never stops a service being freed.
std::mutex handle_lck;

constexpr const char* pid_path = "/var/run/network/ferryd.pid";
constexpr const char* startup_command =
    "python /usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc ipsec.reset_config '{}'";

// Another instance counts as running when the PID file names a process that
// may be signalled. Only a positive process ID names one process: kill()
// with 0 or a negative number would address process groups.
bool other_instance_running() {
  FILE* file = std::fopen(pid_path, "re");
  if (file == nullptr) return false;
  long pid = 0;
  const int scanned = std::fscanf(file, "%ld\n", &pid);
  std::fclose(file);
  if (scanned == 0 || scanned == EOF) return false;
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0;
}

void daemonize() {
  const pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid > 0) _exit(0);
  setsid();
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  // Inherited by the script and the commands: no close-on-exec here.
  (void)open("/dev/null", O_RDWR);
  (void)open("/dev/null", O_RDWR);
  (void)open("/dev/null", O_RDWR);
  (void)chdir("/");
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The PID file as it is before this start changes it; nullopt when there is
// none.
std::optional<std::string> read_pid_file() {
  const int fd = open(pid_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

void write_pid_file() {
  const int fd = open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::printf("Can't create %s\n", pid_path);
    std::fflush(stdout);
    return;
  }
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    close(fd);
    std::printf("Can't fdopen %s\n", pid_path);
    std::fflush(stdout);
    return;
  }
  std::fprintf(stream, "%ld\n", static_cast<long>(getpid()));
  std::fclose(stream);
}

// A start the bus refused leaves the PID file as it found it: a file naming
// this ending process would let the next start pass the check beside the
// instance that serves.
void restore_pid_file(const std::optional<std::string>& former) {
  if (!former) {
    (void)unlink(pid_path);
    return;
  }
  const int fd = open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)write_all(fd, *former);
  close(fd);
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
  const std::optional<std::string> former_pid_file = read_pid_file();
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
  // compression script, are ended within the grace, so the waits below end.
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
  if (status != 0) restore_pid_file(former_pid_file);
  return status;
}
