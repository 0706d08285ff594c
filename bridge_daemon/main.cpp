// ferryd: the management bridge daemon. Life of the process: the
// single-instance check, the start-up call of the management script,
// detaching, the PID file, the watcher thread and the service "ferryd".
//
// signal_handler() runs on the bus's signal thread, never in an asynchronous
// handler; it only clears run_flag and stops the service. handle_lck keeps
// it from stopping a service that main() is freeing.
#include "ferryd.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <ridorazov.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

std::atomic<bool> run_flag{false};
hy_service* service_handle = nullptr;

namespace {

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

// Children of the daemon get its standard streams and nothing else. Our own
// descriptors are opened close-on-exec, but some are not ours: those the
// daemon was started with, and those a library opened while it was loaded
// (the logging library's initial output file). Mark them all once, first.
void mark_descriptors_close_on_exec() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd <= STDERR_FILENO || fd == own) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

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

void signal_handler(int) {
  run_flag = false;
  std::lock_guard<std::mutex> hold(handle_lck);
  if (service_handle != nullptr) hy_stop(service_handle);
}

int main(int argc, char**) {
  mark_descriptors_close_on_exec();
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
  return status;
}
