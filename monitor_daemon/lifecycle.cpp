// Start-up and shutdown of tavro_wmd: the single-instance check, detaching,
// the PID file, loading the WAN link library, and the service run.
//
// onSignal() runs on a bus thread, possibly while the main thread is still
// in run_service() before or after hy_start(). sig_lck (try-locked) lets one
// run of it proceed at a time, and finish_service() holds it while it frees
// the service, so no run stops a freed service. A stop that arrives between
// hy_signal() and hy_create() finds no service yet: stop_requested carries
// it over, and create_service() stops the service itself right after
// creating it. Both sides store before they load (sequentially consistent),
// so at least one of them sees the other and calls hy_stop().
//
// Two starts at the same instant must not both pass the single-instance
// check: each holds the start lock (common/start_lock.h) from the check
// until the bus has accepted its service (a detached child holds it on
// after its parent ends), so the later start reads the PID of the one that
// serves.
//
// Handlers still running when onSignal() empties the pool may pool objects
// after it (an Add or a Reload that got wm_lck later); hy_free() waits for
// them, so finish_service() empties the pool once more after it.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "detach.h"
#include "file_io.h"
#include "log.h"
#include "pid_file.h"
#include "start_lock.h"
#include "stop_signals.h"
#include "wmd.h"

std::atomic<hy_service*> service_handle{nullptr};
void* lib_handle = nullptr;
std::mutex sig_lck;

namespace {

const char pid_path[] = "/var/run/network/tavro_wmd.pid";
const char lock_path[] = "/var/run/network/tavro_wmd.lock";
const char wan_library_path[] = "/usr/lib/libtavrosetup.so.1";

std::atomic<bool> stop_requested{false};

// This start's hold on the start lock, from check_running() until the
// service is created (a forked child keeps it), and what the PID file held
// then, for restore_pid_file(). Used by the main thread only, before the
// service exists.
common::start_lock_hold start_lock;
common::seen_pid_file pid_file_seen;

// Writes an Error record for whatever a call of the WAN link library raised,
// so a stop always completes.
template <class Call>
void guarded(Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    wmd_log::record(wmd_log::error, "Error: ", wmd_log::from_request{e.what()});
  } catch (...) {
    wmd_log::record(wmd_log::error, "Error: unknown exception");
  }
}

void destroy_pool() {
  std::lock_guard<std::mutex> hold(wm_lck);
  empty_pool();
}

// Descriptor 0, then 1 and 2 as copies of it: the standard three stay open
// across exec on purpose.
void null_standard_streams() {
  (void)open("/dev/null", O_RDWR);
  (void)dup(0);
  (void)dup(0);
}

// A start that cannot serve leaves nothing behind: no monitor object, and
// the PID file as this process found it.
int refuse_start(const char* why) {
  destroy_pool();
  restore_pid_file();
  wmd_log::record(wmd_log::error, "Start refused: ", why);
  return 1;
}

}  // namespace

int check_running() {
  start_lock = common::take_start_lock(lock_path);
  pid_file_seen = common::read_pid_file(pid_path);
  const pid_t pid = common::pid_named_by(pid_file_seen.text);
  // Our own ID left over from an earlier boot is not another instance.
  if (pid != 0 && pid != getpid() && kill(pid, 0) == 0) {
    wmd_log::record(wmd_log::error, "TAVRO_WMD is now running, PID: ", pid);
    return wmd_code::unspec;
  }
  // Another start is under way, or has hung: it is the one to serve.
  if (start_lock.busy) {
    wmd_log::record(wmd_log::error, "Another start still holds ", lock_path, " after ",
                    common::start_lock_wait.count(), " s.");
    return wmd_code::unspec;
  }
  return 0;
}

void daemonize() {
  if (!common::detach(null_standard_streams)) std::exit(wmd_code::unspec);
}

void write_pid_file() {
  const common::unique_fd fd = common::open_pid_file_to_write(pid_path, 0666);
  if (!fd.valid()) {
    wmd_log::record_unended(wmd_log::error, "Open PID file: ", pid_path, " failed.\n");
    std::exit(wmd_code::pid_file);
  }
  const pid_t pid = getpid();
  wmd_log::record(wmd_log::debug, "PID: ", pid);
  if (!common::write_all(fd.get(), std::to_string(pid))) {
    wmd_log::record(wmd_log::error, "Write PID file: ", pid_path, " failed: ",
                    std::strerror(errno));
  }
}

void restore_pid_file() {
  if (!common::restore_pid_file(pid_path, 0666, pid_file_seen)) {
    wmd_log::record(wmd_log::error, "Restore PID file: ", pid_path, " failed: ",
                    std::strerror(errno));
  }
}

int link_library() {
  lib_handle = dlopen(wan_library_path, RTLD_LAZY);
  if (lib_handle == nullptr) {
    wmd_log::record_unended(wmd_log::error, "Link lib: ", wan_library_path, " failed.\n");
    std::exit(wmd_code::link_lib);
  }
  for (std::size_t i = 0; i < command_count; ++i) {
    command_entry& entry = command_table[i];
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

void forget_stop() { stop_requested = false; }

hy_service* create_service(hy_handler handler) {
  hy_service* service = hy_create("TavroWmd", 4, 1, handler);
  if (service == nullptr) return nullptr;
  // The bus has taken the service: a start from now on finds this one
  // running, by its PID file and on the bus.
  common::release_start_lock(start_lock);
  service_handle = service;
  if (stop_requested) hy_stop(service);
  return service;
}

int serve_service(hy_service* service) {
  wmd_log::record(wmd_log::debug, "halyard start.");
  return hy_start(service);
}

void finish_service(hy_service* service) {
  {
    std::lock_guard<std::mutex> hold(sig_lck);
    wmd_log::record(wmd_log::debug, "halyard freeing.");
    hy_free(service);
    service_handle = nullptr;
    // No handler runs any more: what one pooled after onSignal goes now.
    destroy_pool();
  }
  wmd_log::record(wmd_log::debug, "halyard free done.");
}

int run_service() {
  forget_stop();
  link_library();
  sort_command_table();
  // SIGHUP stops like SIGTERM, unless the starter ignored it: an operator's
  // or init system's hang-up must not skip destroying the pool.
  for (const int signo : common::stop_signals()) (void)hy_signal(signo, onSignal);
  hy_service* service = create_service(service_handler);
  if (service == nullptr) return refuse_start("the service TavroWmd could not be created.");
  const int served = serve_service(service);
  finish_service(service);
  if (served != 0) return refuse_start("the service TavroWmd could not run.");
  return 0;
}

void onSignal(int signo) {
  std::unique_lock<std::mutex> running(sig_lck, std::try_to_lock);
  if (!running.owns_lock()) return;
  wmd_log::record(wmd_log::warning, "onSignal: ", signo);
  stop_requested = true;
  if (hy_service* service = service_handle) hy_stop(service);
  destroy_pool();
  guarded([] { (void)Stop_nexthop_udp_test(); });
  wmd_log::record(wmd_log::warning, "onSignal done.");
}
