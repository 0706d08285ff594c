// Start-up and shutdown of tavro_wmd: the single-instance check, detaching,
// the PID file, loading the WAN link library, and the service run.
//
// onSignal() runs on a bus thread, possibly while the main thread is still
// in run_service() before or after hy_start(). sig_lck (try-locked) lets one
// run of it proceed at a time, and run_service() holds it while it frees the
// service, so no run stops a freed service. A stop that arrives between
// hy_signal() and hy_create() finds no service yet: stop_requested carries
// it over, and run_service() stops the service itself right after creating
// it. Both sides store before they load (sequentially consistent), so at
// least one of them sees the other and calls hy_stop().
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "log.h"
#include "wmd.h"

std::atomic<hy_service*> service_handle{nullptr};
void* lib_handle = nullptr;
std::mutex sig_lck;

namespace {

const char pid_path[] = "/var/run/network/tavro_wmd.pid";
const char wan_library_path[] = "/usr/lib/libtavrosetup.so.1";

std::atomic<bool> stop_requested{false};

// The whole (small) file, or nothing when it cannot be opened.
bool read_small_file(const char* path, std::string& text) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buffer[256];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;  // far more than any PID
  }
  close(fd);
  return true;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int check_running() {
  std::string text;
  if (!read_small_file(pid_path, text)) return 0;
  std::istringstream in(text);
  int pid = 0;
  if (!(in >> pid)) return 0;
  // 0 and negative numbers name no process (kill() would signal a group, or
  // every process), and our own ID left over from an earlier boot is not
  // another instance.
  if (pid <= 0 || pid == getpid()) return 0;
  if (kill(pid, 0) == 0) {
    wmd_log::record(wmd_log::error, "TAVRO_WMD is now running, PID: ", pid);
    return wmd_code::unspec;
  }
  return 0;
}

void daemonize() {
  pid_t pid = fork();
  if (pid < 0) std::exit(wmd_code::unspec);
  if (pid > 0) _exit(0);
  setsid();
  close(0);
  close(1);
  close(2);
  // Descriptor 0, then 1 and 2 as copies of it: the standard three stay open
  // across exec on purpose.
  if (open("/dev/null", O_RDWR) < 0) {
  }
  if (dup(0) < 0) {
  }
  if (dup(0) < 0) {
  }
  if (chdir("/") != 0) {
  }
}

void write_pid_file() {
  int fd;
  do {
    fd = open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    wmd_log::record_unended(wmd_log::error, "Open PID file: ", pid_path, " failed.\n");
    std::exit(wmd_code::pid_file);
  }
  const pid_t pid = getpid();
  wmd_log::record(wmd_log::debug, "PID: ", pid);
  write_all(fd, std::to_string(pid));
  close(fd);
}

int link_library() {
  lib_handle = dlopen(wan_library_path, RTLD_LAZY);
  if (lib_handle == nullptr) {
    wmd_log::record_unended(wmd_log::error, "Link lib: ", wan_library_path, " failed.\n");
    std::exit(wmd_code::link_lib);
  }
  for (command_entry& entry : command_table) {
    if (entry.handler != nullptr) continue;
    void* symbol = dlsym(lib_handle, entry.name);
    command_handler handler = nullptr;
    static_assert(sizeof handler == sizeof symbol, "a symbol must fit a handler");
    std::memcpy(&handler, &symbol, sizeof handler);
    entry.handler = handler;
    wmd_log::record_unended(wmd_log::debug, "Load symbol: ", entry.name, "... ");
    wmd_log::record_unended(wmd_log::debug, symbol != nullptr ? "success.\n" : "fail.\n");
  }
  return 0;
}

int run_service() {
  stop_requested = false;
  link_library();
  sort_command_table();
  hy_signal(SIGINT, onSignal);
  hy_signal(SIGTERM, onSignal);
  hy_service* service = hy_create("TavroWmd", 4, 1, service_handler);
  service_handle = service;
  if (stop_requested && service != nullptr) hy_stop(service);
  wmd_log::record(wmd_log::debug, "halyard start.");
  hy_start(service);
  {
    std::lock_guard<std::mutex> hold(sig_lck);
    wmd_log::record(wmd_log::debug, "halyard freeing.");
    hy_free(service);
    service_handle = nullptr;
  }
  wmd_log::record(wmd_log::debug, "halyard free done.");
  return 0;
}

void onSignal(int signo) {
  std::unique_lock<std::mutex> running(sig_lck, std::try_to_lock);
  if (!running.owns_lock()) return;
  wmd_log::record(wmd_log::warning, "onSignal: ", signo);
  stop_requested = true;
  if (hy_service* service = service_handle) hy_stop(service);
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    empty_pool();
  }
  Stop_nexthop_udp_test();
  wmd_log::record(wmd_log::warning, "onSignal done.");
}
